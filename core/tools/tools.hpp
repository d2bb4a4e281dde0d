// The outside programs of the system (yt-dlp, ffmpeg, ffprobe, aria2c, Python, the JavaScript
// runtime): where each one lives, the commands prepared for it, and the one way they are
// started. Owns the process-wide set of live children, which are killed with their whole
// process tree when their handle is dropped unfinished or the program quits. A tool also dies
// with its program when that program is killed outright (SIGKILL included).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/errors.hpp"
#include "core/platform/fd.hpp"

namespace config {
struct Settings;
}

namespace tools {

using Path = std::filesystem::path;

// The outside programs, in this order everywhere.
enum class Tool { YtDlp, Ffmpeg, Ffprobe, Aria2c, Python, Js };

// A program that cannot be found. Its text is the translated message alone.
class Missing : public errors::Error {
public:
    Missing(std::string name, std::string message);
    std::string name;     // "yt-dlp", "ffmpeg", "ffprobe", "aria2c", "python3" or "deno"
    std::string message;
};

// The error of a program that cannot be found, with the translated hint to set its path.
[[nodiscard]] Missing missing(std::string_view name);

enum class Stdio { Inherit, Null, Pipe };

// A command being prepared: program, arguments, changes to the inherited environment and the
// standard streams. Nothing runs a shell.
struct Command {
    Path program;
    std::vector<std::string> args;
    // Changes to this process's environment: a value sets the variable, none removes it.
    std::map<std::string, std::optional<std::string>> env;
    Stdio in = Stdio::Inherit, out = Stdio::Inherit, err = Stdio::Inherit;
    std::optional<Path> cwd;
    // Without `cwd`: the folder (the data folder's work/) in which the run gets a scratch
    // working folder of its own, removed with everything in it once the run is over, so that
    // whatever a program writes beside itself never lands anywhere else.
    std::optional<Path> scratch_in;
    // The most standard output a run to its end keeps. A program that prints more has its
    // output closed (it ends on the broken pipe) and its run does not count as a success, so a
    // tool printing without end never grows our memory.
    std::optional<std::size_t> max_out;

    Command() = default;
    explicit Command(Path program_path) : program(std::move(program_path)) {}

    Command& arg(std::string value);
    Command& set_env(std::string name, std::string value);
    Command& remove_env(std::string name);
    // The value the child will see for a variable: the change, else this process's own.
    [[nodiscard]] std::optional<std::string> env_value(std::string_view name) const;
    // The child's whole environment, "NAME=value".
    [[nodiscard]] std::vector<std::string> environment() const;
    // The program as text (invalid UTF-8 replaced), as failures name it.
    [[nodiscard]] std::string name() const;
};

// ---- Child processes ----

namespace detail {
struct Child;
}

// The raw results of a finished run.
struct Output {
    int status = 0;    // the wait status
    std::string out;   // standard output, whole
    std::string err;   // standard error; at most its last STDERR_KEEP bytes
    bool cut = false;  // standard output passed the command's `max_out` and was closed
    [[nodiscard]] bool success() const noexcept;
    // The exit code, when the program exited rather than being killed by a signal.
    [[nodiscard]] std::optional<int> code() const noexcept;
};

// How much of a tool's standard error a run keeps: failures read only its last lines, and a
// tool that prints megabytes must not grow our memory with it.
inline constexpr std::size_t STDERR_KEEP = 256 * 1024;

enum class Stream { Out, Err };

struct Ran;

// A started child. Dropping it while the program still runs kills its whole process tree.
class Proc {
public:
    Proc(Proc&&) noexcept;
    Proc& operator=(Proc&&) noexcept;
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;
    ~Proc();

    [[nodiscard]] std::optional<std::uint32_t> pid() const noexcept;
    // The write end of a piped standard input, and the read end of a piped standard output,
    // for a caller that speaks a protocol with the program itself; empty when not piped or
    // taken already. Closing the input tells the program that no more comes.
    [[nodiscard]] platform::Fd take_in() noexcept;
    [[nodiscard]] platform::Fd take_out() noexcept;
    // The exit status when the program has ended; none while it runs.
    [[nodiscard]] std::optional<int> try_wait();
    // Waits for the end; throws errors::Cancelled when the stop token fires first.
    int wait(std::stop_token stop = {});
    // For another thread than the one that waits, and never after the program was reaped
    // (its pid may then be another process's): sends it the signal, true when delivered; and
    // stops and kills its process tree.
    bool signal(int sig);
    void kill_tree();
    // Reads both pipes until both end, calling `on_line` for every line (without its "\n";
    // with `split_cr` a lone "\r" ends a line too, as progress lines use). Throws
    // errors::Cancelled on stop. Call `wait` afterwards for the exit status.
    void read_lines(std::stop_token stop, const std::function<void(Stream, std::string_view)>& on_line,
                    bool split_cr = false);

private:
    friend Proc spawn(Command& command);
    // A run to its end goes through `run_full` alone, so every one has its time limit, its
    // start failure and its standard error handled one way.
    friend Ran run_full(Command command, std::optional<std::chrono::milliseconds> limit, std::stop_token stop);
    // Reads both pipes and waits for the exit, all at once, giving none when the deadline
    // passes first. Throws errors::Cancelled on stop.
    std::optional<Output> output_until(std::stop_token stop,
                                       std::optional<std::chrono::steady_clock::time_point> deadline,
                                       std::optional<std::size_t> max_out = std::nullopt);
    Proc() = default;
    void release() noexcept;
    std::shared_ptr<detail::Child> child_;
    int out_ = -1, err_ = -1;
};

// The outcome of `run_full`.
struct Ran {
    std::string out;              // standard output, raw bytes
    std::string err;              // standard error as text
    std::optional<int> code;      // when the program exited normally
    bool ok = false;              // exit code 0
};

// Starts the command. Throws std::system_error with the operating system's error.
[[nodiscard]] Proc spawn(Command& command);
// A run under a time limit (none: no limit): throws errors::FailureError ("tool" when the
// program would not start, "network" when the limit passed); a program that fails is no
// failure here.
[[nodiscard]] Ran run_full(Command command, std::optional<std::chrono::milliseconds> limit,
                           std::stop_token stop = {});
// `run_full` for a run that must succeed: its standard output; otherwise an error whose text
// is the last four lines of standard error (untranslated: the classifier reads it).
[[nodiscard]] std::string run_ok(Command command, std::stop_token stop = {},
                                 std::optional<std::chrono::milliseconds> limit = std::nullopt);
// The failure of a program that would not start or whose waiting failed.
[[nodiscard]] errors::Failure spawn_failure(std::string_view name, std::string_view error);
// Stops a process and all its descendants, then kills them. Only for a pid that cannot have
// been given to another process: a started child's goes through its `Proc`.
void kill_tree(std::uint32_t pid);
// Kills every live child's tree and deletes the unfinished output files; for quitting.
void kill_all();
[[nodiscard]] bool quitting() noexcept;
// Whether a process with this id lives (a process of another user counts). 0 and 1 never do:
// a stale record's pid must not name the whole process group or init.
[[nodiscard]] bool alive(std::uint32_t pid) noexcept;

namespace sys {
[[nodiscard]] std::vector<std::uint32_t> children(std::uint32_t pid);
}

// ---- Tool box ----

class Toolbox;

// What the host offers: where programs are and how to start them.
class Runner {
public:
    virtual ~Runner() = default;
    [[nodiscard]] virtual std::string describe() const = 0;
    [[nodiscard]] virtual std::string kind() const = 0;
    // The program path, or throws (tools::Missing for a program that is not there).
    [[nodiscard]] virtual Path locate(const Toolbox& box, Tool tool) const = 0;
    [[nodiscard]] virtual bool has(const Toolbox& box, Tool tool) const = 0;
    [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>> env() const { return {}; }
    [[nodiscard]] virtual bool spawns() const { return true; }
    [[nodiscard]] virtual Command ytdlp_command(const Path& program) const { return Command(program); }
    [[nodiscard]] virtual std::optional<Path> bundled_ytdlp() const { return std::nullopt; }
};

// The rule of the desktop application and the command-line program.
class DesktopRunner final : public Runner {
public:
    [[nodiscard]] std::string describe() const override { return "DesktopRunner"; }
    [[nodiscard]] std::string kind() const override { return "desktop"; }
    [[nodiscard]] Path locate(const Toolbox& box, Tool tool) const override;
    [[nodiscard]] bool has(const Toolbox&, Tool) const override { return true; }
};

// The JavaScript runtime chosen for yt-dlp.
struct JsRuntime {
    Path path;
    std::string kind;    // "deno", "node", "bun", "quickjs"
    std::string source;  // "custom", "bundled", "system"
    friend bool operator==(const JsRuntime&, const JsRuntime&) = default;
};
[[nodiscard]] nlohmann::ordered_json to_json(const JsRuntime& runtime);

// One row of the tool status report.
struct DepStatus {
    std::string key;  // "ytdlp", "ffmpeg", "aria2", "deno", "whisper"
    bool ok = false;
    std::optional<std::string> version;
    std::optional<Path> path;
    std::optional<std::string> source;
};
[[nodiscard]] nlohmann::ordered_json to_json(const DepStatus& row);

// Where each outside program lives and the commands prepared for it. A plain value: copies
// share the runner; nothing is cached, every lookup looks at the file system again.
class Toolbox {
public:
    std::vector<std::pair<std::string, Path>> overrides;  // first match wins
    std::string proxy_mode = "system";
    std::string proxy_url;
    std::optional<Path> sidecar;
    std::optional<Path> data_dir;
    std::shared_ptr<const Runner> runner = std::make_shared<DesktopRunner>();
    bool hw_encode = true;

    [[nodiscard]] static Toolbox from_settings(const config::Settings& settings, std::optional<Path> sidecar,
                                               std::optional<Path> data_dir);
    [[nodiscard]] Toolbox with_runner(std::shared_ptr<const Runner> new_runner) const;

    [[nodiscard]] const Path* override_for(std::string_view key) const noexcept;
    [[nodiscard]] Path path(Tool tool) const;
    [[nodiscard]] bool has(Tool tool) const;
    [[nodiscard]] Command command(Tool tool) const;
    [[nodiscard]] Command ytdlp_at(const Path& program) const;
    [[nodiscard]] Path desktop_path(Tool tool) const;
    [[nodiscard]] std::optional<Path> managed_ytdlp_in_use() const;
    [[nodiscard]] std::optional<Path> bundled_ytdlp() const;
    [[nodiscard]] std::optional<Path> base_ytdlp() const;
    [[nodiscard]] std::string ytdlp_source() const;
    [[nodiscard]] std::optional<JsRuntime> js_runtime() const;
    void prepare(Command& command, Tool tool) const;
    // The first line of each program's own version text (yt-dlp, ffmpeg, aria2c, the JavaScript
    // runtime shown as "deno"), one after another; none for a program that is missing, will not
    // start or has not answered within `limit`. Its exit status is not looked at.
    [[nodiscard]] std::vector<std::pair<std::string, std::optional<std::string>>> versions(
        std::stop_token stop = {}, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Checks each program in turn (never fails; a problem is a row with `ok` false). Each
    // check is bounded by `limit` so a program that hangs cannot hold the report back.
    [[nodiscard]] std::vector<DepStatus> status(std::stop_token stop = {},
                                                std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
};

[[nodiscard]] std::optional<std::string> bundled_ytdlp_version(const Path& program);
[[nodiscard]] std::string js_kind(const Path& program);
[[nodiscard]] std::optional<Path> which(std::string_view name);
[[nodiscard]] bool is_exe(const Path& path);
[[nodiscard]] std::optional<Path> sidecar_dir_of(const Path& executable);
void python_utf8(Command& command);

// The first line `program` prints for "--version" (`command` runs it; the switch is added),
// read once per program file, within `limit`; none when it cannot be read. With the data
// folder, a version read is kept there for later processes, so that a command-line run does
// not start the program only to ask it again.
[[nodiscard]] std::optional<std::string> program_version(const Path& program, Command command,
                                                         const std::optional<Path>& data_dir = std::nullopt,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(30));
// The version a yt-dlp program reports (first line of "--version"), read once per program
// file; none when it cannot be read (then asked again the next time). Options are handed only
// to engines that know them. With the data folder, a version read is kept there for later
// processes.
[[nodiscard]] std::optional<std::string> engine_version(const Runner& runner, const Path& program,
                                                        const std::optional<Path>& data_dir = std::nullopt,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(30));
// The first yt-dlp release that knows the JavaScript runtime options.
inline constexpr std::string_view JS_RUNTIMES_SINCE = "2025.11.12";

}  // namespace tools
