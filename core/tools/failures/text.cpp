// Tool output text: picking error lines, tidying a line, finding an HTTP status, and the
// translated sentence for each failure code.
#include <array>
#include <charconv>
#include <cstring>

#include <re2/re2.h>
#include <unicode/ustring.h>

#include "core/tools/failures.hpp"
#include "core/tools/failures/internal.hpp"
#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/platform/library.hpp"

namespace errors {

namespace detail {

extern const char ICU_LIBRARY[];  // the soname, found at build time

// Folds curly single quotes into plain apostrophes as well as lowering. focus() returns its text
// in this form, so needles written with a plain apostrophe match either spelling.
std::string lower_quotes(std::string_view text) { return lower_text(text, true); }

}  // namespace detail

namespace {

// ICU's case mapping, opened the first time tool output holds more than ASCII: linked, the
// library would be loaded on every start of the command line.
struct Icu {
    // Declared first because members are initialized in declaration order: the library is open
    // before the members below are set, and it is destroyed after them.
    platform::Library library{detail::ICU_LIBRARY};
    KLIPSO_LIBRARY_FUNCTION(u_strFromUTF8WithSub);
    KLIPSO_LIBRARY_FUNCTION(u_strToLower);
    KLIPSO_LIBRARY_FUNCTION(u_strToUTF8WithSub);
};

// Runs one ICU conversion into `out`: into the room `out` holds, and once more when ICU asks for
// more.
template <class Unit, class Convert>
bool convert(std::basic_string<Unit>& out, Convert&& call) {
    // Two passes are enough: an overflow reports the full length needed, so the second call has
    // exactly that much room. A second overflow counts as a failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t needed = call(out.data(), static_cast<int32_t>(out.size()), status);
        // Tested before U_FAILURE, because ICU's overflow status is itself a failure code and
        // would end the conversion instead of growing the buffer.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(needed));
            continue;
        }
        if (U_FAILURE(status)) return false;
        // Cuts the spare room off. An exact fit gives only ICU's "not terminated" warning, which
        // U_FAILURE lets through, and the string keeps its own terminator.
        out.resize(static_cast<std::size_t>(needed));
        return true;
    }
    return false;
}

// A run of characters beyond ASCII in lower case, by the root locale's rules; an ill-formed
// sequence is one U+FFFD. Without ICU the run is kept as it is.
std::string lower_unicode(std::string_view run) {
    const Icu* icu = nullptr;
    try {
        // A failure to load is caught here, so it costs only the lowering of this run: the caller
        // still gets text to search.
        icu = &platform::loaded<Icu>();
    } catch (const std::exception&) {
        return std::string(run);
    }
    constexpr UChar32 SUBSTITUTE = 0xFFFD;
    // Each UTF-8 byte makes at most one UTF-16 unit, lowering at most doubles them, and a unit
    // writes at most three bytes: room enough for a single pass each.
    std::u16string wide(run.size(), u'\0');
    if (!convert(wide, [&](char16_t* dest, int32_t room, UErrorCode& status) {
            int32_t length = 0;
            icu->u_strFromUTF8WithSub(dest, room, &length, run.data(), static_cast<int32_t>(run.size()), SUBSTITUTE,
                                      nullptr, &status);
            return length;
        }))
        return std::string(run);
    // `wide` has been cut to its real length by now, so the next buffer is sized from units, not
    // bytes. For "É" (2 bytes) the room is 2 units, then 2, then 3 bytes, and the results are 1
    // unit, 1 unit and 2 bytes.
    std::u16string lowered(wide.size() * 2, u'\0');
    if (!convert(lowered, [&](char16_t* dest, int32_t room, UErrorCode& status) {
            return icu->u_strToLower(dest, room, wide.data(), static_cast<int32_t>(wide.size()), "", &status);
        }))
        return std::string(run);
    std::string out(lowered.size() * 3, '\0');
    if (!convert(out, [&](char* dest, int32_t room, UErrorCode& status) {
            int32_t length = 0;
            icu->u_strToUTF8WithSub(dest, room, &length, lowered.data(), static_cast<int32_t>(lowered.size()),
                                    SUBSTITUTE, nullptr, &status);
            return length;
        }))
        return std::string(run);
    return out;
}

}  // namespace

using detail::contains;
using detail::trim;

// Works through the text from left to right, taking one ASCII byte, one curly quote or one run of
// other characters per turn. Bytes below 0x80 never occur inside a multi-byte UTF-8 character, so
// the split cuts no well-formed character.
std::string detail::lower_text(std::string_view text, bool plain_quotes) {
    // Tool output is mostly ASCII: lower it byte by byte, and hand only the runs of other
    // characters to ICU.
    std::string out(text.size(), '\0');
    // `i` reads and `w` writes. They drift apart: a folded quote shrinks from 3 bytes to 1, while
    // "İ" grows from 2 bytes to 3 when lowered.
    std::size_t w = 0, i = 0;
    auto grow = [&](std::size_t more) {
        // Doubling keeps repeated growth cheap; the maximum covers a run that is longer than the
        // doubled buffer.
        if (w + more > out.size()) out.resize(std::max(out.size() * 2, w + more));
    };
    while (i < text.size()) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test below
        // without this cast.
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            grow(1);
            out[w++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
            ++i;
            continue;
        }
        // U+2018 and U+2019 (E2 80 98 / 99) become apostrophes where needles expect them.
        if (plain_quotes && c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\x98' || text[i + 2] == '\x99')) {
            grow(1);
            out[w++] = '\'';
            i += 3;
            continue;
        }
        // Takes at least one byte, so the loop moves on even when the run starts with an E2 that
        // is not part of a quote.
        std::size_t end = i + 1;
        // With quotes to fold, a run stops before the next E2 so that the quote test sees it at
        // the start of a turn. E2 is never a continuation byte, so another character such as "…"
        // (E2 80 A6) simply starts a run of its own.
        while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80 &&
               !(plain_quotes && text[end] == '\xE2')) ++end;
        const std::string lowered = lower_unicode(text.substr(i, end - i));
        grow(lowered.size());
        std::memcpy(out.data() + w, lowered.data(), lowered.size());
        w += lowered.size();
        i = end;
    }
    out.resize(w);
    return out;
}

// Leaves curly quotes as they are. by_code() feeds this form to msg(), and youtube_flaky() to
// has(), whose needles are all in lower case.
std::string lower(std::string_view text) { return detail::lower_text(text, false); }

// Matches its markers on the original case and lowers only the result, since "ERROR" in capitals
// is what opens a block. From the lines "ERROR: a", "b", "WARNING: c", "d" it keeps the first two.
std::string focus(std::string_view text) {
    std::vector<std::string_view> kept;
    bool in_block = false;
    for (auto line : detail::lines(text)) {
        if (contains(line, "ERROR") || contains(line, "errorCode=") || contains(line, "Exception:")) {
            kept.push_back(line);
            // Only an "ERROR" line lets the lines after it in. An "errorCode=" or "Exception:"
            // line is kept alone, and closes a block that was open.
            in_block = contains(line, "ERROR");
            continue;
        }
        if (in_block && !trim(line).empty()) {
            // A warning or a line with a bracketed tag is a new message, not the rest of the
            // error, so the block ends and the line is dropped.
            if (contains(line, "WARNING") || detail::trim_start(line).starts_with('[')) {
                in_block = false;
                continue;
            }
            kept.push_back(line);
            continue;
        }
        // Reached by a blank line, which ends a block, and by plain lines outside one.
        in_block = false;
    }
    // With no marked line the whole text is searched instead, so unusual output still reaches the
    // needles.
    if (kept.empty()) return detail::lower_quotes(text);
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) joined += '\n';
        joined += kept[i];
    }
    return detail::lower_quotes(joined);
}

// Peels a line from the outside in, and the order matters: the tag is seen only once the error
// prefix is gone, and the id only once the tag is gone. "ERROR: [youtube] abc123: Video
// unavailable; please report this issue on" becomes "Video unavailable".
std::string clean_line(std::string_view line) {
    auto s = trim(line);
    // Each prefix is tried once, in this order: "ERROR: error: x" loses both, while "error: ERROR:
    // x" keeps the second.
    for (std::string_view prefix : {"ERROR:", "error:", "Error:"}) {
        if (s.starts_with(prefix)) s = trim(s.substr(prefix.size()));
    }
    if (s.starts_with('[')) {
        if (auto close = s.find("] "); close != s.npos) {
            s = s.substr(close + 2);
            auto p = s.find(": ");
            // What stands before the first ": " is dropped as an id only if it has no space and at
            // most 63 bytes. In "[tag] Unable to open: x" the words before the colon therefore
            // stay.
            if (p != s.npos && p <= 63 && s.substr(0, p).find(' ') == s.npos) s = s.substr(p + 2);
        }
    }
    // Everything from the advice to the end of the line goes, including whatever follows it.
    for (std::string_view advice : {"; please report this issue", " please report this issue"}) {
        if (auto at = s.find(advice); at != s.npos) s = s.substr(0, at);
    }
    // Removing a comma can uncover a space and the other way round, so both are repeated until
    // neither applies: "failed ;, " ends as "failed". Each turn shortens `s` or leaves the loop.
    while (!s.empty()) {
        auto t = detail::trim_end(s);
        if (t.size() != s.size()) {
            s = t;
            continue;
        }
        if (s.back() == ',' || s.back() == ';') {
            s.remove_suffix(1);
            continue;
        }
        break;
    }
    s = detail::first_chars(s, 200);
    // The result is never empty by design: last_line_orig() and unknown_line() pass an empty line
    // to get this general sentence.
    if (s.empty()) return i18n::text("下载失败");
    return std::string(s);
}

// Prefers the last line that names an error, then the last line that is not blank. The text keeps
// its case here, hence the three spellings.
std::string last_line_orig(std::string_view text) {
    auto all = detail::lines(text);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        auto t = trim(*it);
        if (contains(t, "ERROR") || contains(t, "Error") || contains(t, "error")) return clean_line(t);
    }
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        auto t = trim(*it);
        if (!t.empty()) return clean_line(t);
    }
    return clean_line("");
}

// Compares bytes exactly, so the text must already be in the needles' case. Lengths are explicit,
// so a NUL byte in the output does not end the search.
bool has(std::string_view text, std::span<const std::string_view> needles) noexcept {
    for (auto n : needles)
        if (::memmem(text.data(), text.size(), n.data(), n.size()) != nullptr) return true;
    return false;
}

namespace {

// The digits must end where a word ends, as a Unicode-aware "\b" would say.
const RE2& status_re() {
    // Built on the first call and shared afterwards. The phrases are in lower case, so the text
    // must be too. "http error 404: not found" gives 404, while "http 4045" gives nothing because
    // a digit follows the third one.
    static const RE2 re(
        "(?:http error |status[= ]|status code |返回 |http |server returned |response status: )"
        "([0-9]{3})(?:$|[^\\p{L}\\p{N}\\p{M}\\p{Pc}])");
    return re;
}

const RE2& countdown_re() {
    // The plural "s" is outside the group, so "in 3 hours" yields "3" and "hour", and upcoming()
    // compares singular units only.
    static const RE2 re("in ([0-9]+) (minute|hour|day|week)s?");
    return re;
}

}  // namespace

std::optional<int> http_status_in(std::string_view text) {
    std::string digits;
    if (!RE2::PartialMatch(text, status_re(), &digits)) return std::nullopt;
    // The pattern gives exactly three digits, so the parse cannot fail or overflow; the value lies
    // between 0 and 999 and is not checked to be a real status.
    std::uint16_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

namespace {

bool any_of(std::string_view text, std::initializer_list<std::string_view> parts) {
    for (auto p : parts)
        if (contains(text, p)) return true;
    return false;
}

// Expects lowered text. The vague "a few moments" is tested first: it holds no number and would
// otherwise end as "not started yet".
std::string upcoming(std::string_view text) {
    bool premiere = contains(text, "premiere");
    if (contains(text, "a few moments")) return premiere ? i18n::text("首映马上开始") : i18n::text("直播马上开始");
    // The number stays text and goes into the sentence as it is, so a long row of digits cannot
    // overflow.
    std::string n, unit;
    if (!RE2::PartialMatch(text, countdown_re(), &n, &unit))
        return premiere ? i18n::text("首映还没开始") : i18n::text("直播还没开始");
    if (unit == "minute")
        return premiere ? i18n::fill("首映大约 {n} 分钟后开始", {{"n", n}})
                        : i18n::fill("直播大约 {n} 分钟后开始", {{"n", n}});
    if (unit == "hour")
        return premiere ? i18n::fill("首映大约 {n} 小时后开始", {{"n", n}})
                        : i18n::fill("直播大约 {n} 小时后开始", {{"n", n}});
    if (unit == "day")
        return premiere ? i18n::fill("首映大约 {n} 天后开始", {{"n", n}})
                        : i18n::fill("直播大约 {n} 天后开始", {{"n", n}});
    // Only "week" is left: the pattern admits four units and three have returned.
    return premiere ? i18n::fill("首映大约 {n} 周后开始", {{"n", n}}) : i18n::fill("直播大约 {n} 周后开始", {{"n", n}});
}

// The counterpart of last_line_orig() for lowered text, where one spelling of "error" is enough.
// The sentence it returns is in lower case too.
std::string unknown_line(std::string_view text) {
    auto all = detail::lines(text);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        auto t = trim(*it);
        if (contains(t, "error")) return clean_line(t);
    }
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        auto t = trim(*it);
        if (!t.empty()) return clean_line(t);
    }
    return clean_line("");
}

// Goes from particular causes to the general sentence; the first match wins, so a text with
// several causes reports the earliest listed.
std::string tool_sentence(std::string_view text) {
    if (any_of(text, {"no supported javascript runtime", "javascript runtime could be found"}))
        return i18n::text("下载组件出了问题（缺少 JS 运行时）");
    if (contains(text, "challenge solving failed")) return i18n::text("下载引擎解不了 YouTube 的验证，可能要更新下载引擎");
    if (contains(text, "no such option")) return i18n::text("下载组件版本太旧，请更新 yt-dlp 或清空设置里指定的路径");
    for (std::string_view name : {"yt-dlp", "ffmpeg", "ffprobe", "aria2c", "deno"}) {
        if (contains(text, std::string("没有找到 ") + std::string(name)))
            return i18n::fill("下载组件出了问题（没有找到 {name}）", {{"name", name}});
    }
    return i18n::text("下载组件出了问题");
}

}  // namespace

// `text` must be lowered, as by_code() does, or the needles miss. Only the Unsupported answer
// fills the second, brief field; Unknown falls through to a line picked from the text itself.
Msg msg(ErrorCode code, std::string_view link, std::string_view text) {
    if (code == ErrorCode::Unsupported)
        return {i18n::text("Klipso 还不认识这个网站，可以用浏览器插件在网页里下"), i18n::text("Klipso 还不认识这个网站")};
    auto name = site_name(link);
    std::string site = name ? i18n::dynamic(*name) : std::string();
    // False both for a link without a site name and for an empty name. When true, `name` holds a
    // value, which the `*name` uses below rely on.
    bool known = !site.empty();
    switch (code) {
    case ErrorCode::NeedLogin:
        // The order decides when several needles occur: an age limit is reported before a private
        // video, and that before members-only.
        if (any_of(text, {"confirm your age", "age-restricted", "age restricted", "inappropriate for some users"}))
            return {known ? i18n::fill("这个视频有年龄限制，要登录{site}才能看", {{"site", site}})
                          : i18n::text("这个视频有年龄限制，要登录账号才能看")};
        if (any_of(text, {"private video", "video is private", "set to private"}))
            return {i18n::text("这是私密视频，要登录有权限的账号才能看")};
        if (any_of(text, {"members-only", "join this channel", "members only"}))
            return {i18n::text("这是会员专属视频，要登录开通了会员的账号")};
        if (any_of(text, {"--video-password", "video password", "protected by a password", "password protected",
                          "password-protected"}))
            return {i18n::text("这个视频设置了密码")};
        return {known ? i18n::fill("这个视频要登录{site}才能看", {{"site", site}}) : i18n::text("这个视频要登录才能看")};
    case ErrorCode::NeedVerify:
        if (!known) return {i18n::text("网站要先在网页里确认一下（人机验证）")};
        // Compares the untranslated name, so the match does not depend on the language of the
        // interface; `site` is the translated one.
        if (*name == "抖音") return {i18n::text("抖音要先在网页里打开一次（需要新的 cookies）")};
        if (*name == "YouTube") return {i18n::text("YouTube 要确认一下你不是机器人")};
        return {i18n::fill("{site}要先在网页里确认一下（人机验证）", {{"site", site}})};
    case ErrorCode::Drm:
        return {i18n::text("这个视频受版权保护（DRM），Klipso 不能下载")};
    case ErrorCode::Geo:
        if (contains(text, "may be deleted")) return {i18n::text("这个视频可能已被删除，或者在你所在的地区看不了")};
        return {i18n::text("这个视频在你所在的地区看不了")};
    case ErrorCode::Blocked:
        return {i18n::text("连接被你的网络拦截了，检查代理设置")};
    case ErrorCode::Unavailable:
        if (any_of(text, {"recording is not available", "downloadable vod is not available"}))
            return {i18n::text("这场直播没有留下录像，或者录像已被删除")};
        return {i18n::text("视频已被删除或不存在")};
    case ErrorCode::NoMedia:
        return {i18n::text("这个网页里没有找到视频或音频")};
    case ErrorCode::LiveUpcoming:
        return {upcoming(text)};
    case ErrorCode::Live:
        return {i18n::text("这是正在进行的直播")};
    case ErrorCode::RateLimited:
        return {i18n::text("网站让我们慢一点，稍后自动重试")};
    case ErrorCode::Network: {
        auto status = http_status_in(text);
        // A 5xx status wins over the timeout words: "http error 504: gateway timed out" gives the
        // HTTP 504 sentence. Any other status goes on to the checks below.
        if (status && *status >= 500 && *status <= 599)
            return {i18n::fill("对方网站暂时出了问题（HTTP {status}），稍后再试", {{"status", *status}})};
        if (any_of(text, {"超时", "timed out", "timeout"})) return {i18n::text("网络不稳定，连接超时了")};
        return {i18n::text("网络不稳定，没连上对方网站")};
    }
    case ErrorCode::Disk:
        // The space after "errorcode=9 " keeps longer numbers such as "errorcode=92 " from
        // matching.
        if (any_of(text, {"no space", "errno 28", "disk space", "磁盘满", "errorcode=9 "}))
            return {i18n::text("保存位置的磁盘满了")};
        if (any_of(text, {"permission denied", "operation not permitted", "read-only", "没有权限"}))
            return {i18n::text("没有权限写入保存位置")};
        return {i18n::text("保存位置没有空间或没有权限")};
    case ErrorCode::Tool:
        return {tool_sentence(text)};
    case ErrorCode::Unsupported:
    case ErrorCode::Unknown:
        break;
    }
    return {unknown_line(text)};
}

// Bypasses msg() because the sentence is fixed; `reason` tells this case apart from other
// Unsupported failures.
Failure image_post(std::string_view raw) {
    auto f = Failure::make(ErrorCode::Unsupported, i18n::text("这是图片帖，用浏览器插件在网页里下图片"), raw);
    f.brief = i18n::text("这是图片帖");
    f.reason = "image_post";
    return f;
}

Failure wechat_channels(std::string_view link) {
    return Failure::make(ErrorCode::Unsupported,
                         i18n::text("微信视频号只认分享出来的链接（weixin.qq.com/sph/…），在微信里点「分享」复制链接"),
                         "Unsupported URL: " + std::string(link));
}

// Only msg() sees the lowered copy; the failure keeps `raw` in its original case. `site` stores
// the untranslated name, so it can be compared whatever the language.
Failure by_code(ErrorCode code, std::string_view link, std::string_view raw) {
    auto m = msg(code, link, lower(raw));
    auto f = Failure::make(code, std::move(m.message), raw);
    f.brief = std::move(m.brief);
    if (auto name = site_name(link)) f.site = std::string(*name);
    return f;
}

Failure radio(std::string_view raw) {
    return Failure::make(ErrorCode::Live, i18n::text("这是电台的直播流，会一直播下去"), raw).with_reason("radio");
}

}  // namespace errors
