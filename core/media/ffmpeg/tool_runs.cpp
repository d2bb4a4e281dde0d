#include "core/media/ffmpeg/tool_runs.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <unistd.h>

namespace ffmpeg::detail {

namespace fs = std::filesystem;

tools::Command command(const tools::Toolbox& toolbox, tools::Tool tool, std::vector<std::string> args) {
    auto cmd = toolbox.command(tool);
    for (auto& a : args) cmd.args.push_back(std::move(a));
    return cmd;
}

tools::Ran run_full(tools::Command command, std::stop_token stop, std::optional<std::chrono::seconds> limit) {
    return tools::run_full(std::move(command), limit ? std::chrono::milliseconds(*limit) : std::chrono::milliseconds::max(),
                           stop);
}

std::string run_ok(tools::Command command, std::stop_token stop, std::optional<std::chrono::seconds> limit) {
    auto ran = run_full(std::move(command), stop, limit);
    if (ran.ok) return std::move(ran.out);
    auto all = lines(ran.err);
    std::string message;
    for (std::size_t i = all.size() > 4 ? all.size() - 4 : 0; i < all.size(); ++i) {
        if (!message.empty()) message += '\n';
        message += all[i];
    }
    throw errors::Error(message);
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

fs::path work_dir(const tools::Toolbox& toolbox) {
    fs::path dir = toolbox.data_dir ? *toolbox.data_dir / "work" : fs::temp_directory_path();
    fs::create_directories(dir);
    return dir;
}

TempFile::~TempFile() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
}

TempFile TempFile::make(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
    std::string tmpl = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw std::system_error(errno, std::generic_category(), tmpl);
    ::close(fd);
    return TempFile(tmpl);
}

fs::path make_dir(const fs::path& dir, std::string_view prefix) {
    std::string tmpl = (dir / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), tmpl);
    return tmpl;
}

}  // namespace ffmpeg::detail
