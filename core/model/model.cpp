/*
 * Turns jobs, add requests, events and their member records into JSON, and reads most of the
 * records back. One set of `write` templates serves two outputs: `Text` appends to a string and
 * `Tree` builds a `json::Value`, so both forms come from the same list of keys. The `read_`
 * functions mirror those writers, and the word tables link enumerators to their JSON names in both
 * directions. Sections are also parsed from typed text; `parse` accepts the syntax and `check`
 * judges the times, so callers need both. `Marks` keeps its bytes in shared blocks that are copied
 * only when written to.
 */
#include "core/model/model.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <span>

#include <fmt/format.h>

#include "core/base/i18n.hpp"
#include "core/base/json_out.hpp"
#include "core/base/util.hpp"
#include "core/base/text.hpp"

namespace model {

namespace {

// Our own names for the two outputs, so that the writers below are found for them by
// argument-dependent lookup.
struct Text : json::out::Text {
    using json::out::Text::Text;
};
struct Tree : json::out::Tree {};

// `write` is looked up when the template is instantiated, through the namespace of `o`. That is
// how elements such as std::string or std::uint8_t, whose own types bring no namespace of ours,
// still reach the overloads declared further down.
template <class Out, class Item>
void array(Out& o, const Item& items) {
    o.begin_array();
    for (const auto& item : items) write(o, item);
    o.end_array();
}

template <class Out>
void write(Out& o, std::uint8_t v) {
    o.put(v);
}

template <class Out>
void write(Out& o, const Section& s) {
    o.begin_object();
    kv(o, "start", s.start);
    kv_opt(o, "end", s.end);
    kv_flag(o, "precise", s.precise);
    o.end_object();
}

template <class Out>
void write(Out& o, const login::Cookie& c) {
    o.put(login::to_json(c));
}

template <class Out>
void write(Out& o, const std::string& s) {
    o.put(s);
}

template <class Out>
void write(Out& o, const AddRequest& r) {
    o.begin_object();
    kv(o, "url", r.url);
    kv_null(o, "quality", r.quality);
    kv_null(o, "format", r.format);
    kv(o, "audio_only", r.audio_only);
    kv_null(o, "preset", r.preset);
    kv_null(o, "output_dir", r.output_dir);
    kv_null(o, "page_url", r.page_url);
    kv_null(o, "page_title", r.page_title);
    o.key("headers");
    o.begin_object();
    for (const auto& [name, value] : r.headers) kv(o, name, value);
    o.end_object();
    kv(o, "from_sniff", r.from_sniff);
    kv_null(o, "origin", r.origin);
    // An unset list is written as null and an empty one as [], so the reader can tell "no
    // arguments given" from "an empty list given".
    o.key("raw_args");
    if (r.raw_args) array(o, *r.raw_args);
    else o.put(nullptr);
    kv_null(o, "threads", r.threads);
    kv_null(o, "playlist_item", r.playlist_item);
    kv(o, "record_live", r.record_live);
    kv_null(o, "record_max_secs", r.record_max_secs);
    // The key appears only when there are cookies, so the output of `without_secrets` has no
    // "cookies" key at all.
    if (!r.cookies.empty()) {
        o.key("cookies");
        array(o, r.cookies);
    }
    kv_opt(o, "user_agent", r.user_agent);
    if (r.section) {
        o.key("section");
        write(o, *r.section);
    }
    kv_opt(o, "sub_item", r.sub_item);
    o.end_object();
}

template <class Out>
void write(Out& o, const Entry& e) {
    o.begin_object();
    kv(o, "id", e.id);
    kv(o, "title", e.title);
    kv_null(o, "dur", e.dur);
    kv_null(o, "thumb", e.thumb);
    kv(o, "url", e.url);
    kv(o, "n", e.n);
    kv_opt(o, "item", e.item);
    o.end_object();
}

template <class Out>
void write(Out& o, const PlaylistRef& p) {
    o.begin_object();
    kv(o, "id", p.id);
    kv(o, "url", p.url);
    kv_opt(o, "count", p.count);
    kv_opt(o, "index", p.index);
    o.end_object();
}

template <class Out>
void write(Out& o, const Rec& r) {
    o.begin_object();
    kv(o, "since", r.since);
    kv_opt(o, "until", r.until);
    kv_opt(o, "raw", r.raw);
    kv_opt(o, "out", r.out);
    kv_opt(o, "secs", r.secs);
    kv_flag(o, "stopping", r.stopping);
    kv_flag(o, "interrupted", r.interrupted);
    kv_opt(o, "max", r.max);
    kv_flag(o, "full", r.full);
    o.end_object();
}

template <class Out>
void write(Out& o, const Variant& v) {
    o.begin_object();
    kv(o, "r", v.r);
    kv(o, "p", v.p);
    kv(o, "b", v.b);
    kv(o, "mb", v.mb);
    o.end_object();
}

template <class Out>
void write(Out& o, const GalleryState& g) {
    o.begin_object();
    kv(o, "n", g.n);
    kv(o, "done", g.done);
    // Zero counts are left out to keep the record short; `read_gallery_state` accepts a record
    // without either key.
    if (g.live != 0) kv(o, "live", g.live);
    if (g.failed != 0) kv(o, "failed", g.failed);
    o.end_object();
}

// A log line is an array, not an object: time, text and level are told apart by position alone, so
// a new field may only be added at the end.
template <class Out>
void write(Out& o, const LogLine& line) {
    o.begin_array();
    o.put(line.time);
    o.put(line.text);
    o.put(line.level);
    o.end_array();
}

// Writes the key and the record, or nothing at all when there is no record. The key must not go
// out before the test, since a key without a value would break the JSON.
template <class Out, class Record>
void kv_record(Out& o, std::string_view k, const std::optional<Record>& record) {
    if (!record) return;
    o.key(k);
    write(o, *record);
}

// An empty list leaves no trace in the output, so whoever reads the job must take a missing key as
// an empty list. "log" does not go through here and is written even when empty.
template <class Out, class List>
void kv_list(Out& o, std::string_view k, const List& list) {
    if (list.empty()) return;
    o.key(k);
    array(o, list);
}

template <class Out>
void write(Out& o, const Job& j) {
    o.begin_object();
    kv(o, "id", j.id);
    kv(o, "title", j.title);
    kv(o, "src", j.src);
    kv(o, "url", j.url);
    kv_opt(o, "plat", j.plat);
    kv(o, "eng", to_str(j.eng));
    kv(o, "fmt", j.fmt);
    kv(o, "dur", j.dur);
    kv_opt(o, "thumb", j.thumb);
    kv(o, "audio", j.audio);
    kv(o, "size", j.size);
    kv(o, "got", j.got);
    kv(o, "speed", j.speed);
    kv(o, "state", to_str(j.state));
    kv(o, "phase", to_str(j.phase));
    kv(o, "pri", j.pri);
    kv(o, "boost", j.boost);
    kv_opt(o, "err", j.err);
    // `errors::to_json` supplies a finished value here, unlike the nested records below, which are
    // streamed by their own `write`.
    if (j.fail) kv(o, "fail", errors::to_json(*j.fail));
    kv_flag(o, "choose", j.choose);
    kv_list(o, "entries", j.entries);
    kv_record(o, "playlist", j.playlist);
    kv_opt(o, "retryAt", j.retryAt);
    kv_flag(o, "live", j.live);
    kv_record(o, "rec", j.rec);
    kv_opt(o, "when", j.when);
    kv_flag(o, "untitled", j.untitled);
    kv_opt(o, "probeAt", j.probeAt);
    kv_opt(o, "from", j.from);
    kv_opt(o, "doneAt", j.doneAt);
    o.key("log");
    array(o, j.log);
    kv_list(o, "segs", j.segs);
    kv_list(o, "tries", j.tries);
    kv_list(o, "vars", j.vars);
    kv(o, "vIdx", j.vIdx);
    kv_opt(o, "pickUntil", j.pickUntil);
    kv(o, "merge", j.merge);
    kv_opt(o, "path", j.path);
    kv_opt(o, "assetId", j.assetId);
    kv_record(o, "section", j.section);
    kv_record(o, "gallery", j.gallery);
    kv_opt(o, "listKind", j.listKind);
    o.end_object();
}

// Joins several lambdas into one object with an overloaded call operator. `std::visit` then picks
// the lambda by the type of the payload, and a payload type that no lambda accepts fails to
// compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// The payload's fields stand beside "type" in one flat object, so no payload may use "type" as a
// key of its own. A payload without data, such as `event::Library`, gives an object with "type"
// alone.
template <class Out>
void write(Out& o, const Event& e) {
    o.begin_object();
    kv(o, "type", e.type());
    std::visit(Overloaded{
                   [&](const event::Job& p) {
                       o.key("job");
                       // The event holds the job through a pointer; an empty one is written as
                       // null, so the "job" key is present either way.
                       if (p.job) write(o, *p.job);
                       else o.put(nullptr);
                   },
                   [&](const event::JobRemoved& p) { kv(o, "id", p.id); },
                   [&](const event::Subs& p) {
                       kv(o, "fresh", p.fresh);
                       kv(o, "news", p.news);
                   },
                   [&](const event::Finished& p) {
                       kv(o, "id", p.id);
                       kv(o, "title", p.title);
                       kv(o, "path", p.path);
                       kv_null(o, "asset_id", p.asset_id);
                   },
                   [&](const event::Library&) {},
                   [&](const event::AgentCall& p) { kv(o, "call", p.call); },
                   [&](const event::Sniffed& p) { kv(o, "item", p.item); },
                   [&](const event::Clipboard& p) { kv(o, "url", p.url); },
                   [&](const event::Task& p) { kv(o, "task", p.task); },
                   [&](const event::Settings& p) { kv(o, "settings", p.settings); },
                   [&](const event::Notice& p) {
                       kv(o, "key", p.key);
                       kv(o, "title", p.title);
                       kv(o, "text", p.text);
                   },
               },
               e.payload);
    o.end_object();
}

// Runs the same writer as the text output but into a `Tree`, then moves the finished root out,
// which avoids copying the whole value.
template <class Record>
json::Value tree(const Record& record) {
    Tree t;
    write(t, record);
    return std::move(t.root);
}

// ---- Reading -------------------------------------------------------------------------------

// An enumeration of unit values: its word as a string, or an object whose one key is the
// word and whose value is null.
std::size_t read_word(const json::Reader& r, std::span<const std::string_view> words, std::string_view what) {
    // Returns the position of the word in the table, which the caller casts to its enumeration.
    // The comparison is exact, letter case included, and the failure message lists the accepted
    // words in table order.
    auto index_of = [&](const std::string& word) -> std::size_t {
        for (std::size_t i = 0; i < words.size(); ++i)
            if (words[i] == word) return i;
        std::string expected;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i > 0) expected += ", ";
            expected += fmt::format("`{}`", words[i]);
        }
        r.fail(fmt::format("unknown variant `{}`, expected one of {}", word, expected));
    };
    const json::Value& v = r.value();
    if (v.is_string()) return index_of(v.get<std::string>());
    if (v.is_object()) {
        // The object form must hold a single key: {"run": null} reads as "run", while an empty
        // object or one with two keys is refused. This test also ensures that `begin()` below
        // points at a member.
        if (v.size() != 1) r.fail("invalid value: map, expected map with a single key");
        auto it = v.begin();
        std::size_t index = index_of(it.key());
        // The word is looked up before its value is examined, so an unknown word is reported
        // first, even when its value is wrong as well.
        if (!it.value().is_null()) r.get(it.key())->fail_type("unit variant");
        return index;
    }
    r.fail_type(what);
}



template <class Read>
auto read_list(const json::Reader& r, Read&& read) {
    // `decltype` only asks for the type that `read` returns; `read` is not run on the list itself,
    // only on its elements in the loop.
    std::vector<decltype(read(r))> items;
    std::size_t n = r.size();
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.push_back(read(r.at(i)));
    return items;
}

// ---- Sections ------------------------------------------------------------------------------

// A time in a section label: "0:00" below half a second, empty when not a number.
std::string label_time(double seconds) {
    if (!std::isfinite(seconds)) return {};
    if (seconds < 0.5) return "0:00";
    return util::clock(seconds);
}

// A number with at most three decimals and no trailing zeros: 90, 90.5, 0.125.
std::string short_decimal(double v) {
    // 90 becomes "90.000", then "90.", then "90"; the point stops the zero trimming, so 100 does
    // not shrink to "1". A tiny negative such as -0.0001 ends as "-0" and is turned into "0".
    std::string text = fmt::format("{:.3f}", v);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.ends_with('.')) text.pop_back();
    if (text == "-0") text = "0";
    return text;
}


// `to_str` indexes these tables with the enumerator's numeric value, and the position found by
// `read_word` or `parse_action` is cast straight back. Each table must therefore follow the order
// of its enumeration: a word out of place would give a state another state's name without any
// error. The index is not checked, so the value must be a declared enumerator.
constexpr std::string_view STATE_WORDS[] = {"queue", "run", "pause", "done", "failed"};
constexpr std::string_view PHASE_WORDS[] = {"probe", "pick", "dl", "merge", "post", "done"};
constexpr std::string_view ENGINE_WORDS[] = {"yt-dlp", "aria2", "M3U8"};
constexpr std::string_view ACTION_WORDS[] = {"toggle", "pause",  "resume", "now",      "up",     "down",
                                             "cancel", "remove", "retry",  "segretry", "pickgo", "stop"};
constexpr std::string_view EVENT_TYPES[] = {"job",     "job_removed", "subs", "finished", "library", "agent_call",
                                            "sniffed", "clipboard",   "task", "settings", "notice"};
// `Event::type` indexes the table with the variant's index. This catches a payload type added
// without a name, but it compares only the counts; the order of the names has to be kept by hand.
static_assert(std::size(EVENT_TYPES) == std::variant_size_v<decltype(Event::payload)>);

}  // namespace

bool is_credential_header(std::string_view name) noexcept {
    auto equals = [&](std::string_view word) {
        return name.size() == word.size() &&
               std::equal(name.begin(), name.end(), word.begin(), [](char a, char b) {
                   // Only the header name is lowered, ASCII letters alone, so the words compared
                   // against must be given in lower case.
                   return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
               });
    };
    return equals("cookie") || equals("authorization") || equals("proxy-authorization");
}

std::map<std::string, std::string> read_headers(const json::Reader& r) {
    r.object("a map");
    std::map<std::string, std::string> headers;
    for (auto it = r.value().begin(); it != r.value().end(); ++it) {
        // The reader gets a path that ends in the header's name, so that a failure can be traced
        // to the header that caused it.
        json::Reader value(it.value(), r.path() + "." + it.key());
        headers.insert_or_assign(it.key(), value.str());
    }
    return headers;
}

// ---- Sections ------------------------------------------------------------------------------

std::optional<double> Section::parse_time(std::string_view text) {
    text = text::trim(text);
    if (text.empty()) return std::nullopt;
    constexpr std::string_view FULL_WIDTH_COLON = "\xEF\xBC\x9A";  // ：
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    // The loop runs one step past the last byte so that the end of the text closes the last part,
    // just as a colon closes the others. A `width` of 0 marks that end and stops the loop.
    for (std::size_t i = 0; i <= text.size();) {
        std::size_t width = 0;
        if (i == text.size()) width = 0;
        else if (text[i] == ':') width = 1;
        else if (text.substr(i).starts_with(FULL_WIDTH_COLON)) width = FULL_WIDTH_COLON.size();
        else {
            ++i;
            continue;
        }
        parts.push_back(text.substr(from, i - from));
        // Hours, minutes and seconds are the most a time can have; "1:2:3:4" is refused.
        if (parts.size() > 3) return std::nullopt;
        if (width == 0) break;
        i += width;
        from = i;
    }
    double value = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = text::trim(parts[i]);
        if (part.empty()) return std::nullopt;
        bool last = i + 1 == parts.size();
        // A decimal point may stand only in the last part, so "1:30.5" is a time and "1.5:30" is
        // not. Signs and exponents are refused here too, before the conversion could accept them.
        for (char c : part)
            if (!(c >= '0' && c <= '9') && !(last && c == '.')) return std::nullopt;
        double number = 0;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), number, std::chars_format::fixed);
        // A number too large for a double becomes infinity instead of failing at once. In a later
        // part the limit of 60 refuses it, and in the first part the finite test after the loop
        // does.
        if (ec == std::errc::result_out_of_range) number = HUGE_VAL;
        else if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
        // Only the first part may reach 60: "90:00" is 5400 seconds, while "1:75" is refused. The
        // negated comparison would also refuse a value that is not a number.
        if (i > 0 && !(number < 60)) return std::nullopt;
        // Each step moves the sum up one unit of time: "1:02:03.5" goes from 1 to 62 to 3723.5
        // seconds.
        value = value * 60 + number;
    }
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<Section> Section::parse(std::string_view text, bool precise) {
    // Hyphen, tilde, en dash, em dash and full-width tilde. The last three take several bytes in
    // UTF-8, which is why `separator_at` returns a width instead of a yes or no.
    static constexpr std::string_view SEPARATORS[] = {"-", "~", "\u2013", "\u2014", "\uFF5E"};
    auto separator_at = [&](std::size_t i) -> std::size_t {
        for (auto sep : SEPARATORS)
            if (text.substr(i).starts_with(sep)) return sep.size();
        return 0;
    };
    text = text::trim(text);
    std::size_t first = 0;
    while (first < text.size() && separator_at(first) == 0) ++first;
    if (first == text.size()) return std::nullopt;
    std::size_t after = first;
    // A run of separators counts as one, so "1:00--2:00" reads like "1:00-2:00". A space ends the
    // run, and a separator after it makes the end time unreadable.
    while (after < text.size())
        if (auto width = separator_at(after)) after += width;
        else break;
    // The two layers of optional keep two cases apart: the outer one is empty when the text is not
    // a time, and the inner one is empty when the side was left blank.
    auto side = [](std::string_view part) -> std::optional<std::optional<double>> {
        if (text::trim(part).empty()) return std::optional<double>{};
        auto seconds = parse_time(part);
        if (!seconds) return std::nullopt;
        return seconds;
    };
    auto start = side(text.substr(0, first));
    auto end = side(text.substr(after));
    if (!start || !end) return std::nullopt;
    // A blank start means 0 and a blank end means open: "-2:00" gives 0 to 120 and "1:30-" gives
    // 90 with no end. A lone "-" passes here as well and is refused only by `check`.
    return Section{start->value_or(0), *end, precise};
}

std::expected<void, std::string> Section::check() const {
    // Infinity and not-a-number need the finite test, since a comparison with 0 does not catch
    // them.
    if (!std::isfinite(start) || start < 0) return std::unexpected(i18n::text("开始时间不对"));
    if (end) {
        // The end must lie strictly after the start, so a section of zero length is refused. An
        // open end is allowed only with a start above 0, because otherwise the section would be
        // the whole video.
        if (!std::isfinite(*end) || !(*end > start)) return std::unexpected(i18n::text("结束时间要晚于开始时间"));
    } else if (start == 0) {
        return std::unexpected(i18n::text("从头下到尾就是整个视频，不用选一段"));
    }
    return {};
}

std::string Section::label() const {
    if (end) return label_time(start) + "\xE2\x80\x93" + label_time(*end);  // en dash
    return i18n::fill("{start}–结尾", {{"start", label_time(start)}});
}

// Builds a time range in the form yt-dlp takes for its download sections, where the leading "*"
// marks times rather than a chapter name. 90 to 120.5 gives "*90-120.5", and an open end gives
// "*90-inf".
std::string Section::ytdlp() const {
    return "*" + short_decimal(start) + "-" + (end ? short_decimal(*end) : std::string("inf"));
}

json::Value to_json(const Section& section) { return tree(section); }

// Reads the fields without judging them: a section whose end lies before its start comes through,
// so `check` has to be called separately.
Section read_section(const json::Reader& r) {
    r.object("struct Section");
    Section s;
    if (auto v = r.get("start")) s.start = v->number();
    if (auto v = r.opt("end")) s.end = v->number();
    if (auto v = r.get("precise")) s.precise = v->boolean();
    return s;
}

// ---- Add request ---------------------------------------------------------------------------

AddRequest AddRequest::without_secrets() const {
    // Works on a clone, so the request itself keeps its cookies. Only the cookie list and the
    // headers named by `is_credential_header` are removed; the address, the user agent and the
    // other headers are left in place.
    AddRequest copy = clone();
    copy.cookies.clear();
    std::erase_if(copy.headers, [](const auto& header) { return is_credential_header(header.first); });
    return copy;
}

AddRequest AddRequest::from_json(const json::Value& value) { return read_add_request(json::Reader(value)); }

AddRequest AddRequest::from_body(std::string_view content_type, std::string_view body) {
    // The content type is tested first, so a body of another type is answered with status 415 and
    // is not parsed.
    if (!json::is_json_content_type(content_type)) throw errors::HttpError(415, std::string(json::WRONG_CONTENT_TYPE));
    return json::read_body(body, read_add_request);
}

json::Value to_json(const AddRequest& request) { return tree(request); }

AddRequest read_add_request(const json::Reader& r) {
    // No key is required, not even "url": whatever is missing keeps the value a new AddRequest
    // starts with. A caller that needs an address has to test for it after reading.
    r.object("struct AddRequest");
    AddRequest q;
    auto text = [&](std::string_view key, std::optional<std::string>& field) {
        if (auto v = r.opt(key)) field = v->str();
    };
    if (auto v = r.get("url")) q.url = v->str();
    text("quality", q.quality);
    text("format", q.format);
    if (auto v = r.get("audio_only")) q.audio_only = v->boolean();
    text("preset", q.preset);
    if (auto v = r.opt("output_dir")) q.output_dir = std::filesystem::path(v->str());
    text("page_url", q.page_url);
    text("page_title", q.page_title);
    if (auto v = r.get("headers")) q.headers = read_headers(*v);
    if (auto v = r.get("from_sniff")) q.from_sniff = v->boolean();
    text("origin", q.origin);
    if (auto v = r.opt("raw_args")) q.raw_args = read_list(*v, [](const json::Reader& a) { return a.str(); });
    if (auto v = r.opt("threads")) q.threads = v->u32();
    if (auto v = r.opt("playlist_item")) q.playlist_item = v->u32();
    if (auto v = r.get("record_live")) q.record_live = v->boolean();
    if (auto v = r.opt("record_max_secs")) q.record_max_secs = v->u64();
    if (auto v = r.get("cookies")) q.cookies = read_list(*v, login::read_cookie);
    text("user_agent", q.user_agent);
    if (auto v = r.opt("section")) q.section = read_section(*v);
    if (auto v = r.opt("sub_item")) q.sub_item = v->i64();
    return q;
}

// ---- Job member records and states ---------------------------------------------------------

std::string_view to_str(JobState state) noexcept { return STATE_WORDS[static_cast<std::size_t>(state)]; }
std::string_view to_str(Phase phase) noexcept { return PHASE_WORDS[static_cast<std::size_t>(phase)]; }
std::string_view to_str(Engine engine) noexcept { return ENGINE_WORDS[static_cast<std::size_t>(engine)]; }

Phase read_phase(const json::Reader& r) { return static_cast<Phase>(read_word(r, PHASE_WORDS, "enum Phase")); }

json::Value to_json(const Entry& entry) { return tree(entry); }
json::Value to_json(const PlaylistRef& ref) { return tree(ref); }
json::Value to_json(const Rec& rec) { return tree(rec); }
json::Value to_json(const Variant& variant) { return tree(variant); }
json::Value to_json(const GalleryState& gallery) { return tree(gallery); }

Entry read_entry(const json::Reader& r) {
    // "id", "title", "url" and "n" must be present, since an entry cannot be shown or chosen
    // without them; the other keys may be missing or null.
    r.object("struct Entry");
    Entry e;
    e.id = r.need("id").str();
    e.title = r.need("title").str();
    if (auto v = r.opt("dur")) e.dur = v->number();
    if (auto v = r.opt("thumb")) e.thumb = v->str();
    e.url = r.need("url").str();
    e.n = r.need("n").u32();
    if (auto v = r.opt("item")) e.item = v->u32();
    return e;
}

std::vector<Entry> read_entries(const json::Reader& r) { return read_list(r, read_entry); }

PlaylistRef read_playlist_ref(const json::Reader& r) {
    r.object("struct PlaylistRef");
    PlaylistRef p;
    p.id = r.need("id").str();
    p.url = r.need("url").str();
    if (auto v = r.opt("count")) p.count = v->u32();
    if (auto v = r.opt("index")) p.index = v->u32();
    return p;
}

Rec read_rec(const json::Reader& r) {
    // Every key may be missing, and its field then keeps the default of a new Rec. This matches
    // the writer, which does not put out all the keys for each recording.
    r.object("struct Rec");
    Rec rec;
    if (auto v = r.get("since")) rec.since = v->i64();
    if (auto v = r.opt("until")) rec.until = v->i64();
    if (auto v = r.opt("raw")) rec.raw = std::filesystem::path(v->str());
    if (auto v = r.opt("out")) rec.out = std::filesystem::path(v->str());
    if (auto v = r.opt("secs")) rec.secs = v->number();
    if (auto v = r.get("stopping")) rec.stopping = v->boolean();
    if (auto v = r.get("interrupted")) rec.interrupted = v->boolean();
    if (auto v = r.opt("max")) rec.max = v->u64();
    if (auto v = r.get("full")) rec.full = v->boolean();
    return rec;
}

GalleryState read_gallery_state(const json::Reader& r) {
    r.object("struct GalleryState");
    GalleryState g;
    if (auto v = r.get("n")) g.n = v->u64();
    if (auto v = r.get("done")) g.done = v->u64();
    if (auto v = r.get("live")) g.live = v->u64();
    if (auto v = r.get("failed")) g.failed = v->u64();
    return g;
}

// ---- Job record ----------------------------------------------------------------------------

Marks& Marks::operator=(const std::vector<std::uint8_t>& values) {
    // Cuts the values into blocks that are full except perhaps the last; if BLOCK were 4, ten
    // values would give blocks of 4, 4 and 2. `operator[]` relies on this when it divides the
    // index by BLOCK. The new list is complete before `blocks_` and `size_` change, so a failed
    // allocation leaves the old values, and other copies keep their own blocks.
    auto blocks = std::make_shared<Blocks>();
    for (std::size_t from = 0; from < values.size(); from += BLOCK) {
        auto to = std::min(values.size(), from + BLOCK);
        blocks->push_back(std::make_shared<Block>(values.begin() + static_cast<std::ptrdiff_t>(from),
                                                  values.begin() + static_cast<std::ptrdiff_t>(to)));
    }
    blocks_ = std::move(blocks);
    size_ = values.size();
    return *this;
}

void Marks::assign(std::size_t count, std::uint8_t value) { *this = std::vector<std::uint8_t>(count, value); }

// The index must be below the size; it is not checked. Even a read through this operator takes a
// private copy of a shared block. Use the reference at once: if this object is copied afterwards,
// a write through the old reference would show up in the copy too.
std::uint8_t& Marks::operator[](std::size_t i) {
    // Another copy holds the list of blocks or the block: this copy takes its own. Only the
    // holder of the sole reference can find a count of one, so no other thread can be reading.
    if (blocks_.use_count() > 1) blocks_ = std::make_shared<Blocks>(*blocks_);
    // Copying the list above copies only pointers, which raises the count of each block. The test
    // below then sees the block as shared and copies that one block, while the rest stay shared
    // with the other copy.
    auto& block = (*blocks_)[i / BLOCK];
    if (block.use_count() > 1) block = std::make_shared<Block>(*block);
    return (*block)[i % BLOCK];
}

Marks::operator std::vector<std::uint8_t>() const {
    std::vector<std::uint8_t> out;
    out.reserve(size_);
    // The list may be null when no values were ever assigned, in which case the result is an empty
    // vector.
    if (blocks_)
        for (const auto& block : *blocks_) out.insert(out.end(), block->begin(), block->end());
    return out;
}

bool operator==(const Marks& a, const Marks& b) noexcept {
    if (a.size_ != b.size_) return false;
    // Testing for size 0 first keeps the loop from following a null list. Two copies that still
    // share one list are equal without looking at a byte.
    if (a.size_ == 0 || a.blocks_ == b.blocks_) return true;
    // Equal sizes mean equally cut blocks, so one index serves both lists. Blocks still shared are
    // skipped by comparing pointers, which makes comparing a job with a recent copy cheap.
    for (std::size_t i = 0; i < a.blocks_->size(); ++i)
        if ((*a.blocks_)[i] != (*b.blocks_)[i] && *(*a.blocks_)[i] != *(*b.blocks_)[i]) return false;
    return true;
}

void Job::log_lv(std::string text, std::string_view level) {
    // Stamps the line with the current time in milliseconds. Once the log holds more than LOG_CAP
    // lines the oldest go first, so the end of the log is what survives.
    log.push_back(LogLine{util::now_ms(), std::move(text), std::string(level)});
    while (log.size() > LOG_CAP) log.pop_front();
}

json::Value to_json(const Job& job) { return tree(job); }

std::size_t text_size_hint(const Job& job) noexcept {
    // An estimate in bytes that affects only how often the buffer grows, not the result. A job
    // with a 20-byte title, an 80-byte address and 10 log lines, with the other lists empty, gives
    // 768 + 20 + 80 + 960 = 1828.
    return 768 + job.title.size() + job.url.size() + job.log.size() * 96 + job.entries.size() * 192 +
           (job.segs.size() + job.tries.size()) * 2 + job.vars.size() * 64;
}

void append_text(std::string& out, const Job& job) {
    // Enough room for the usual job, so the writer rarely grows the buffer.
    out.reserve(out.size() + text_size_hint(job));
    // The writer adds to the end of `out`, so text already there is kept and several jobs can be
    // put into one buffer.
    Text text(out);
    write(text, job);
}

std::string to_text(const Job& job) {
    std::string out;
    append_text(out, job);
    return out;
}

// ---- Job actions ---------------------------------------------------------------------------

std::string_view to_str(JobAction action) noexcept { return ACTION_WORDS[static_cast<std::size_t>(action)]; }

std::optional<JobAction> parse_action(std::string_view word) noexcept {
    // The word must match exactly, letter case included. An unknown word gives no action and
    // leaves the reply to the caller, whereas `read_action` reports it as a data error.
    for (std::size_t i = 0; i < std::size(ACTION_WORDS); ++i)
        if (ACTION_WORDS[i] == word) return static_cast<JobAction>(i);
    return std::nullopt;
}

json::Value to_json(JobAction action) { return json::Value(std::string(to_str(action))); }

JobAction read_action(const json::Reader& r) {
    return static_cast<JobAction>(read_word(r, ACTION_WORDS, "enum JobAction"));
}

// ---- Core events ---------------------------------------------------------------------------

std::string_view Event::type() const noexcept { return EVENT_TYPES[payload.index()]; }

json::Value to_json(const Event& event) { return tree(event); }

std::string to_text(const Event& event) {
    std::string out;
    // Room is set aside only for an event that carries a job, since its log and entries can make
    // the text long. An empty job pointer skips this step and is written as null.
    if (auto* job = std::get_if<event::Job>(&event.payload); job && job->job) {
        const Job& j = *job->job;
        out.reserve(800 + j.log.size() * 96 + j.entries.size() * 192 + (j.segs.size() + j.tries.size()) * 2);
    }
    Text text(out);
    write(text, event);
    return out;
}

}  // namespace model
