// Running ffprobe and ffmpeg's filter listing.
#include <atomic>
#include <map>
#include <thread>

#include "core/base/json.hpp"
#include "core/media/ffmpeg/probe.hpp"
#include "core/media/mp4.hpp"
#include "core/media/ffmpeg/commands.hpp"
#include "core/media/ffmpeg/run.hpp"
#include "core/base/i18n.hpp"

namespace ffmpeg {

namespace {
// ffprobe runs at once for one call of probe_each.
constexpr std::size_t MAX_PARALLEL_PROBES = 4;

// A regular file of no bytes holds no media: it is answered as ffprobe's failure would be,
// without the tool's start-up (most of a probe's cost), which a folder of such files (a sync or
// copy cut short) paid once each.
bool empty_file(const std::filesystem::path& path) noexcept {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0 && !ec;
}
}  // namespace

Probe probe(const tools::Toolbox& toolbox, const std::filesystem::path& path, std::stop_token stop) {
    auto cmd = detail::command(toolbox, tools::Tool::Ffprobe,
                               {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", file_arg(path)});
    std::string out;
    auto message = i18n::text("读取文件信息失败");
    try {
        if (empty_file(path)) throw errors::Error(i18n::text("这个文件是空的"));
        out = tools::run_ok(std::move(cmd), stop, std::chrono::seconds(PROBE_LIMIT_SECS));
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        std::throw_with_nested(errors::Context(message));
    }
    return parse_probe(json::parse(out), path);
}

Probe probe_fast(const tools::Toolbox& toolbox, const std::filesystem::path& path, std::stop_token stop) {
    if (auto exact = mp4::exact_info(path)) return std::move(*exact);
    return probe(toolbox, path, stop);
}

std::vector<Probed> probe_each(const tools::Toolbox& toolbox, const std::vector<std::filesystem::path>& paths,
                               std::stop_token stop) {
    // One answer per distinct path; the files the MP4 reader cannot answer go to ffprobe,
    // whose start-up is the cost, several at a time.
    std::map<std::filesystem::path, Probed> answers;
    std::vector<std::pair<const std::filesystem::path*, Probed*>> slow;
    for (const auto& path : paths) {
        auto [it, fresh] = answers.try_emplace(path);
        if (!fresh) continue;
        if (auto exact = mp4::exact_info(path)) it->second.probe = std::move(*exact);
        else slow.emplace_back(&it->first, &it->second);
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < slow.size();) {
            try {
                slow[i].second->probe = probe(toolbox, *slow[i].first, stop);
            } catch (...) {
                slow[i].second->error = std::current_exception();
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        const std::size_t side = std::min<std::size_t>(slow.size(), MAX_PARALLEL_PROBES);
        for (std::size_t i = 1; i < side; ++i) helpers.emplace_back(work);
        work();
    }
    std::vector<Probed> out;
    out.reserve(paths.size());
    for (const auto& path : paths) out.push_back(answers.at(path));
    return out;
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
