// The link parser: reads http, https and ftp links the way browsers do (the WHATWG URL
// rules for these schemes) and writes them in the browsers' form.
#include <algorithm>
#include <array>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/ipv6_address.hpp>
#include <fmt/format.h>
#include <idn2.h>

#include "core/base/text.hpp"
#include "core/net/net.hpp"

namespace net {
namespace {

namespace grammar = boost::urls::grammar;

// The percent-encode sets, as the characters each part keeps as they are.
constexpr bool c0(unsigned char c) { return c < 0x20 || c > 0x7E; }
// In these set functions true means the character must be escaped; the KEEP tables below hold the
// opposite.
constexpr bool fragment_set(unsigned char c) { return c0(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
constexpr bool query_set(unsigned char c) {
    return c0(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// Queries of http, https and ftp links also escape the apostrophe. No other scheme is accepted
// here, so this is the set QUERY_KEEP is built from.
constexpr bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
constexpr bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// The range '[' to '^' covers "[", "\", "]" and "^". With ":" and "@" escaped too, a user name or
// password cannot be mistaken for a delimiter when the link is read again.
constexpr bool userinfo_set(unsigned char c) {
    return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';
}

// The casts matter where char is signed: bytes from 0x80 up would be negative and slip past the
// upper bound in c0.
constexpr grammar::lut_chars FRAGMENT_KEEP([](char c) { return !fragment_set(static_cast<unsigned char>(c)); });
constexpr grammar::lut_chars QUERY_KEEP([](char c) { return !special_query_set(static_cast<unsigned char>(c)); });
constexpr grammar::lut_chars PATH_KEEP([](char c) { return !path_set(static_cast<unsigned char>(c)); });
constexpr grammar::lut_chars USERINFO_KEEP([](char c) { return !userinfo_set(static_cast<unsigned char>(c)); });
// A list of what is kept, unlike the sets above. "%" is not in it, so form_encode escapes a
// percent sign where encode leaves it.
constexpr grammar::lut_chars FORM_KEEP(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._");

// Percent-encodes what `keep` does not hold. An existing "%" stays as it is (browsers neither
// decode nor re-encode escapes), which boost::urls::encode cannot be asked to do.
std::string encode(std::string_view text, const grammar::lut_chars& keep) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '%' || keep(c)) {
            out += c;
        } else {
            // Works byte by byte, so a multi-byte character gives several escapes: "é" is C3 A9 in
            // UTF-8 and becomes "%C3%A9".
            auto b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepts. Setting bit 0x20 lowers a letter, so 'F' becomes 'f'
// and gives 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

// Also serves as the list of supported schemes: Parser::run refuses any scheme without an entry,
// so adding one here makes the parser accept it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Percent-decoding that keeps a "%" not followed by two hex digits as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound needs two characters after the "%", so a trailing "%4" stays as text. The
        // result is not decoded again: "%2541" gives "%41", not "A".
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- Hosts ----

// One part of a dotted IPv4 address: decimal, octal with a leading 0, or hex with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    // "010" is octal 8, "0x1F" is 31, and "08" is refused because 8 is no octal digit. A bare "0x"
    // has no digits left after the prefix and counts as 0, while a lone "0" is too short for the
    // octal branch and is plain decimal.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : s) {
        int d = radix == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) ? c - '0' : -1);
        if (d < 0 || d >= radix) return std::nullopt;
        // Anything past 2^40 fails the range checks anyway; stop before it could overflow.
        value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d),
                                        1ULL << 40);
    }
    return value;
}

// Gives at least one part, even for an empty text, so callers may use back() unchecked. Empty
// parts are kept: "a..b" gives "a", "" and "b". The parts are views into `s` and must not outlive
// its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto cut = s.find(sep);
        parts.push_back(s.substr(0, cut));
        if (cut == std::string_view::npos) break;
        s.remove_prefix(cut + 1);
    }
    return parts;
}

// A host whose last label is a number is read as an IPv4 address (or refused).
bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    // One trailing dot is allowed, so "1.2.3.4." is judged by its "4". An empty host has only the
    // one empty part and is no number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // Tested apart from ipv4_number because "09" is no valid octal, yet a host ending in it must
    // be refused as a bad address and not pass as a name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value();
}

std::string parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) throw UrlError("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) throw UrlError("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) throw UrlError("invalid IPv4 address");
    const std::size_t count = numbers.size();
    // The last part has 5 - count bytes to fill: below 2^32 when it stands alone, below 256 as the
    // fourth of four.
    if (numbers.back() >= (1ULL << (8 * (5 - count)))) throw UrlError("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                       address & 255);
}

// Takes the address without its brackets and returns it with them, in the shortest form, so that
// different spellings of one address give the same host.
std::string parse_ipv6(std::string_view inside) {
    auto parsed = boost::urls::parse_ipv6_address(boost::urls::string_view(inside.data(), inside.size()));
    if (!parsed) throw UrlError("invalid IPv6 address");
    auto bytes = parsed->to_bytes();
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    // The first longest run of two or more zero pieces becomes "::".
    std::size_t best = 8, best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            // The piece before the run has already written one colon, so one more completes "::";
            // at the very start both are needed. For 2001:db8:0:0:0:0:0:1 the run starts at 2 with
            // length 5, i moves to 6, and the loop goes on with piece 7 to give "2001:db8::1".
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

// Needed because the host is percent-decoded first: "a%2Fb" turns into "a/b", and written into the
// link as it is, that would change where the host ends.
bool forbidden_domain_char(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    constexpr std::string_view forbidden = "#%/:<>?@[\\]^|";
    return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> idna(const std::string& label, int flags) {
    char* out = nullptr;
    // The text is passed as a C string, so a zero byte would cut it short; parse_host refuses such
    // hosts before coming here. The library allocates the result, which is copied and then given
    // back with idn2_free.
    if (idn2_to_ascii_8z(label.c_str(), &out, flags) != IDN2_OK) return std::nullopt;
    std::string result(out);
    idn2_free(out);
    return result;
}

// Only these four characters map differently in transitional processing.
bool has_deviation(std::string_view label) {
    for (std::string_view d : {"\u00DF", "\u03C2", "\u200C", "\u200D"})
        if (label.find(d) != std::string_view::npos) return true;
    return false;
}

bool ascii_only(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One label: an ASCII label passes as browsers let it ("a-.com", "_x"), except an "xn--"
// label that is no valid encoding. A label that IDNA2008 refuses but the browsers' mapping
// table allows (symbols, emoji) is taken with the transitional mapping, which is the same for
// labels without the four deviation characters.
std::string label_to_ascii(std::string_view label) {
    std::string part(label);
    if (ascii_only(part)) {
        part = text::ascii_lower(part);
        // The conversions only serve as a check that the encoding is valid; their results are
        // dropped and the lower-case label is returned.
        if (part.starts_with("xn--") && !idna(part, IDN2_NONTRANSITIONAL) && !idna(part, IDN2_TRANSITIONAL))
            throw UrlError("invalid international domain name");
        return part;
    }
    if (auto mapped = idna(part, IDN2_NONTRANSITIONAL)) return *mapped;
    // Transitional mapping turns "ß" into "ss", which names another host, so a refused label with
    // such a character fails instead of being retried.
    if (!has_deviation(part))
        if (auto loose = idna(part, IDN2_TRANSITIONAL)) return *loose;
    throw UrlError("invalid international domain name");
}

std::string domain_to_ascii(const std::string& domain) {
    // A domain with other than ASCII characters is first converted as a whole. If that is refused,
    // the labels are tried one by one, where the looser rules of label_to_ascii can still accept
    // them.
    if (!ascii_only(domain))
        if (auto whole = idna(domain, IDN2_NONTRANSITIONAL)) return *whole;
    std::string dotted = domain;
    // These full-width and ideographic stops separate labels just as "." does, but split knows
    // only the ASCII dot. Each is replaced by a single byte, so the search goes on at the next
    // position.
    for (std::string_view dot : {"\u3002", "\uFF0E", "\uFF61"})
        for (auto at = dotted.find(dot); at != std::string::npos; at = dotted.find(dot, at + 1))
            dotted.replace(at, dot.size(), ".");
    std::string out;
    bool first = true;
    // Empty labels pass through unchanged, so the final dot of "example.com." survives.
    for (auto label : split(dotted, '.')) {
        if (!first) out += '.';
        first = false;
        out += label_to_ascii(label);
    }
    return out;
}

std::string parse_host(std::string_view input) {
    // The input must not be empty, which authority checks before calling. A lone "[" fails the
    // length test.
    if (input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') throw UrlError("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Decoding comes before the conversion, so "%C3%A9.com" and "é.com" give the same host.
    std::string domain = percent_decode(input);
    if (domain.find('\0') != std::string::npos) throw UrlError("invalid domain character");
    std::string ascii = domain_to_ascii(domain);
    if (ascii.empty()) throw UrlError("empty host");
    // Checked on the finished ASCII form, so characters that came from decoding or mapping are
    // caught as well.
    if (std::any_of(ascii.begin(), ascii.end(), [](char c) { return forbidden_domain_char(static_cast<unsigned char>(c)); }))
        throw UrlError("invalid domain character");
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

// ---- The parser ----

bool single_dot(std::string_view s) { return s == "." || text::iequals(s, "%2e"); }
// Escaped dots count as dots, so "/a/%2E%2e/b" resolves to "/b" just like "/a/../b".
bool double_dot(std::string_view s) {
    return s == ".." || text::iequals(s, ".%2e") || text::iequals(s, "%2e.") || text::iequals(s, "%2e%2e");
}

// Reads the text from left to right. run() settles the scheme and picks relative() or authority();
// these hand over to path(), query() and fragment(), each taking the position where it starts and
// filling its part of url_. The base is borrowed and must live until run() returns. An object
// serves for one run, since run() moves the result out.
class Parser {
public:
    Parser(std::string input, const Url::Parts* base) : in_(std::move(input)), base_(base) {}

    Url::Parts run() {
        std::size_t p = 0;
        std::optional<std::string> scheme;
        // A scheme needs a leading letter and a colon after its last character; otherwise p stays
        // 0 and the whole text is a relative reference. "localhost:80" does fit the form, so it is
        // refused as having the unsupported scheme "localhost".
        if (!in_.empty() && is_alpha(in_[0])) {
            std::size_t i = 1;
            while (i < in_.size() && (is_alpha(in_[i]) || is_digit(in_[i]) || in_[i] == '+' || in_[i] == '-' ||
                                      in_[i] == '.'))
                ++i;
            if (i < in_.size() && in_[i] == ':') {
                scheme = text::ascii_lower(std::string_view(in_).substr(0, i));
                p = i + 1;
            }
        }
        if (scheme) {
            if (!default_port(*scheme)) throw UrlError("unsupported scheme");
            url_.scheme = *scheme;
            // "http:x" beside an http base is a reference relative to it; otherwise the
            // slashes before the host are optional and any number of them is read as two.
            if (base_ && base_->scheme == url_.scheme && std::string_view(in_).substr(p, 2) != "//")
                relative(p);
            else
                authority(p);
        } else {
            if (!base_) throw UrlError("relative URL without a base");
            url_.scheme = base_->scheme;
            relative(p);
        }
        return std::move(url_);
    }

private:
    // The end of the text reads as -1, which no byte can equal, so callers can treat it as one
    // more delimiter.
    [[nodiscard]] int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : -1; }

    void copy_authority() {
        url_.username = base_->username;
        url_.password = base_->password;
        url_.host = base_->host;
        url_.port = base_->port;
    }

    void relative(std::size_t p) {
        int c = at(p);
        if (c == '/' || c == '\\') {
            if (c = at(p + 1); c == '/' || c == '\\') return authority(p + 2);
            copy_authority();
            return path(p + 1);
        }
        copy_authority();
        url_.path = base_->path;
        url_.query = base_->query;
        if (c == '?') {
            return query(p + 1);
        }
        if (c == '#') {
            url_.fragment.emplace();
            return fragment(p + 1);
        }
        if (c >= 0) {
            // A reference with its own path takes no query from the base, and the base's last
            // segment makes room for it. path() then appends to the segments that remain, so a
            // leading ".." climbs from there.
            url_.query.reset();
            if (!url_.path.empty()) url_.path.pop_back();
            path(p);
        }
    }

    void authority(std::size_t p) {
        while (p < in_.size() && is_slash(in_[p])) ++p;
        std::size_t end = p;
        while (end < in_.size() && !is_slash(in_[end]) && in_[end] != '?' && in_[end] != '#') ++end;
        std::string_view auth = std::string_view(in_).substr(p, end - p);
        // The last "@" ends the user information, so in "u@v@h" the host is "h" and the user name
        // is written "u%40v".
        if (auto sign = auth.rfind('@'); sign != std::string_view::npos) {
            std::string_view userinfo = auth.substr(0, sign);
            auth.remove_prefix(sign + 1);
            if (auth.empty()) throw UrlError("empty host");
            // The first colon divides the name from the password; later ones belong to the
            // password, so "u:p:q@h" gives the password "p%3Aq".
            auto colon = userinfo.find(':');
            url_.username = encode(userinfo.substr(0, colon), USERINFO_KEEP);
            if (colon != std::string_view::npos) url_.password = encode(userinfo.substr(colon + 1), USERINFO_KEEP);
        }
        // The port follows the last colon outside an IPv6 literal's brackets.
        std::size_t colon = std::string_view::npos;
        bool brackets = false;
        for (std::size_t i = 0; i < auth.size(); ++i) {
            if (auth[i] == '[') brackets = true;
            else if (auth[i] == ']') brackets = false;
            else if (auth[i] == ':' && !brackets) {
                // The search ends at this colon, so "h:80:90" leaves "80:90" as the port text and
                // is refused.
                colon = i;
                break;
            }
        }
        std::string_view host = auth.substr(0, colon);
        // Also keeps parse_host from looking at the first character of an empty text.
        if (host.empty()) throw UrlError("empty host");
        if (colon != std::string_view::npos) {
            std::string_view digits = auth.substr(colon + 1);
            if (!std::all_of(digits.begin(), digits.end(), is_digit)) throw UrlError("invalid port number");
            if (!digits.empty()) {
                std::uint32_t port = 0;
                for (char d : digits) {
                    port = port * 10 + static_cast<std::uint32_t>(d - '0');
                    // Testing after every digit keeps the number small, so a long run of digits
                    // cannot overflow it.
                    if (port > 65535) throw UrlError("invalid port number");
                }
                if (port != default_port(url_.scheme)) url_.port = static_cast<std::uint16_t>(port);
            }
        }
        url_.host = parse_host(host);
        // Steps over the one slash that opens the path. Without one, path() starts right at "?",
        // "#" or the end and stores a single empty segment, which is written "/".
        path(at(end) == '/' || at(end) == '\\' ? end + 1 : end);
    }

    // Appends to the segments already in url_.path, which is how a relative reference builds on
    // its base. The end of the text closes a segment like a slash does, so the last one needs no
    // code of its own.
    void path(std::size_t p) {
        std::size_t start = p;
        for (std::size_t i = p;; ++i) {
            int c = at(i);
            if (c >= 0 && c != '/' && c != '\\' && c != '?' && c != '#') continue;
            std::string_view segment = std::string_view(in_).substr(start, i - start);
            const bool slash = c == '/' || c == '\\';
            if (double_dot(segment)) {
                // ".." at the root has nothing to remove and is ignored, so "/../a" is "/a".
                if (!url_.path.empty()) url_.path.pop_back();
                // Dots at the end leave an empty segment to keep the closing slash: "/a/b/.." is
                // written "/a/" and "/a/." also "/a/".
                if (!slash) url_.path.emplace_back();
            } else if (single_dot(segment)) {
                if (!slash) url_.path.emplace_back();
            } else {
                url_.path.push_back(encode(segment, PATH_KEEP));
            }
            start = i + 1;
            if (c == '?') return query(i + 1);
            if (c == '#') {
                url_.fragment.emplace();
                return fragment(i + 1);
            }
            if (c < 0) return;
        }
    }

    void query(std::size_t p) {
        auto hash = in_.find('#', p);
        // Only "#" ends a query, so further question marks belong to it. A bare "?" gives an empty
        // query, which is still written, unlike an absent one.
        url_.query = encode(std::string_view(in_).substr(p, hash == std::string::npos ? std::string::npos : hash - p),
                            QUERY_KEEP);
        if (hash != std::string::npos) fragment(hash + 1);
    }

    void fragment(std::size_t p) { url_.fragment = encode(std::string_view(in_).substr(p), FRAGMENT_KEEP); }

    std::string in_;
    const Url::Parts* base_;
    Url::Parts url_;
};

// Leading and trailing controls and spaces go; tabs and line breaks go wherever they are.
std::string clean(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

}  // namespace

// Joins the parts as they are; the parser has already encoded and normalised them. Equality
// compares href_, so it depends on this one way of writing a link.
Url::Url(Parts parts) : parts_(std::move(parts)) {
    href_ = parts_.scheme + "://";
    if (!parts_.username.empty() || !parts_.password.empty()) {
        href_ += parts_.username;
        // A password without a user name is written ":p@".
        if (!parts_.password.empty()) href_ += ":" + parts_.password;
        href_ += '@';
    }
    href_ += parts_.host;
    if (parts_.port) href_ += ":" + std::to_string(*parts_.port);
    path_ = parts_.path.empty() ? std::string("/") : std::string();
    // Each segment brings its own slash, so "a" followed by an empty segment gives "/a/".
    for (const auto& segment : parts_.path) path_ += "/" + segment;
    href_ += path_;
    if (parts_.query) href_ += "?" + *parts_.query;
    if (parts_.fragment) href_ += "#" + *parts_.fragment;
}

Url Url::parse(std::string_view text) { return Url(Parser(clean(text), nullptr).run()); }

Url Url::parse(std::string_view text, const Url& base) { return Url(Parser(clean(text), &base.parts_).run()); }

// Catches everything, not only UrlError, because an exception leaving a noexcept function would
// end the program.
std::optional<Url> Url::try_parse(std::string_view text) noexcept {
    try {
        return parse(text);
    } catch (...) {
        return std::nullopt;
    }
}

std::uint16_t Url::port_or_default() const noexcept {
    // Every scheme that the parser accepts has a default port, so the 0 only completes the
    // expression.
    return parts_.port ? *parts_.port : default_port(parts_.scheme).value_or(0);
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
    return parts_.query ? parse_form(*parts_.query) : std::vector<std::pair<std::string, std::string>>{};
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto item : split(text, '&')) {
        if (item.empty()) continue;
        auto eq = item.find('=');
        // Without "=" the whole item is the name and the value is empty; further "=" signs belong
        // to the value, so "a=b=c" gives "a" and "b=c".
        std::string name(item.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        // Plus signs must turn into spaces before decoding, so that an escaped plus survives:
        // "x+y%2Bz" gives "x y+z".
        std::replace(name.begin(), name.end(), '+', ' ');
        std::replace(value.begin(), value.end(), '+', ' ');
        // Decoded bytes need not be valid UTF-8, so both texts are repaired after decoding.
        pairs.emplace_back(text::lossy_utf8(percent_decode(name)), text::lossy_utf8(percent_decode(value)));
    }
    return pairs;
}

std::optional<std::string_view> last_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                           std::string_view name) noexcept {
    // Searches from the back, so "a=1&a=2" gives "2" for "a". The view points into `pairs` and is
    // valid only while they are.
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
        if (it->first == name) return it->second;
    return std::nullopt;
}

std::string form_encode(std::string_view text) {
    boost::urls::encoding_opts opts;
    // A space becomes "+" and a real plus "%2B", which parse_form turns back into the same text.
    opts.space_as_plus = true;
    return boost::urls::encode(boost::urls::string_view(text.data(), text.size()), FORM_KEEP, opts);
}

}  // namespace net
