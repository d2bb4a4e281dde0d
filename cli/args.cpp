/*
 * Picks options, a link and request headers out of the argument list by plain scanning, without a
 * table of known options. A missing option gives false or an empty optional, while a bad link or
 * header throws Usage with translated text.
 */
#include <algorithm>

#include "cli/cli.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/sites/detect.hpp"

namespace klipso {

bool has(Args args, std::string_view option) noexcept {
    return std::ranges::any_of(args, [&](const std::string& a) { return a == option; });
}

std::optional<std::string> arg_val(Args args, std::string_view option) {
    // The first occurrence wins, and the word after it is returned even if that word looks like an
    // option itself.
    auto it = std::ranges::find(args, option);
    if (it == args.end() || it + 1 == args.end()) return std::nullopt;
    return *(it + 1);
}

std::string url_arg(Args args, std::string_view usage) {
    if (args.size() < 2 || (args[1].size() >= 2 && args[1].starts_with("--"))) throw Usage(i18n::dynamic(usage));
    if (!detect::detect(args[1]))
        throw Usage(i18n::fill("「{url}」不像一个完整的链接（要以 http:// 或 https:// 开头）", {{"url", args[1]}}) + "\n" +
                    i18n::dynamic(usage));
    return args[1];
}

std::map<std::string, std::string> headers(Args args) {
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--header") continue;
        if (i + 1 == args.size()) throw Usage(i18n::text("--header 后面要写「名字: 值」"));
        const std::string& pair = args[i + 1];
        auto colon = pair.find(':');
        if (colon == std::string::npos) throw Usage(i18n::text("--header 的格式是「名字: 值」"));
        out[std::string(text::trim(std::string_view(pair).substr(0, colon)))] =
            std::string(text::trim(std::string_view(pair).substr(colon + 1)));
    }
    return out;
}

}  // namespace klipso
