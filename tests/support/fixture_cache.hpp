// Generated fixtures shared by the test processes of one build. ctest starts every test in a
// process of its own, so a fixture made "once per run" inside the process is made again for
// every test; this keeps it in the build tree instead and hands each process its own copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

namespace testing_support {

namespace detail {

// The test program's name and build: its modification time and size. A changed recipe means a
// rebuilt program, so fixtures kept under this name are never older than their recipe. The name
// keeps apart the test programs of one build folder, which share the cache.
inline std::string program_stamp() {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return self.filename().string() + "-" + std::to_string(static_cast<std::uint64_t>(std::filesystem::last_write_time(self).time_since_epoch().count())) + "-" +
           std::to_string(std::filesystem::file_size(self));
}

}  // namespace detail

// The folder `make` fills for `name` in this build of the test program: made by the first
// process that asks, in a staging folder renamed into place when complete, so a process that
// is killed or fails leaves nothing that a later one would take for finished. Treat it as
// read-only; `copy_fixture` gives a private copy.
inline std::filesystem::path shared_fixture(const std::string& name,
                                            const std::function<void(const std::filesystem::path&)>& make) {
    namespace fs = std::filesystem;
    const auto base = fs::read_symlink("/proc/self/exe").parent_path() / "fixture-cache" / name;
    const auto dir = base / detail::program_stamp();
    if (fs::is_directory(dir)) return dir;
    fs::create_directories(base);
    const auto staging = base / (".tmp-" + std::to_string(::getpid()) + "-" + dir.filename().string());
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::create_directories(staging);
    try {
        make(staging);
    } catch (...) {
        fs::remove_all(staging, ec);
        throw;
    }
    // Another process may have finished first: its folder stays and this one goes.
    fs::rename(staging, dir, ec);
    if (ec) fs::remove_all(staging, ec);
    if (!fs::is_directory(dir)) throw std::runtime_error("cannot keep the fixture " + name);
    // Fixtures of this program's earlier builds are of no further use; another program's may be
    // in use this very moment.
    const auto ours = fs::read_symlink("/proc/self/exe").filename().string() + "-";
    for (const auto& e : fs::directory_iterator(base, ec))
        if (e.path() != dir && e.path().filename().string().starts_with(ours)) fs::remove_all(e.path(), ec);
    return dir;
}

// Copies a shared fixture's files into `to`, which the caller may change at will.
inline void copy_fixture(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to);
    std::filesystem::copy(from, to,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

}  // namespace testing_support
