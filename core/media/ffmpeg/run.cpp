/*
 * Interprets what ffmpeg writes while it runs and when it fails. Progress lines become seconds,
 * and the error text is read in two ways: once for a message to show the user, once to tell
 * whether the encoder can be blamed. Both readings search a lower-cased copy for known phrases, so
 * letter case does not matter. RunFail carries the raw text that the second reading depends on.
 */
#include "core/media/ffmpeg/run.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"

namespace ffmpeg {

namespace {

}  // namespace

// The base is built before the members, so it reads `message` while it is still whole; only then
// is the text moved into msg.
RunFail::RunFail(std::string message, std::string raw_text)
    : errors::Error(message), msg(std::move(message)), raw(std::move(raw_text)) {}

std::optional<double> parse_progress_time(std::string_view line) noexcept {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = line.substr(0, eq);
    if (key != "out_time_us" && key != "out_time_ms") return std::nullopt;
    auto value = text::trim_ascii(line.substr(eq + 1));
    if (value.empty()) return std::nullopt;
    double number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // A value that is not wholly a number, such as "N/A", gives none; "out_time_us=2500000" gives
    // 2.5.
    if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return number / 1'000'000.0;
}

// Known causes are looked for in the whole text, in this order, so a full disk wins over other
// complaints. Otherwise the last line is shown.
std::string humanize(std::string_view text) {
    const auto low = ::text::ascii_lower(text);
    if (low.find("no space left") != std::string::npos) return i18n::text("磁盘空间不够了");
    if (low.find("permission denied") != std::string::npos || low.find("read-only") != std::string::npos)
        return i18n::text("没有权限写入保存位置");
    if (low.find("unknown encoder") != std::string::npos) return i18n::text("当前的 ffmpeg 不包含这个编码器");
    if (text.empty()) return i18n::text("处理失败");
    // A final line feed ends the last line rather than starting an empty one.
    auto body = text;
    if (body.ends_with('\n')) body.remove_suffix(1);
    auto nl = body.rfind('\n');
    auto last = nl == std::string_view::npos ? body : body.substr(nl + 1);
    // The carriage return goes only as part of a closing line break: "a\r\nb\r\n" gives "b".
    if (text.ends_with('\n') && last.ends_with('\r')) last.remove_suffix(1);
    return std::string(last);
}

// Rethrowing is how the type is found out, so `error` must hold an exception. Anything but a
// RunFail with some text answers false.
bool not_encoder_fault(std::exception_ptr error) noexcept {
    std::optional<std::string> raw;
    try {
        std::rethrow_exception(error);
    } catch (const RunFail& fail) {
        raw = fail.raw;
    } catch (...) {
    }
    if (!raw || raw->empty()) return false;
    const auto low = text::ascii_lower(*raw);
    for (std::string_view needle :
         {"no space left", "permission denied", "read-only", "no such file", "invalid data found", "end of file"})
        if (low.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace ffmpeg
