// Running ffprobe and ffmpeg's filter listing.
#include "core/media/ffmpeg/probe.hpp"
#include "core/media/ffmpeg/tool_runs.hpp"
#include "core/media/ffmpeg/run.hpp"
#include "core/base/i18n.hpp"

namespace ffmpeg {

Probe probe(const tools::Toolbox& toolbox, const std::filesystem::path& path, std::stop_token stop) {
    auto cmd = detail::command(toolbox, tools::Tool::Ffprobe,
                               {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", file_arg(path)});
    std::string out;
    auto message = i18n::text("读取文件信息失败");
    try {
        out = tools::run_ok(std::move(cmd), stop, std::chrono::seconds(PROBE_LIMIT_SECS));
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        std::throw_with_nested(errors::Context(message));
    }
    return parse_probe(json::parse(out), path);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> display_size(const tools::Toolbox& toolbox,
                                                                    const std::filesystem::path& path,
                                                                    std::stop_token stop) {
    try {
        auto cmd = detail::command(toolbox, tools::Tool::Ffprobe,
                                   {"-v", "error", "-select_streams", "v:0", "-print_format", "json", "-show_streams",
                                    file_arg(path)});
        auto reply = json::parse(tools::run_ok(std::move(cmd), stop, std::chrono::seconds(PROBE_LIMIT_SECS)));
        auto it = reply.find("streams");
        if (it == reply.end() || !it->is_array() || it->empty()) return std::nullopt;
        return display_size_of(it->front());
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        return std::nullopt;
    }
}

bool has_filter(const tools::Toolbox& toolbox, std::string_view name, std::stop_token stop) {
    try {
        auto cmd = detail::command(toolbox, tools::Tool::Ffmpeg, {"-hide_banner", "-filters"});
        auto ran = tools::run_full(std::move(cmd), std::chrono::seconds(PROBE_LIMIT_SECS), stop);
        return filter_listed(ran.out, name);
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        return false;
    }
}

}  // namespace ffmpeg
