// INTERIM: the narrow process runner the ffmpeg module uses until the tool layer's spawn,
// output and run_full land on main. One function runs a program to its end with standard
// input from /dev/null, reads standard output (line by line or whole) and standard error,
// and kills the child's process group on a stop request or a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/ffmpeg/interim_toolbox.hpp"

namespace ffmpeg::detail {

struct Ran {
    bool ok = false;             // exited by itself with code 0
    std::optional<int> code;     // exit code when it exited by itself
    std::string out;             // standard output, unless `on_line` took it
    std::string err;             // standard error
};

// The stop request of the caller, thrown after the child has been killed.
class Cancelled : public errors::Error {
public:
    Cancelled() : errors::Error("cancelled") {}
};
// The child could not be started; `what()` is the system's error text.
class StartError : public errors::Error {
public:
    using errors::Error::Error;
};

// Runs `argv` (argv[0] is the program path). `on_line` receives each stdout line without its
// line end; without it stdout is collected in Ran::out. Throws StartError, Cancelled, or a
// "network" FailureError when `limit` passes (the child is killed first).
Ran run(const std::vector<std::string>& argv, std::stop_token stop,
        std::optional<std::chrono::seconds> limit = std::nullopt,
        const std::function<void(std::string_view)>& on_line = {},
        const std::optional<std::filesystem::path>& cwd = std::nullopt);

// The tool failure of a program that would not start.
[[nodiscard]] errors::FailureError spawn_failure(std::string_view name, std::string_view error);
// `run` that demands success: stdout on success, else errors::Error with the last four
// stderr lines; a start failure becomes `spawn_failure`.
std::string run_ok(const std::vector<std::string>& argv, std::stop_token stop,
                   std::optional<std::chrono::seconds> limit = std::nullopt);

// Whether the application is quitting (the tool layer's flag); never, for now.
[[nodiscard]] bool quitting() noexcept;

// A file being written: deleted when the guard goes away unless kept.
class Unfinished {
public:
    explicit Unfinished(std::filesystem::path path) : path_(std::move(path)) {}
    Unfinished(Unfinished&& other) noexcept : path_(std::move(other.path_)) { other.path_.reset(); }
    Unfinished& operator=(Unfinished&&) = delete;
    ~Unfinished();
    void keep() noexcept { path_.reset(); }

private:
    std::optional<std::filesystem::path> path_;
};

// The program path and the start of its argument list.
[[nodiscard]] std::vector<std::string> command(const tools::Toolbox& toolbox, tools::Tool tool);

}  // namespace ffmpeg::detail
