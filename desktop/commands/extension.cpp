// The browser extension's side of the desktop: registering the command-line program as the
// browsers' native-messaging host at start-up, the extension page's state and repair, the end
// to end test of the host, the extension folder shipped with the program, and opening a
// browser's extensions page to install it.
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/platform/io.hpp"
#include "core/platform/process.hpp"
#include "core/tools/kept.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"
#include "desktop/commands/services.hpp"
#include "desktop/desktop.hpp"
#include "desktop/error_text.hpp"

namespace klipso_desktop {

namespace fs = std::filesystem;

namespace ext_cmds {

namespace {

fs::path data_dir() { return core_of().paths().root; }

// The `host` field is worked out anew on each call from the data folder, beside the state the
// core's tasks hold. A missing command-line program still gives a `host` object, so the page need
// not handle its absence.
json::Value extension_status(const shell::Invocation&, const Args&) {
    auto core = core_of();
    auto out = tasks::to_json(core.tasks().extension_status());
    out["host"] = host_status(core.paths().root);
    return out;
}

// The repair the user asks for. Unlike register_native_host, it turns a missing command-line
// program into a Refusal and lets an exception from install through. The answer is a status read
// after the install, not what install returned.
json::Value extension_register(const shell::Invocation&, const Args&) {
    auto dir = data_dir();
    auto opts = install_opts(dir);
    if (!opts) throw Refusal(i18n::text("没有找到 klipso 命令行程序"));
    (void)native_host::install(*opts);
    return host_status(dir);
}

// Collects status, a real exchange with the host and the extension's state into one answer. A
// failure that talk handles does not end the command: it arrives as text in `error` with a null
// `reply`, and the other two fields are filled in all the same.
json::Value extension_test(const shell::Invocation&, const Args&) {
    auto core = core_of();
    const auto dir = core.paths().root;
    json::Value out = json::Value::object();
    out["host"] = host_status(dir);
    auto talked = talk(install_opts(dir));
    out["reply"] = std::move(talked.reply);
    out["error"] = std::move(talked.error);
    out["extension"] = tasks::to_json(core.tasks().extension_status());
    return out;
}

json::Value extension_path(const shell::Invocation&, const Args&) {
    auto dir = extension_dir();
    if (!dir) throw Refusal(i18n::text("没有找到插件文件夹"));
    return dir->string();
}

json::Value extension_install_help(const shell::Invocation&, const Args& a) {
    auto dir = extension_dir();
    if (!dir) throw Refusal(i18n::text("没有找到插件文件夹"));
    // Showing the folder is only a help: when it fails, the browser's extensions page is still
    // opened.
    try {
        reveal_path(*dir);
    } catch (const std::exception& error) {
        SPDLOG_DEBUG("没能显示插件文件夹：{}", error.what());
    }
    std::string id = a.opt_text("browser").value_or("chrome");
    auto rows = native_host::browsers(native_host::home_dir().value_or(fs::path()));
    auto find = [&](std::string_view wanted) -> const native_host::Browser* {
        for (const auto& row : rows)
            if (row.id == wanted) return &row;
        return nullptr;
    };
    const auto* row = find(id);
    if (!row && (row = find("chrome"))) id = row->id;
    open_browser::open(id, row, std::string(extensions_page(id)));
    return nullptr;
}

// The host that stopped talking, with what the system said in the reader's words.
std::string gone(std::error_code code) {
    SPDLOG_INFO("插件宿主提前退出了：{}", code.message());
    const auto reason = code == std::errc::broken_pipe ? i18n::text("连接断开了") : reason_text(code);
    return i18n::fill("宿主提前退出了：{err}", {{"err", reason}});
}

// Reads exactly `size` bytes before the deadline; the failure's text otherwise.
std::optional<std::string> read_exact(int fd, std::string& out, std::size_t size,
                                      std::chrono::steady_clock::time_point deadline) {
    // Cleared first, so that one string can serve several reads. A size of 0 then skips the loop
    // and succeeds with an empty string.
    out.clear();
    char buffer[65536];
    while (out.size() < size) {
        int fds[1] = {fd};
        // The deadline is a point in time, not a length, so a host that sends its bytes one by one
        // gains no extra time with each round.
        auto w = platform::wait_readable(fds, {}, deadline);
        if (w.timed_out) return i18n::text("宿主没有回应");
        // Asks for no more than is still missing, since reading the 4-byte length must leave the
        // body in the pipe for the next call. With 100000 bytes wanted and 65536 already here,
        // this asks for 34464.
        long n = platform::read_some(fd, buffer, std::min(sizeof buffer, size - out.size()));
        // An interrupted or not yet ready read is no failure; the next round waits again under the
        // same deadline.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return gone(std::error_code(errno, std::generic_category()));
        // Zero bytes is the end of the stream before `size` was reached. It sets no errno, so
        // broken_pipe stands for it and gone has a wording of its own for that code.
        if (n == 0) return gone(std::make_error_code(std::errc::broken_pipe));
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

}  // namespace

// Empty when the program's own path is unknown or no command-line program lies beside it. Callers
// need not tell the two apart: either way there is no host to register.
std::optional<native_host::Install> install_opts(const fs::path& data_dir) {
    auto exe = app_path();
    if (!exe) return std::nullopt;
    auto cli = native_host::cli_next_to(*exe);
    if (!cli) return std::nullopt;
    native_host::Install opts(*cli, data_dir);
    if (const char* home = std::getenv("KLIPSO_HOME"); home && *home) opts.data_home = fs::path(home);
    return opts;
}

// An empty KLIPSO_HOME counts as unset and answers true. With a data folder of its own the answer
// is false, unless KLIPSO_REGISTER_HOST is present with any value, even an empty one.
bool registers_at_start() {
    const char* home = std::getenv("KLIPSO_HOME");
    return !home || !*home || std::getenv("KLIPSO_REGISTER_HOST") != nullptr;
}

// Start-up must not fail over the extension, so a missing command-line program and an exception
// from ensure both end as a warning in the log.
void register_native_host(const fs::path& data_dir) {
    auto opts = install_opts(data_dir);
    if (!opts) {
        SPDLOG_WARN("没有找到 klipso 命令行程序，浏览器插件暂时连不上桌面端");
        return;
    }
    try {
        if (native_host::ensure(*opts)) SPDLOG_INFO("已注册浏览器插件宿主：{}", opts->exe.string());
    } catch (const std::exception& error) {
        SPDLOG_WARN("注册浏览器插件宿主失败：{}", error.what());
    }
}

json::Value host_status(const fs::path& data_dir) {
    auto opts = install_opts(data_dir);
    // A missing program is an answer here, not an exception, and `missing` lets the page tell it
    // from a registration that is merely not in order.
    if (!opts) return json::Value{{"ok", false}, {"missing", true}};
    return native_host::to_json(native_host::status(*opts));
}

std::string_view extensions_page(std::string_view id) {
    // Matched by its first four letters, so an id such as "edge-beta" gets Edge's page too, while
    // the ids below must match whole. Chrome and any id not named here get the last line.
    if (id.substr(0, 4) == "edge") return "edge://extensions";
    if (id == "arc") return "arc://extensions";
    if (id == "vivaldi") return "vivaldi://extensions";
    if (id == "brave") return "brave://extensions";
    if (id == "opera") return "opera://extensions";
    return "chrome://extensions";
}

// One round trip as a browser makes it: start the wrapper, write a framed hello, read a 4-byte
// length, then that many bytes, and parse them. `limit` covers only the reading. Handled failures
// leave `reply` null and a text in `error`; success leaves `error` null.
Talked talk(const std::optional<native_host::Install>& opts, std::chrono::milliseconds limit) {
    Talked out;
    auto fail = [&](std::string text) {
        out.reply = nullptr;
        out.error = std::move(text);
        return out;
    };
    std::error_code ec;
    if (!opts || !fs::is_regular_file(opts->wrapper(), ec)) return fail(i18n::text("宿主还没有注册"));

    tools::Command command(opts->wrapper());
    command.in = tools::Stdio::Pipe;
    command.out = tools::Stdio::Pipe;
    // Nothing here reads the host's error output, and a pipe left unread could fill up and block
    // the host.
    command.err = tools::Stdio::Null;
    // Dropped on every path below: the host's whole process tree is stopped and reaped.
    std::optional<tools::Proc> host;
    try {
        host.emplace(tools::spawn(command));
    } catch (const std::system_error& error) {
        SPDLOG_INFO("插件宿主启动不了：{}", error.what());
        return fail(i18n::fill("宿主启动不了：{err}", {{"err", reason_text(error.code())}}));
    }

    std::string frame;
    native_host::write_msg(frame, json::Value{{"id", 1}, {"type", "hello"}, {"test", true}});
    auto in = host->take_in();
    if (!in) return fail(i18n::text("宿主没有输入"));
    try {
        // A host that exits at once can make this write fail. That is a result of the test, worded
        // by gone just as a failed read is.
        platform::write_all(in.get(), frame, opts->wrapper());
    } catch (const fs::filesystem_error& error) {
        return fail(gone(error.code()));
    }
    auto output = host->take_out();
    if (!output) return fail(i18n::text("宿主没有输出"));

    // Set once for both reads, so the length and the body share the time allowed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string bytes;
    if (auto failed = read_exact(output.get(), bytes, 4, deadline)) return fail(std::move(*failed));
    std::uint32_t size = 0;
    // Native messaging sends the length as 32 bits in the machine's own byte order, so the bytes
    // are copied as they are: 05 00 00 00 is 5 on a little-endian machine. The limit is checked
    // before any of the body is read.
    std::memcpy(&size, bytes.data(), 4);
    // Browsers take no larger reply from a host; a larger length is a broken host.
    if (size > native_host::MAX_REPLY) return fail(i18n::text("宿主回了错误"));
    if (auto failed = read_exact(output.get(), bytes, size, deadline)) return fail(std::move(*failed));
    // The host's input stays open until the whole reply is in, because end of input tells a
    // native-messaging host that the browser has gone and it may quit before answering.
    in.reset();
    host.reset();

    json::Value reply;
    try {
        reply = json::parse(bytes);
    } catch (const std::exception& error) {
        SPDLOG_INFO("插件宿主的回答读不懂：{}", error.what());
        return fail(i18n::text("宿主回了错误"));
    }
    // Only a literal true counts as success. A reply with `ok` missing or false goes on to the
    // error text at the end.
    if (json::boolean_at(reply, {"ok"}) == true) {
        const auto* data = json::at(reply, {"data"});
        // Success without `data` is still success, with a null reply.
        out.reply = data ? *data : json::Value(nullptr);
        out.error = nullptr;
        return out;
    }
    const auto* error = json::at(reply, {"error"});
    return fail(error && error->is_string() ? error->get<std::string>() : i18n::text("宿主回了错误"));
}

}  // namespace ext_cmds

std::optional<fs::path> extension_dir() {
    auto exe = app_path();
    if (!exe) return std::nullopt;
    auto dir = exe->parent_path() / "extension";
    std::error_code ec;
    // The folder counts only with a manifest in it; an error while looking is treated as not
    // found.
    if (!fs::exists(dir / "manifest.json", ec)) return std::nullopt;
    auto canonical = fs::canonical(dir, ec);
    // When the links cannot be resolved, the plain path is still good enough to answer.
    return ec ? dir : canonical;
}

namespace open_browser {

// A null row means the browser is not in the list, so the refusal can only name the id; the later
// refusals use the row's name.
void open(std::string_view id, const native_host::Browser* row, const std::string& url) {
    auto missing = [&](std::string_view name) {
        return Refusal(i18n::fill("没有找到 {name}，请先安装它，或者换一个浏览器", {{"name", std::string(name)}}));
    };
    if (!row) throw missing(id);
    const auto& browser = *row;
    std::optional<fs::path> program;
    // The folders the registration looks in for a browser's program, then the search path.
    native_host::Install where("", "");
    // The first folder that holds the program wins. An empty program name is skipped here and
    // below, as joining it to a folder would name the folder itself.
    for (const auto& folder : where.apps)
        if (!browser.app.empty() && tools::is_exe(folder / browser.app)) {
            program = folder / browser.app;
            break;
        }
    if (!program && !browser.app.empty()) program = tools::which(browser.app);
    if (!program) throw missing(browser.name);
    tools::Command command(*program);
    command.arg(url);
    try {
        tools::start_kept(command, -1, [](std::optional<int>, std::string) {});
    } catch (const std::system_error&) {
        // A program that was found but would not start gets the same text as one that was not
        // found.
        throw missing(browser.name);
    }
}

}  // namespace open_browser

const Group& extension_rows() {
    using enum Mode;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const Group ROWS = {
        {"extension_status", Main, "", ext_cmds::extension_status},
        {"extension_register", Main, "", ext_cmds::extension_register},
        {"extension_test", Async, "", ext_cmds::extension_test},
        {"extension_path", Main, "", ext_cmds::extension_path, false},
        {"extension_install_help", Main, "browser:text?", ext_cmds::extension_install_help, false},
    };
    return ROWS;
}

}  // namespace klipso_desktop
