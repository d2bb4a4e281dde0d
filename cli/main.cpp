// The process entry of `klipso`: signals first, then logging, the signal watcher and the
// interface language, one command, and an exit that leaves no tool running. The usage alone
// goes without the signal watcher.
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/net/net.hpp"
#include "core/platform/languages.hpp"
#include "core/platform/process.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The browser extension's stand-in for a cancelled run: nothing at all happens.
    if (!args.empty() && args[0] == "__ctrl-c") std::_Exit(1);

    // The usage alone starts no tool and writes no file: a signal may end it as it ends any
    // program, so it goes without the watcher thread, and starts sooner.
    const bool usage = klipso::asks_usage(args);
    if (usage) {
        klipso::ignore_broken_pipes();
    } else {
        // Before any thread exists, so that every thread inherits the mask and only the watcher
        // takes the signals.
        klipso::block_signals();
        platform::become_subreaper();
    }
    logging::init(spdlog::level::err);
    if (!usage) klipso::on_signals();

    std::string language;
    try {
        auto settings = config::Settings::read_or_defaults(klipso::paths().settings());
        language = settings.language;
        // A command that goes to the network first reads the system's proxy settings (GIO is
        // loaded and GNOME's settings back end started for it). Begun here, on a thread of its own,
        // the reading runs beside the rest of the start instead of before the first request;
        // the command then takes the reading from the cache, or waits for it. The exit never
        // waits for this thread.
        const bool networked = !args.empty() && (args[0] == "download" || args[0] == "probe");
        if (networked && net::Mode::parse(settings.proxy_mode) == net::Mode::System)
            std::thread([] { (void)net::system_proxy(); }).detach();
    } catch (...) {
    }
    i18n::apply(language, platform::preferred_languages());

    int status = 0;
    try {
        status = klipso::run(args);
    } catch (const errors::Usage& usage) {
        klipso::err_line(usage.what());
        status = 2;
    } catch (...) {
        klipso::err_line(klipso::chain_text(std::current_exception()));
        status = 1;
    }
    klipso::finish(status);
}
