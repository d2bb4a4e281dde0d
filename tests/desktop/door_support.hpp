// Calls through the desktop's command door as a page makes them: the gate and the table decide,
// and the answer (or the rejection's text) comes back on a promise.
#pragma once

#include <glib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "desktop/desktop.hpp"

namespace door_test {

struct Answer {
    bool ok = false;
    json::Value value;
    [[nodiscard]] std::string text() const { return value.is_string() ? value.get<std::string>() : json::dump(value); }
};

struct Kept : klipso_desktop::shell::Reply {
    std::promise<Answer> answer;
    std::once_flag once;
    void resolve(const json::Value& value) override {
        std::call_once(once, [&] { answer.set_value({true, value}); });
    }
    void reject(std::string text) override {
        std::call_once(once, [&] { answer.set_value({false, json::Value(std::move(text))}); });
    }
};

// The call from the main view; answers at once with the promise of its answer.
inline std::future<Answer> call_async(std::string cmd, json::Value args = json::Value::object()) {
    auto reply = std::make_shared<Kept>();
    auto got = reply->answer.get_future();
    klipso_desktop::invoke_gate({"main", std::move(cmd), std::move(args), reply});
    return got;
}

inline Answer wait(std::future<Answer>& got, std::chrono::seconds limit = std::chrono::seconds(240)) {
    if (got.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the command did not answer");
    return got.get();
}

// A data folder of the test program's own (under `prefix`) and the desktop's set-up over it, run
// as the program runs it: on the thread that holds the main loop's context. The program sets up
// from inside its loop, so what it hands the loop there (the menu bar) runs at once; a test
// program runs no loop, and from any other thread that work would wait out its whole limit.
inline std::filesystem::path set_up_desktop(const std::string& prefix) {
    std::string home = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(home.data())) throw std::runtime_error("mkdtemp failed");
    ::setenv("KLIPSO_HOME", home.c_str(), 1);
    ::setenv("KLIPSO_LANG", "zh-CN", 1);
    (void)i18n::apply("", {});
    struct Held {
        GMainContext* context = g_main_context_default();
        bool held = g_main_context_acquire(context);
        ~Held() {
            if (held) g_main_context_release(context);
        }
    } loop;
    klipso_desktop::setup({});
    return home;
}

inline Answer call(std::string cmd, json::Value args = json::Value::object()) {
    auto got = call_async(std::move(cmd), std::move(args));
    return wait(got);
}

}  // namespace door_test
