/*
 * Turns a caught exception into a sentence for the user by testing its dynamic type from top to
 * bottom, where the first match wins. `text` wraps `sentence` and falls back to the exception's
 * own words when that returns none.
 */
#include "core/queue/plain.hpp"

#include <filesystem>
#include <system_error>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/net/http.hpp"
#include "core/net/net.hpp"
#include "core/store/library.hpp"
#include "core/tools/failures.hpp"

namespace plain {

namespace {

std::string general() { return i18n::text("出了点意外，这次没有完成"); }

std::string io_sentence(const std::system_error& error) {
    const auto reason = errors::io_reason(error.code());
    if (!reason) return general();
    // `filesystem_error` derives from `system_error` and adds paths. Only the first is named, so a
    // failed copy from a to b mentions a alone.
    const auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&error);
    if (file && !file->path1().empty())
        return i18n::fill("用不了 {path}：{reason}", {{"path", file->path1().string()}, {"reason", *reason}});
    return i18n::fill("这次没有完成：{reason}", {{"reason", *reason}});
}

}  // namespace

std::optional<std::string> sentence(const std::exception& error) {
    if (const auto* http = dynamic_cast<const http::Error*>(&error)) return http::plain_text(*http);
    if (auto reason = library::database_reason(error)) return reason;
    if (dynamic_cast<const json::SyntaxError*>(&error) || dynamic_cast<const json::DataError*>(&error))
        return i18n::text("有一份数据读不懂，这次没有完成");
    if (dynamic_cast<const net::UrlError*>(&error)) return i18n::text("链接不完整");
    if (const auto* io = dynamic_cast<const std::system_error*>(&error)) return io_sentence(*io);
    // None differs from the general sentence below: it makes `text` return `what()` unchanged and
    // log nothing.
    if (dynamic_cast<const errors::Error*>(&error)) return std::nullopt;
    // The standard library's own (an allocation, a range, a parser of a library).
    return general();
}

std::string text(const std::exception& error) noexcept {
    try {
        auto shown = sentence(error);
        if (!shown) return error.what();
        SPDLOG_WARN("{}（原文：{}）", *shown, errors::full_text(error));
        return *shown;
    } catch (...) {
        // Catches whatever translating, formatting or logging throws, since an exception leaving a
        // `noexcept` function would terminate the process.
        return general();
    }
}

}  // namespace plain
