// Start-up of the desktop program: the command line, the data folder and the interface
// language, the shell, and the set-up step that opens the core and the local control API once
// the main window exists; the window functions and the hooks the core and the API call back.
#include <signal.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/ai/agent.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/platform/files.hpp"
#include "core/platform/languages.hpp"
#include "core/platform/process.hpp"
#include "core/platform/trash.hpp"
#include "core/sites/web.hpp"
#include "core/store/library.hpp"
#include "core/tools/tools.hpp"
#include "desktop/app_update/app_update.hpp"
#include "desktop/asset_scope.hpp"
#include "desktop/clip.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/commands/services.hpp"
#include "desktop/desktop.hpp"
#include "desktop/error_text.hpp"
#include "desktop/login/login.hpp"
#include "desktop/menu.hpp"
#include "desktop/page_reader.hpp"
#include "desktop/startup.hpp"

namespace fs = std::filesystem;

namespace klipso_desktop {

namespace {

// Guards APP, which manage sets once and app() copies out under the lock. The copied pointer keeps
// its App alive for the caller even after the lock is released.
std::mutex APP_LOCK;
std::shared_ptr<const App> APP;
// The running control API; kept for the life of the process.
std::optional<api::Served> SERVED;
// The reader that puts the core's events into our pages.
std::optional<std::jthread> FORWARDER;

// The page names that is_page accepts, used both for the --page argument and by route_of for
// links. The fallback in route_of, "downloads", has to stay in this list, or the fallback would
// name a page that is_page refuses.
constexpr std::array<std::string_view, 5> PAGES = {"subs", "agent", "library", "downloads", "extension"};

// The first core wins: a later call leaves APP as it is and lets its own argument go.
void manage(queue::Core core) {
    std::lock_guard guard(APP_LOCK);
    if (!APP) APP = std::make_shared<const App>(App{std::move(core)});
}

// The start page: the main view's address with the path "/index.html" and the page's route as
// its fragment.
void open_page(const std::string& page) {
    auto at = shell::uri("main");
    if (!at) return;
    std::string base = *at;
    if (auto cut = base.find_first_of("?#"); cut != std::string::npos) base.resize(cut);
    auto scheme = base.find("://");
    if (scheme == std::string::npos) return;
    auto path = base.find('/', scheme + 3);
    if (path != std::string::npos) base.resize(path);
    shell::load("main", base + "/index.html#/" + page);
}

}  // namespace

// Null until setup has called manage, so callers that can run earlier must check the pointer.
std::shared_ptr<const App> app() noexcept {
    std::lock_guard guard(APP_LOCK);
    return APP;
}

// Unknown arguments are passed over. Only the first "--page" counts, even when it is last and has
// no value. Its value is stored unchecked and is still looked at as an argument itself; setup
// tests it with is_page before use.
StartOptions read_args(const std::vector<std::string>& args) {
    StartOptions out;
    bool page_seen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--background") out.background = true;
        if (args[i] == "--automation") out.automation = true;
        if (args[i] == "--page" && !page_seen) {
            page_seen = true;
            if (i + 1 < args.size()) out.page = args[i + 1];
        }
    }
    return out;
}

bool is_page(std::string_view name) noexcept { return std::ranges::find(PAGES, name) != PAGES.end(); }

config::Paths data_paths() { return config::Paths::from_env(); }

// Asks the kernel for the running program's path instead of using argv[0], which may be relative
// or a bare name. None when the link can't be read.
std::optional<fs::path> app_path() {
    std::error_code error;
    auto exe = fs::read_symlink("/proc/self/exe", error);
    if (error || exe.empty()) return std::nullopt;
    return exe;
}

// ---- window functions ----

void show_main() {
    if (!shell::exists("main")) return;
    shell::show("main");
    shell::deiconify("main");
    shell::focus("main");
}

// Turns a link to a page into the interface's route. The link is cut at the first "#", or at the
// first "?" when it has no "#"; the part before names the page and the part after becomes the
// query. "/app-library.html?id=7" gives head "library" and tail "id=7", so "/library?id=7"; an
// unknown head gives "/downloads?id=7".
std::string route_of(std::string_view href) {
    auto cut = href.find('#');
    if (cut == std::string_view::npos) cut = href.find('?');
    std::string_view head = href.substr(0, cut);
    std::string_view tail = cut == std::string_view::npos ? std::string_view() : href.substr(cut + 1);
    while (head.starts_with('/')) head.remove_prefix(1);
    while (head.starts_with("app-")) head.remove_prefix(4);
    while (head.ends_with(".html")) head.remove_suffix(5);
    std::string page = is_page(head) ? std::string(head) : std::string("downloads");
    return tail.empty() ? "/" + page : "/" + page + "?" + std::string(tail);
}

void go_to(std::string_view href) {
    if (!shell::exists("main")) return;
    // Dumping the route as JSON makes it a quoted script string, so quotes or backslashes in the
    // link can't end it early. The "&&" makes the call do nothing on a page that hasn't defined
    // klipsoGo.
    shell::evaluate("main", "window.klipsoGo && window.klipsoGo(" + json::dump(json::Value(route_of(href))) + ")");
}

// None when the window already fits. Both sizes are divided by the monitor's scale first, and the
// answer is in those scaled units. A 2560x1440 monitor at scale 2 counts as 1280x720; a 2200x1600
// window counts as 1100x800, is too high, and becomes 1100 by 676.8 (94% of 720).
std::optional<shell::Size> fitted(const shell::Monitor& monitor, const shell::Size& window) noexcept {
    const double scale = monitor.scale > 0 ? monitor.scale : 1;
    const double screen_w = monitor.width / scale, screen_h = monitor.height / scale;
    const double width = window.width / scale, height = window.height / scale;
    if (screen_w >= width && screen_h >= height) return std::nullopt;
    // The minimum of 360 by 560 is applied last and so wins over the 94% limit: on a screen 500
    // high the height is 560, not 470.
    return shell::Size{std::max(std::min(width, 0.94 * screen_w), 360.0), std::max(std::min(height, 0.94 * screen_h), 560.0)};
}

void fit_to_screen(std::string_view label) {
    auto monitor = shell::monitor_of(label);
    if (!monitor) return;
    auto size = shell::outer_size(label);
    if (!size) return;
    auto next = fitted(*monitor, *size);
    if (!next) return;
    shell::set_size(label, *next);
    shell::centre(label, *next);
}

// ---- hooks ----

void focus_hook(api::FocusTarget target) {
    (void)shell::post([target = std::move(target)] {
        // A target with a file ends here, whether or not revealing it worked: the main window is
        // not raised and no page is opened.
        if (target.file) {
            try {
                reveal_path(*target.file);
            } catch (const std::exception& error) {
                SPDLOG_INFO("没能在文件管理器里显示 {}：{}", target.file->string(), error.what());
            }
            return;
        }
        show_main();
        if (auto href = target.href()) go_to(*href);
    });
}

// Answers none on success, else a translated sentence for the reader, so callers get a failure as
// text instead of a std::exception.
std::optional<std::string> trash_file(const fs::path& path) {
    try {
        platform::trash(path);
        return std::nullopt;
    } catch (const std::exception& error) {
        // The Trash answers in GIO's own words ("Unable to find or create trash directory"),
        // which only the log keeps; the reader gets what its code means.
        SPDLOG_WARN("没能移到废纸篓 {}：{}", path.string(), error.what());
        // Only a std::system_error carries a code. Other exceptions count as an input/output
        // error, so that there is always a code to put into words.
        const auto* refused = dynamic_cast<const std::system_error*>(&error);
        const auto code = refused ? refused->code() : std::make_error_code(std::errc::io_error);
        // GIO refuses as "not supported" where it finds no Trash it may use for the file.
        const auto reason = code == std::errc::not_supported ? i18n::text("这个位置没有能用的废纸篓") : reason_text(code);
        return i18n::fill("没能移到废纸篓：{err}", {{"err", reason}});
    }
}

void on_second_instance() { show_main(); }

// ---- set-up ----

void setup(const StartOptions& options) {
    menu::initial();
    auto paths = data_paths();
    std::optional<fs::path> sidecar;
    // Without a readable program path the sidecar folder stays none and the core is opened all the
    // same.
    if (auto exe = app_path()) sidecar = tools::sidecar_dir_of(*exe);

    queue::Options core_options;
    core_options.paths = paths;
    core_options.sidecar_dir = sidecar;
    core_options.owner = true;
    // The services have to be filled in before the next line, which moves the options into the
    // core.
    subs::install(core_options.services);
    auto core = queue::Core::open(std::move(core_options));

    // The scratch of AI calls a killed process left goes before those calls are marked.
    agent::sweep_interrupted(core);
    // Marking the interrupted calls is not essential to starting: a failure is logged and set-up
    // goes on.
    try {
        core.library().interrupt_running_calls();
    } catch (const std::exception& error) {
        SPDLOG_DEBUG("没能标出中断的 AI 调用：{}", error.what());
    }
    web::set_trasher([](const fs::path& path) { return trash_file(path); });

    asset_scope::init(core);
    SERVED.emplace(api::serve(core, [](api::FocusTarget target) { focus_hook(std::move(target)); }));
    try {
        remote_cmds::init(core);
    } catch (const std::exception& error) {
        SPDLOG_WARN("远程控制没打开：{}", error.what());
    }

    // Written anew at each start, so the recorded path follows the program when it has been moved.
    // A failed write is only logged.
    if (auto exe = app_path()) {
        try {
            platform::write_atomic(paths.root / "app_path", exe->string());
        } catch (const std::exception& error) {
            SPDLOG_DEBUG("没能写 app_path：{}", error.what());
        }
    }
    if (ext_cmds::registers_at_start()) ext_cmds::register_native_host(paths.root);

    clipboard::install(true);
    clipboard::watch();
    clip_ask::start(paths.root);
    subs_cmds::schedule(core);
    // Sign-ins and the page reader: one store in the data folder, its rule list compiling at
    // once so that the first sign-in window waits as little as possible.
    shell::sites::use_store({.dir = login::store_dir(), .proxy = std::nullopt});
    (void)shell::post([] { login::blocker::prepare(); });
    core.set_login_store(std::make_shared<login::DesktopStore>());
    ::login::set_handoff(std::make_shared<login::DesktopHandoff>(core));
    webpage::set_reader(page_reader::Reader::make());

    // From here on app() answers the core. The login store, the hand-off and the page reader are
    // set before this, and app_update::init comes after it because its default configuration takes
    // the core from this managed state.
    manage(core);
    start_jobs(core);
    // The subscription is made here, before the thread starts, so events sent while the thread is
    // still starting have a receiver. The thread's stop token is handed on so that forwarding can
    // end.
    FORWARDER.emplace([receiver = core.subscribe()](std::stop_token stop) mutable {
        forward_events(std::move(receiver), [](std::string_view event, std::string_view payload) { shell::emit_text(event, std::string(payload)); },
                       stop);
    });
    quit_on_signals();
    app_update::init(paths, app_update::Config::from_context(options.args));

    // A page name that is_page refuses is ignored, and the window keeps the page it has.
    if (options.page && is_page(*options.page) && shell::exists("main")) open_page(*options.page);
    if (shell::exists("main")) fit_to_screen("main");
    // A background start hides the window even right after an update; only a normal start brings
    // it forward then.
    if (options.background) shell::hide("main");
    else if (auto update = app_update::current(); update && update->just_updated()) show_main();
}

int main(int argc, char** argv) {
    catch_signals();
    // With the signal ignored, writing to a pipe or socket whose other end has closed fails with
    // an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    platform::become_subreaper();
    logging::init(spdlog::level::info);

    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = read_args(args);
    // Kept whole beside the parsed options, since setup hands them to the self-update's
    // configuration. This must come before the setup hook below copies the options.
    options.args = args;

    std::string language;
    try {
        // The settings are read here on their own because the core opens only in setup. Any
        // failure leaves the language as initialised, and the start goes on with the platform's
        // preferred languages passed along.
        language = config::Settings::load(data_paths().settings()).language;
    } catch (...) {
    }
    i18n::apply(language, platform::preferred_languages());

    // A handler that is already set is kept.
    if (!update_exit_set()) set_update_exit([](bool from_signal) { app_update::on_exit(from_signal); });

    shell::Options shell_options;
    shell_options.automation = options.automation;
    // A benchmark driving the program reads from its own loopback server and the asset protocol.
    if (const char* extra = std::getenv("KLIPSO_AUTOMATION_CONNECT"); extra && options.automation)
        shell_options.automation_connect = extra;
    shell::Hooks hooks;
    hooks.setup = [options] { setup(options); };
    hooks.command = [](shell::Invocation call) { invoke_gate(std::move(call)); };
    hooks.window_event = [](std::string_view label, shell::WindowEvent event) { on_window_event(label, event); };
    hooks.second_instance = [] { on_second_instance(); };
    hooks.navigation = [](std::string_view label, std::string_view uri) { return drag_link::nav_guard(label, uri); };

    int status = 0;
    try {
        status = shell::run(shell_options, std::move(hooks));
    } catch (...) {
        // A failure that escapes the shell's run goes to stderr, and on_exit still runs before the
        // process ends with status 1.
        std::string text = errors::full_text(std::current_exception());
        std::fprintf(stderr, "Klipso 启动失败: %s\n", text.c_str());
        std::fflush(stderr);
        on_exit();
        std::_Exit(1);
    }
    on_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit runs no static destructors, so SERVED and FORWARDER are not torn down and the
    // forwarding thread is not joined. It need not flush the C streams either, hence the two
    // flushes before it; clean-up that must happen belongs in on_exit.
    std::_Exit(status);
}

}  // namespace klipso_desktop
