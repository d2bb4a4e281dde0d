// The pieces the tools' arms share.
#include "core/ai/agent/inner.hpp"

#include <charconv>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/queue/queue.hpp"
#include "core/tools/args.hpp"

namespace agent::detail {

// The code may hold only capital letters and underscores, because split_error accepts nothing
// else. With a digit in it, the caller would see FAILED and the whole text as message.
void coded(std::string_view code, std::string message) { throw errors::Error(std::string(code) + ": " + message); }

// Having no code prefix, this error is reported under FAILED.
void missing(std::string_view name) { throw errors::Error(i18n::fill("需要 {name}", {{"name", name}})); }

json::Value prop(std::string_view type, std::string_view description) {
    json::Value p = json::Value::object();
    p["type"] = type;
    p["description"] = description;
    return p;
}

json::Value string_array() {
    json::Value p = json::Value::object();
    p["type"] = "array";
    p["items"] = {{"type", "string"}};
    return p;
}

std::optional<double> decimal(std::string_view text) {
    text = text::trim(text);
    // from_chars reads a minus sign but no plus, so the plus is removed by hand. A second sign
    // must be refused here, or "+-5" would pass as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number has to fill the whole text: "30m" stops at the m and gives none, as do empty text
    // and values out of range.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> int64_of(const json::Value* value) noexcept {
    if (!value) return std::nullopt;
    // Unsigned values go first because is_number_integer holds for them too, and reading
    // 9223372036854775808 as signed would wrap to a negative number.
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

std::string path_text(const std::filesystem::path& path) {
    const auto& raw = path.native();
    if (!text::is_utf8(raw))
        throw errors::Error(
            i18n::fill("结果文件的路径里有不是 UTF-8 的字节，没法写进回答：{path}", {{"path", text::lossy_utf8(raw)}}));
    return raw;
}

std::string result_text(const std::filesystem::path& made) {
    if (!text::is_utf8(made.native())) {
        // Nothing unfiled stays behind a call that fails.
        std::error_code ec;
        // The error_code form keeps a failed removal from hiding the real error, which path_text
        // throws below.
        std::filesystem::remove(made, ec);
    }
    return path_text(made);
}

void check_ffmpeg_args(const std::vector<std::string>& extra) {
    try {
        args::check_ffmpeg(extra);
    } catch (const errors::Coded& refused) {
        // Rewritten into the "CODE: message" text, so the refusal follows the same convention as
        // the tools' other coded errors.
        coded(refused.code(), refused.message());
    }
}

json::Value wait_task(const queue::Core& core, std::string kind, std::string title, std::optional<std::int64_t> item,
                      tasks::Tasks::Body body, std::stop_token stop) {
    auto& registry = core.tasks();
    // The id is reserved before the task runs, because run_task_as returns only at the end and the
    // stop callback needs to know which task to cancel.
    const auto id = registry.next_id();
    // If stop was already requested, the callback runs right here, before the task is started. Its
    // destructor waits for a callback still running on another thread, so a cancel cannot outlive
    // this call.
    std::stop_callback abandon(stop, [&registry, id] { registry.cancel_task(id); });
    return registry.run_task_as(id, std::move(kind), std::move(title), item, std::move(body));
}

}  // namespace agent::detail
