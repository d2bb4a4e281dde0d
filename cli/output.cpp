/*
 * Turns results, failures and exceptions into what the commands print: answers and JSON go to
 * stdout, failures and notices to stderr. A failure has two forms, readable lines from fail_text
 * and an object from fail_json, which goes through with_head so that good and bad answers share
 * the same leading keys. Exceptions become one line through chain_text, which hands system errors
 * to io_text for wording from the catalogue.
 */
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "cli/cli.hpp"
#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/tools/failures.hpp"

namespace klipso {

namespace {

void write(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
}

}  // namespace

void out_line(std::string_view text) { write(stdout, text); }

void err_line(std::string_view text) {
    write(stderr, text);
    // The process ends through std::_Exit after flushing stdout alone, so text still buffered for
    // stderr would be lost.
    std::fflush(stderr);
}

// The text already ends with a line break, which is why print_fail writes it directly and not
// through write, which would add another.
std::string fail_text(const errors::Failure& failure) {
    std::string out = i18n::fill("失败（{code}）：{message}", {{"code", errors::code_str(failure.code)},
                                                             {"message", failure.message}}) + "\n";
    // The tool's own message is shown only when it adds something to the translated one.
    if (!failure.raw.empty() && failure.raw != failure.message) out += i18n::text("原始报错：") + "\n" + failure.raw + "\n";
    out += i18n::fill("下一步：{next}", {{"next", errors::cli_hint(failure.code)}}) + "\n";
    return out;
}

void print_fail(const errors::Failure& failure) {
    auto text = fail_text(failure);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void print_json(const json::Value& value) { out_line(json::dump(value)); }

// The keys of the body are copied after the head, so a body key named ok, url or ms replaces the
// head's value. A body that is not an object adds nothing.
json::Value with_head(bool ok, std::string_view url, std::uint64_t ms, const json::Value& body) {
    json::Value out = json::Value::object();
    out["ok"] = ok;
    out["url"] = std::string(url);
    out["ms"] = ms;
    if (body.is_object())
        for (const auto& [key, value] : body.items()) out[key] = value;
    return out;
}

json::Value fail_json(std::string_view url, std::uint64_t ms, const errors::Failure& failure) {
    json::Value body = json::Value::object();
    body["code"] = std::string(errors::code_str(failure.code));
    body["fail"] = errors::to_json(failure);
    return with_head(false, url, ms, body);
}

std::string mb(std::optional<std::uint64_t> bytes) {
    if (!bytes) return i18n::text("大小未知");
    // Decimal megabytes, not units of 1,048,576 bytes: 2,500,000 bytes count as 2.5.
    return i18n::decimal(1, static_cast<double>(*bytes) / 1'000'000.0) + " MB";
}

std::string secs(std::optional<double> seconds) {
    if (!seconds) return "?";
    auto text = util::clock(*seconds);
    return text.empty() ? "?" : text;
}

std::string io_text(const std::system_error& error) {
    std::string reason = errors::io_reason(error.code()).value_or(error.code().message());
    // Only a filesystem_error carries a path; other system errors give the bare reason.
    const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error);
    if (!fs_error || fs_error->path1().empty()) return reason;
    return i18n::fill("用不了 {path}：{reason}", {{"path", fs_error->path1().string()}, {"reason", reason}});
}

std::string chain_text(std::exception_ptr error) {
    // The system's own words for a file error ("filesystem error: cannot create directories")
    // give way to the catalogue's, so that an answer stays in one language.
    std::string text;
    // Each visited exception adds its text, parted by ": ". If the walk itself throws, the text
    // gathered so far is still returned.
    try {
        errors::walk(error, [&](const std::exception& e) {
            if (!text.empty()) text += ": ";
            if (const auto* io = dynamic_cast<const std::system_error*>(&e)) text += io_text(*io);
            else text += e.what();
            return false;
        });
    } catch (...) {
    }
    return text;
}

}  // namespace klipso
