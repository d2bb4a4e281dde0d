// libFuzzer targets for the remuxer (not part of the tests). scripts/fuzz_remux builds one
// target per program, chosen with -DTARGET_TS, -DTARGET_FMP4, -DTARGET_MP4 or -DTARGET_REMUX
// (the whole remux of one input into an MP4). Built with -DKLIPSO_FUZZ_REPLAY instead, the
// program runs every target on each file named on its command line, without libFuzzer.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include <sys/mman.h>
#include <unistd.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/media/mp4.hpp"
#include "core/media/remux.hpp"
#include "core/tools/failures.hpp"

// The readers only translate their error texts; the catalogue is not needed here.
namespace i18n {
std::string text(std::string_view key) noexcept { return std::string(key); }
std::string fill(std::string_view key, std::initializer_list<Arg>) noexcept { return std::string(key); }
std::string join(const std::vector<std::string>& texts) noexcept {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : ", ") + t;
    return out;
}
}  // namespace i18n

// File errors of the output are reported as they are; classifying them is not fuzzed.
namespace errors {
std::optional<Failure> from_io(const std::system_error&) { return std::nullopt; }
}  // namespace errors

namespace {

namespace fs = std::filesystem;

fs::path work_dir() {
    static const fs::path dir = [] {
        const char* base = std::getenv("FUZZ_WORK");
        fs::path d = fs::path(base ? base : ".") / ("work-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// The input as a file that the readers can open by path.
struct MemFile {
    int fd;
    fs::path path;
    MemFile(const std::uint8_t* data, std::size_t size) : fd(::memfd_create("fuzz", 0)) {
        for (std::size_t at = 0; at < size;) {
            const auto n = ::write(fd, data + at, size - at);
            if (n <= 0) std::abort();
            at += static_cast<std::size_t>(n);
        }
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~MemFile() { ::close(fd); }
};

void clear_work() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work_dir(), ec)) fs::remove_all(e.path(), ec);
}

// Refusals are the expected answer to most inputs; anything else escaping is a finding.
template <class F>
void refusals_allowed(F&& run) {
    try {
        run();
    } catch (const errors::Error&) {
    } catch (const std::system_error&) {
    }
    clear_work();
}

void fuzz_ts(const MemFile& file) {
    refusals_allowed([&] { (void)remux::demux_ts(file.path, true, true); });
}
void fuzz_fmp4(const MemFile& file) {
    refusals_allowed([&] { (void)remux::load(file.path, true, true); });
}
void fuzz_mp4(const MemFile& file, const std::uint8_t* data, std::size_t size) {
    (void)mp4::info(file.path);
    (void)mp4::moov_info(std::string_view(reinterpret_cast<const char*>(data), size), "x.mp4", size);
}
void fuzz_remux(const MemFile& file) {
    refusals_allowed([&] {
        (void)remux::remux_with(file.path, std::nullopt, work_dir() / "out.mp4", {}, {});
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemFile file(data, size);
#if defined(TARGET_MP4)
    fuzz_mp4(file, data, size);
#elif defined(TARGET_TS)
    fuzz_ts(file);
#elif defined(TARGET_REMUX)
    fuzz_remux(file);
#elif defined(TARGET_FMP4)
    fuzz_fmp4(file);
#else
    fuzz_ts(file);
    fuzz_fmp4(file);
    fuzz_mp4(file, data, size);
    fuzz_remux(file);
#endif
    return 0;
}

#if defined(KLIPSO_FUZZ_REPLAY)
// Replays inputs (a crash file, a corpus) through every target.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        (void)LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        std::printf("%s: ok\n", argv[i]);
    }
    return 0;
}
#endif
