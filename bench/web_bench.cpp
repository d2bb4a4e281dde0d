// A site import's copy across file systems and its size count: `web::copy_dir` of 2,000 files
// (256 MiB) from /dev/shm to a folder on disk against `cp -r` of the same tree followed by
// `sync -f` on the target (both sides pay for the copy reaching the disk), and `web::dir_size`
// of it against `du -sb`.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench/bench_support.hpp"
#include "core/sites/web.hpp"

namespace fs = std::filesystem;

namespace {

fs::path make_temp(const fs::path& under) {
    std::string tmpl = (under / "klipso-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// 2,000 files of 128 KiB in 40 folders: 256 MiB, shaped like a recorded site.
void fill(const fs::path& root) {
    std::string chunk(128 * 1024, 'x');
    for (int f = 0; f < 2000; ++f) {
        auto dir = root / ("r" + std::to_string(f % 40));
        fs::create_directories(dir);
        chunk[0] = static_cast<char>('a' + f % 26);
        std::ofstream(dir / (std::to_string(f) + ".bin"), std::ios::binary) << chunk;
    }
}

void sh(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

int main(int argc, char** argv) {
    const auto source = make_temp("/dev/shm") / "session";
    const auto disk = make_temp(fs::temp_directory_path());
    fill(source);
    const auto target = disk / "copy";
    auto copy_round = [&](auto&& copy) {
        fs::remove_all(target);
        sh("sync");
        double t = bench::seconds(copy);
        return t;
    };
    int rc = bench::main(
        argc, argv,
        {{.name = "site copy, 2,000 files, 256 MiB, /dev/shm to disk",
          .ours = "web::copy_dir",
          .theirs = "cp -r + sync -f",
          .run_ours = [&] { return copy_round([&] { web::copy_dir(source, target); }); },
          .run_theirs =
              [&] {
                  return copy_round([&] {
                      sh("cp -r '" + source.string() + "' '" + target.string() + "' && sync -f '" + target.string() + "'");
                  });
              },
          .goal = "<= 1.2x",
          .bytes = 256.0 * 1024 * 1024},
         {.name = "size of that tree",
          .ours = "web::dir_size",
          .theirs = "du -sb",
          .run_ours = [&] { return bench::seconds([&] { bench::keep(web::dir_size(source)); }); },
          .run_theirs = [&] { return bench::seconds([&] { sh("du -sb '" + source.string() + "' > /dev/null"); }); },
          .goal = "<= 1.2x"}});
    fs::remove_all(source.parent_path());
    fs::remove_all(disk);
    return rc;
}
