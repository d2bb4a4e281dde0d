// libFuzzer targets for the remuxer's readers, built by scripts/fuzz_remux (not part of the
// build or the tests). One target per build, chosen with -DTARGET_TS, -DTARGET_FMP4 or -DTARGET_MP4.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/media/mp4.hpp"
#include "core/media/remux.hpp"
#include "core/platform/process.hpp"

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

// The owned descriptor, without the rest of the process module.
namespace platform {
Fd::~Fd() { reset(); }
int Fd::release() noexcept { return std::exchange(fd_, -1); }
void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}
}  // namespace platform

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemFile file(data, size);
#if defined(TARGET_MP4)
    (void)mp4::info(file.path);
    (void)mp4::moov_info(std::string_view(reinterpret_cast<const char*>(data), size), "x.mp4", size);
#else
    try {
#if defined(TARGET_TS)
        (void)remux::demux_ts(file.path, work_dir(), "v", true, true);
#else
        (void)remux::load(file.path, work_dir(), "v", true, true);
#endif
    } catch (const errors::Error&) {
    } catch (const std::system_error&) {
    }
    clear_work();
#endif
    return 0;
}
