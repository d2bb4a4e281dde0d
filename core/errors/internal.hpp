// Text helpers of the errors module (lines, white space, UTF-8 repair) and the light reading
// of a link that the site tests need; shared with the tools and tasks sources, not public.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace errors::detail {

// The lines of a text: pieces between "\n", a "\r" before it removed, no empty last line
// after a final break.
[[nodiscard]] std::vector<std::string_view> lines(std::string_view text);
// Unicode white space removed at both ends (or one end).
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_start(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_end(std::string_view text) noexcept;
// The first `count` characters (code points) of a text.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t count) noexcept;
// Lower case with curly single quotes made ASCII apostrophes: the form the needles are
// written in.
[[nodiscard]] std::string lower_quotes(std::string_view text);
[[nodiscard]] std::string lower_text(std::string_view text, bool plain_quotes);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string valid_utf8(std::string_view text);
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] bool contains(std::string_view text, std::string_view part) noexcept;

// A link read the way a browser reads an absolute URL, as far as the failure rules need it.
struct Link {
    std::string scheme;  // lower case
    std::string host;    // lower case; empty when the URL has none
    bool has_host = false;
    std::string path;    // as written ("/" for an empty path of a web link)
    std::string query;   // without "?"; empty when none
    bool has_query = false;
};
[[nodiscard]] std::optional<Link> parse_link(std::string_view text);
// The query's (name, value) pairs, form-decoded.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);
// The link's host without leading "www." labels, lower case; empty when the link has none.
[[nodiscard]] std::string norm_host(std::string_view link);
// The host equals the table host or is a subdomain of it.
[[nodiscard]] bool host_matches(std::string_view host, std::string_view table_host) noexcept;
// Whether the classifier's certificate needles occur in a lower-case text.
[[nodiscard]] bool names_cert_problem(std::string_view lower_text) noexcept;
// Every needle of the classifier's groups (for the benchmark against grep).
[[nodiscard]] std::vector<std::string_view> all_needles();
// The translated display name of the link's site, or the empty text.
[[nodiscard]] std::string site_text(std::string_view link);

}  // namespace errors::detail
