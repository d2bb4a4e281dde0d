// The one owner of a file descriptor: it closes what it holds when dropped, so no code path
// leaks a descriptor or closes one twice.
#pragma once

namespace platform {

class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() noexcept;
    // Closes what is held and takes `fd` instead; taking the descriptor already held changes nothing.
    void reset(int fd = -1) noexcept;
    // Closes now and answers close's result (0, or -1 with errno): a delayed write error
    // shows up there.
    int close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace platform
