#include <algorithm>

#include "cli/cli.hpp"
#include "core/base/i18n.hpp"

namespace klipso {

json::Value call_in_process(const queue::Core&, std::string_view, std::string_view tool, const json::Value&) {
    throw errors::Error(i18n::fill("「{cmd}」在这个版本里还不能用", {{"cmd", tool}}));
}

json::Value error_json(std::exception_ptr error) {
    auto text = errors::messages(error);
    std::string message = text.empty() ? std::string() : text.front();
    std::string code = "FAILED";
    if (auto cut = message.find(": "); cut != std::string::npos && cut > 0) {
        auto head = message.substr(0, cut);
        if (std::ranges::all_of(head, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; })) {
            code = head;
            message = message.substr(cut + 2);
        }
    }
    json::Value out = json::Value::object();
    out["error"] = code;
    out["message"] = message;
    if (auto failure = errors::failure_in(error)) {
        auto keys = errors::to_json(*failure);
        for (const auto& [key, value] : keys.items()) out[key] = value;
    }
    return out;
}

}  // namespace klipso
