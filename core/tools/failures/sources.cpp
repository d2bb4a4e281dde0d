// Failures from sources other than a tool's free text: HTTP statuses and client errors, file
// errors, aria2c exit statuses, ffmpeg runs, and any error chain of the pipeline.
#include <cerrno>

#include "core/tools/failures.hpp"
#include "core/tools/failures/internal.hpp"
#include "core/net/http.hpp"
#include "core/base/i18n.hpp"
#include "core/tools/tools.hpp"

namespace errors {

namespace {

using detail::contains;

// Searched in lower-cased text, hence joined forms such as "unknownissuer". from_http has by then
// dealt with "certificate" on its own, so that word gets this far only together with "handshake".
constexpr std::array<std::string_view, 5> TLS_PEER_NEEDLES{"certificate", "notvalidforname", "unknownissuer",
                                                           "invalid peer", "handshake"};

Failure from_msg(ErrorCode code, std::string_view link, std::string_view lower_text, std::string_view raw) {
    auto m = msg(code, link, lower_text);
    auto f = Failure::make(code, std::move(m.message), raw);
    f.brief = std::move(m.brief);
    return f;
}

}  // namespace

// `raw` is made up from the number and the link; classify_aria2 and classify_ffmpeg replace it
// with the tail of the tool's output. A status with no case of its own and outside 500 to 599,
// such as 405, ends as Unknown with its number in the sentence.
Failure http_status(int status, std::string_view link) {
    std::string raw = "HTTP " + std::to_string(status) + "（" + std::string(link) + "）";
    // There is no tool output to hand to msg here, so it gets a short lower-case text such as
    // "http 429".
    auto via_msg = [&](ErrorCode code) {
        auto m = msg(code, link, "http " + std::to_string(status));
        return Failure::make(code, std::move(m.message), raw);
    };
    switch (status) {
    case 400:
        return Failure::make(ErrorCode::Unavailable, i18n::text("对方网站不接受这个链接（HTTP 400），链接可能已经失效"), raw);
    case 401:
        return via_msg(ErrorCode::NeedLogin);
    case 403: {
        auto site = detail::site_text(link);
        if (!site.empty()) {
            auto f = Failure::make(
                ErrorCode::NeedVerify,
                i18n::fill("{site}拒绝了下载请求（403），可能要先在网页里打开一次，或用浏览器插件下载", {{"site", site}}), raw);
            f.brief = i18n::fill("{site}拒绝了下载请求（403），可能要先在网页里打开一次", {{"site", site}});
            return f;
        }
        auto f = Failure::make(ErrorCode::NeedVerify, i18n::text("对方网站拒绝了下载请求（403），可能要用浏览器插件下载"), raw);
        f.brief = i18n::text("对方网站拒绝了下载请求（403）");
        return f;
    }
    case 404:
    case 410:
        return Failure::make(ErrorCode::Unavailable, i18n::fill("文件不存在（{status}），链接可能已经失效", {{"status", status}}),
                             raw);
    case 418:
        return Failure::make(ErrorCode::Blocked, i18n::text("这个网站拒绝了你现在的网络（HTTP 418），换个网络或代理再试"), raw);
    case 429:
        return via_msg(ErrorCode::RateLimited);
    case 451:
        return via_msg(ErrorCode::Geo);
    default:
        break;
    }
    if (status >= 500 && status <= 599) return via_msg(ErrorCode::Network);
    return Failure::make(ErrorCode::Unknown, i18n::fill("对方网站返回 {status}", {{"status", status}}), raw);
}

// A usable status decides alone. Otherwise the message chain is tested for certificate trouble, an
// unsupported scheme and TLS peer errors, in that order, and the rest goes to classify_code.
// `given_link` serves only when the error carries no address.
Failure from_http(const http::Error& error, std::string_view given_link) {
    std::string link = !error.url.empty() ? error.url : std::string(given_link);
    // A Status error with no number, or one outside 0..65535, is judged by its text below.
    if (error.kind == http::Error::Kind::Status && error.status && *error.status >= 0 && *error.status <= 65535)
        return http_status(*error.status, link);
    // The message with its underlying causes, outermost first.
    std::string text = full_text(error);
    std::string lower_text = lower(text);
    // "certificate" is enough unless "handshake" is there too; that pair goes on to
    // TLS_PEER_NEEDLES and becomes Blocked, unless names_cert_problem matches first. d.message is
    // read unchecked, so cert_detail must supply one.
    if (detail::names_cert_problem(lower_text) || (contains(lower_text, "certificate") && !contains(lower_text, "handshake"))) {
        auto d = cert_detail();
        auto f = Failure::make(d.code, std::move(*d.message), text);
        f.brief = std::move(d.brief);
        f.reason = std::move(d.reason);
        return f;
    }
    // The client speaks http(s) only: an address of another scheme, given or redirected to,
    // is never reachable, however often it is tried.
    if (contains(lower_text, "unsupported protocol"))
        return by_code(ErrorCode::Unsupported, link, text);
    ErrorCode code;
    if (has(lower_text, std::span<const std::string_view>(TLS_PEER_NEEDLES))) {
        code = ErrorCode::Blocked;
    } else if (error.kind == http::Error::Kind::Timeout || error.kind == http::Error::Kind::Connect ||
               error.kind == http::Error::Kind::Send || error.kind == http::Error::Kind::Body ||
               error.kind == http::Error::Kind::Decode) {
        // For these kinds a text that classify_code can't place counts as Network; for the others
        // it stays Unknown, with its own cleaned line as the message.
        code = classify_code(text, link);
        if (code == ErrorCode::Unknown) code = ErrorCode::Network;
    } else {
        code = classify_code(text, link);
        if (code == ErrorCode::Unknown) return Failure::make(code, clean_line(text), text);
    }
    return from_msg(code, link, lower_text, text);
}

// errno values have their meaning only in these two categories; the same number elsewhere may be
// another error. nullopt also stands for an errno not listed, and from_error then falls back on
// other ways to classify.
std::optional<Failure> from_io(std::error_code code, std::string_view message) {
    if (code.category() != std::generic_category() && code.category() != std::system_category())
        return std::nullopt;
    std::string sentence;
    switch (code.value()) {
    case ENOSPC:
    case EDQUOT:
        sentence = i18n::text("保存位置的磁盘满了");
        break;
    case EPERM:
    case EACCES:
    case EROFS:
        sentence = i18n::text("没有权限写入保存位置");
        break;
    case ENAMETOOLONG:
        sentence = i18n::text("文件名太长，保存不了");
        break;
    default:
        return std::nullopt;
    }
    return Failure::make(ErrorCode::Disk, std::move(sentence), message);
}

std::optional<Failure> from_io(const std::system_error& error) { return from_io(error.code(), error.what()); }

// Unlike from_io, this also covers missing paths and clashes between file and folder, and keeps a
// read-only disk apart from missing rights, but it gives nullopt for ENAMETOOLONG.
std::optional<std::string> io_reason(std::error_code code) {
    if (code.category() != std::generic_category() && code.category() != std::system_category())
        return std::nullopt;
    switch (code.value()) {
    case ENOTDIR:
    case EEXIST: return i18n::text("路径上有一个文件，占了文件夹的位置");
    case EISDIR: return i18n::text("这里要的是文件，却是一个文件夹");
    case ENOENT: return i18n::text("这个位置不存在");
    case EACCES:
    case EPERM: return i18n::text("没有权限");
    case EROFS: return i18n::text("磁盘是只读的");
    case ENOSPC:
    case EDQUOT: return i18n::text("磁盘满了");
    default: return std::nullopt;
    }
}

// Order matters: a Failure already in the chain is returned as it is, so an earlier judgement
// isn't replaced; next comes a missing tool, then an http or system error in the chain, and last
// the whole text is classified.
Failure from_error(std::exception_ptr error, std::string_view link) {
    if (auto f = failure_in(error)) return *f;
    if (auto missing = find<tools::Missing>(error)) {
        const auto& name = missing->name;
        std::string message = (name == "yt-dlp" || name == "ffmpeg" || name == "ffprobe" || name == "aria2c" ||
                               name == "deno")
                                  ? i18n::fill("下载组件出了问题（没有找到 {name}）", {{"name", name}})
                                  : i18n::text("下载组件出了问题");
        auto f = Failure::make(ErrorCode::Tool, std::move(message), full_text(error));
        if (auto site = site_name(link)) f.site = std::string(*site);
        return f;
    }
    std::optional<Failure> found;
    // An http::Error always yields a Failure, a system_error only when from_io knows its errno.
    // Whatever is thrown during the walk is dropped, and the text is classified unless `found` was
    // already set.
    try {
        walk(error, [&](const std::exception& e) {
            if (auto* http = dynamic_cast<const http::Error*>(&e)) {
                found = from_http(*http, link);
                return true;
            }
            if (auto* io = dynamic_cast<const std::system_error*>(&e)) {
                if ((found = from_io(*io))) return true;
            }
            return false;
        });
    } catch (...) {
    }
    if (found) return *found;
    return classify(full_text(error), link);
}

namespace {

// nullopt leaves the code read from the text standing. The first group gives way to a Blocked from
// the text: with status 6, Blocked stays Blocked, while Geo becomes Network.
std::optional<ErrorCode> aria2_expected(std::int32_t status, ErrorCode classified) {
    switch (status) {
    case 2: case 5: case 6: case 7: case 8: case 19: case 22: case 23: case 29: case 32:
        return classified == ErrorCode::Blocked ? ErrorCode::Blocked : ErrorCode::Network;
    case 3: case 4:
        return ErrorCode::Unavailable;
    case 9: case 13: case 14: case 15: case 16: case 17: case 18:
        return ErrorCode::Disk;
    case 24:
        return ErrorCode::NeedLogin;
    case 28:
        return ErrorCode::Tool;
    default:
        return std::nullopt;
    }
}

}  // namespace

// An HTTP status in the output outranks everything; after it the exit status outranks the reading
// of the text, which decides when the exit status is absent or has no entry in aria2_expected.
Failure classify_aria2(std::optional<std::int32_t> exit_status, std::string_view output, std::string_view link) {
    std::string lower_text = lower(output);
    if (auto status = http_status_in(lower_text)) {
        auto f = http_status(*status, link);
        f.raw = tail(output);
        return f;
    }
    auto d = classify_detail(strip_ansi(output), link);
    ErrorCode code = d.code;
    // Turns false when the exit status overrules the text. The message, brief and reason in `d`
    // then describe another cause and must not be used.
    bool kept = true;
    if (exit_status) {
        if (auto expected = aria2_expected(*exit_status, d.code); expected && *expected != d.code) {
            code = *expected;
            kept = false;
        }
    }
    std::string message;
    std::optional<std::string> brief;
    // Tested before d.message, so each Unavailable that gets this far has this sentence. No HTTP
    // status was found in the output, so the 404 is fixed.
    if (code == ErrorCode::Unavailable) {
        message = i18n::fill("文件不存在（{status}），链接可能已经失效", {{"status", 404}});
    } else if (code == ErrorCode::Unknown) {
        // aria2_expected never gives Unknown, so neither source knew the cause. Exit status 1
        // shows as 1, an absent one as -1.
        message = i18n::fill("aria2 下载失败（错误码 {code}）", {{"code", exit_status.value_or(-1)}});
    } else if (kept && d.message) {
        message = std::move(*d.message);
        brief = std::move(d.brief);
    } else {
        auto m = msg(code, link, lower_text);
        message = std::move(m.message);
        brief = std::move(m.brief);
    }
    Failure f;
    f.code = code;
    f.message = std::move(message);
    f.brief = std::move(brief);
    if (kept) f.reason = std::move(d.reason);
    f.raw = tail(output);
    // Keeps `raw` from being empty when there is no output to show: exit status 28 leaves "aria2c
    // exit 28".
    if (f.raw.empty()) f.raw = "aria2c exit " + std::to_string(exit_status.value_or(-1));
    return f;
}

// Works like classify_aria2 but has no exit status to overrule the text, so past the HTTP check
// the code and reason of `d` are always kept.
Failure classify_ffmpeg(std::string_view output, std::string_view link) {
    std::string lower_text = lower(output);
    if (auto status = http_status_in(lower_text)) {
        auto f = http_status(*status, link);
        f.raw = tail(output);
        return f;
    }
    auto d = classify_detail(strip_ansi(output), link);
    std::string message;
    std::optional<std::string> brief;
    if (d.message) {
        message = std::move(*d.message);
        brief = std::move(d.brief);
    } else if (d.code == ErrorCode::Unknown) {
        // Taken from `output` rather than lower_text, so the line keeps its own capitals.
        message = i18n::fill("生成文件失败：{error}", {{"error", last_line_orig(output)}});
    } else {
        auto m = msg(d.code, link, lower_text);
        message = std::move(m.message);
        brief = std::move(m.brief);
    }
    auto f = Failure::make(d.code, std::move(message), output);
    f.brief = std::move(brief);
    f.reason = std::move(d.reason);
    return f;
}

}  // namespace errors
