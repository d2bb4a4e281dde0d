#include "core/platform/fd.hpp"

#include <unistd.h>

namespace platform {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

Fd::~Fd() { (void)close(); }

int Fd::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) noexcept {
    // Taking what is already held must not close it: the number would then be closed twice,
    // the second time perhaps after another thread has been given it.
    if (fd == fd_) return;
    (void)close();
    fd_ = fd;
}

int Fd::close() noexcept {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
}

}  // namespace platform
