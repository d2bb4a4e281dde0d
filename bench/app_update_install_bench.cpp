// The desktop's install at quit of a waiting 150 MB signed application-folder package (the
// signature checked, the archive unpacked beside the folder, the two swapped, the old one
// deleted) against the same by hand on the same file: `minisign -V`, `tar -xzf`, `mv` and the
// old folder's `rm -rf`. Keys and signature are made for the run with minisign.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_setup.hpp"
#include "bench/bench_support.hpp"
#include "core/base/digest.hpp"
#include "core/base/json.hpp"
#include "desktop/app_update/app_update.hpp"

namespace {

namespace fs = std::filesystem;
namespace au = klipso_desktop::app_update;

constexpr std::size_t PAYLOAD_MB = 150;
constexpr std::size_t PAYLOAD_FILES = 6;
const std::string VERSION = "0.6.0";

void need(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An application folder whose program prints `says`.
void make_bundle(const fs::path& bundle, const std::string& says) {
    fs::create_directories(bundle);
    std::ofstream(bundle / "klipso_desktop") << "#!/bin/sh\necho " << says << "\n";
    fs::permissions(bundle / "klipso_desktop", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// The package: the program and programs beside it of random bytes (they do not compress, so the
// package is about as large as its content).
void make_package(const fs::path& staging, const fs::path& package) {
    const auto bundle = staging / "Klipso.app";
    make_bundle(bundle, "new");
    const auto each = std::to_string(PAYLOAD_MB / PAYLOAD_FILES * 1024 * 1024);
    for (std::size_t i = 0; i < PAYLOAD_FILES; ++i)
        need(bench::run_quiet({"sh", "-c", "head -c \"$1\" /dev/urandom > \"$2\"", "sh", each,
                               (bundle / ("tool" + std::to_string(i))).string()}) == 0,
             "making the package's content");
    need(bench::run_quiet({"tar", "-czf", package.string(), "-C", staging.string(), "Klipso.app"}) == 0, "tar -czf");
}

class Setup {
public:
    fs::path dir = bench::fresh_folder();
    fs::path pub = dir / "release.pub", sec = dir / "release.key";
    fs::path package = dir / "feed" / au::file_name("app", VERSION);
    fs::path sig = fs::path(package.string() + ".minisig");
    fs::path apps = dir / "apps", bundle = apps / "Klipso.app";
    config::Paths paths = config::Paths::portable(dir / "data");
    std::shared_ptr<au::AppUpdate> update;

    Setup() {
        need(bench::run_quiet({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()}) == 0, "minisign -G");
        fs::create_directories(package.parent_path());
        make_package(dir / "staging", package);
        fs::remove_all(dir / "staging");
        need(bench::run_quiet({"minisign", "-S", "-s", sec.string(), "-m", package.string(), "-x", sig.string(), "-t",
                               "klipso"}) == 0,
             "minisign -S");
        make_bundle(bundle, "old");
        fs::create_directories(paths.root);
        au::Config c;
        c.version = "0.5.0";
        c.public_key = digest::base64(read_text(pub));
        c.kind = "app";
        c.exe = bundle / "klipso_desktop";
        c.schedule = false;
        c.emit = [](const json::Value&) {};
        c.core = [] { return std::optional<queue::Core>(); };
        c.exit_app = [] {};
        update = au::init(paths, std::move(c));
    }
    ~Setup() {
        au::set_current(nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The package waiting in the update folder as a finished download leaves it.
    void make_waiting() const {
        const auto file = au::file_name("app", VERSION);
        fs::create_directories(update->folder());
        fs::copy_file(package, update->folder() / file, fs::copy_options::overwrite_existing);
        json::Value record = json::Value::object();
        record["version"] = VERSION;
        record["platforms"]["linux-x86_64-app"] = {{"url", "http://127.0.0.1:9/" + file},
                                                   {"signature", digest::base64(read_text(sig))}};
        update->save(update->change([&](au::Inner& in) {
            in.saved.ready = au::Ready{VERSION, file, record};
            in.latest = VERSION;
            in.state = "ready";
        }));
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::fprintf(stderr, "making and signing a %zu MB package ...\n", PAYLOAD_MB);
    Setup s;
    const double bytes = static_cast<double>(fs::file_size(s.package));
    auto ours = [&] {
        s.make_waiting();
        // An install at quit leaves the object busy, the process ending next; here it goes on.
        s.update->clear_busy();
        const double took = bench::seconds([] { au::on_exit(false); });
        // Installed: the waiting package is gone and nothing but the folder lies beside it.
        need(!s.update->ready_path(), "the install at quit (the package still waits)");
        need(fs::is_regular_file(s.bundle / "klipso_desktop"), "the install at quit (no program in the folder)");
        std::error_code ec;
        need(fs::file_size(s.bundle / ("tool" + std::to_string(PAYLOAD_FILES - 1)), ec) == PAYLOAD_MB / PAYLOAD_FILES << 20,
             "the install at quit (the content is not whole)");
        for (const auto& entry : fs::directory_iterator(s.apps))
            if (entry.path() != s.bundle) {
                std::fprintf(stderr, "left beside the folder: %s\n", entry.path().c_str());
                std::exit(1);
            }
        return took;
    };
    const std::string by_hand =
        "set -e; minisign -V -q -p \"$1\" -m \"$2\" -x \"$3\"; fresh=$(mktemp -d \"$4/.fresh-XXXXXX\"); "
        "tar -xzf \"$2\" -C \"$fresh\"; mv \"$5\" \"$fresh/old.app\"; mv \"$fresh/Klipso.app\" \"$5\"; rm -rf \"$fresh\"";
    auto theirs = [&] {
        int status = -1;
        const double took = bench::seconds([&] {
            status = bench::run_quiet({"sh", "-c", by_hand, "sh", s.pub.string(), s.package.string(), s.sig.string(),
                                       s.apps.string(), s.bundle.string()});
        });
        return status == 0 ? took : -1.0;
    };
    bench::main(argc, argv,
                {{.name = "install at quit of a signed 150 MB application package",
                  .ours = "klipso install at quit",
                  .theirs = "minisign -V, tar -xzf, mv",
                  .run_ours = ours,
                  .run_theirs = theirs,
                  .goal = "<= 1.5x",
                  .bytes = bytes}});
    return 0;
}
