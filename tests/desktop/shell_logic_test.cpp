// The desktop program's rules that need no window: the command line, the routes of go_to, the
// arithmetic that fits a window to its screen, which view may call what, how the command door
// reads arguments and answers, and the portal answers the file dialogs let GTK read.
#include <future>

#include <gtest/gtest.h>

#include "core/base/i18n.hpp"
#include "desktop/desktop.hpp"
#include "desktop/login/login.hpp"
#include "desktop/shell/inner.hpp"
#include "support/test_support.hpp"

namespace shell_logic_test {

using testing_support::LangGuard;

// Reading and judging are two steps: read_args hands back "settings" as the page although is_page
// refuses that word, so a caller needing a real page has to ask both. When `--page` is repeated
// the first value stays ("subs", not "agent"), and a last `--page` with nothing after it leaves
// the page empty.
TEST(DesktopStart, ReadsPageAndBackgroundFromTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> page;
        bool background;
    };
    const std::vector<Case> cases = {
        {{"--page", "library"}, "library", false},
        {{"--page"}, std::nullopt, false},
        {{"--page", "settings"}, "settings", false},
        {{"--page", "subs", "--page", "agent"}, "subs", false},
        {{"x", "--background"}, std::nullopt, true},
        {{"--background", "--page", "downloads"}, "downloads", true},
        {{"--Background", "page"}, std::nullopt, false},
    };
    // Flags are matched to the letter, so "--Background" sets nothing and a bare "page" is passed
    // over like any unknown word.
    for (const auto& c : cases) {
        auto got = klipso_desktop::read_args(c.args);
        EXPECT_EQ(got.page, c.page) << testing::PrintToString(c.args);
        EXPECT_EQ(got.background, c.background) << testing::PrintToString(c.args);
    }
    EXPECT_TRUE(klipso_desktop::is_page("library"));
    EXPECT_FALSE(klipso_desktop::is_page("settings"));
}

// What follows a `#` ends up as the query: "/agent?x#y" gives "/downloads?y", so the "?x" before
// it is not carried over. Leading slashes and repeated "app-" and ".html" fall away, and a name
// that is no page, such as "/Library" with a capital, becomes "/downloads" while its fragment is
// kept.
TEST(DesktopGoTo, RoutesHrefsToPages) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/library?asset=12", "/library?asset=12"},
        {"/downloads?paste", "/downloads?paste"},
        {"/extension", "/extension"},
        {"/settings", "/downloads"},
        {"app-library.html", "/library"},
        {"/downloads#x", "/downloads?x"},
        {"", "/downloads"},
        {"///app-app-subs.html.html#a?b", "/subs?a?b"},
        {"/agent?x#y", "/downloads?y"},
        {"/Library", "/downloads"},
        {"#t=5", "/downloads?t=5"},
    };
    for (const auto& [href, route] : cases) EXPECT_EQ(klipso_desktop::route_of(href), route) << href;
}

TEST(DesktopFit, ShrinksOnlyWhatDoesNotFit) {
    using klipso_desktop::fitted;
    // 1440×900 on 1280×800 (also at scale 2 on 2560×1600) becomes 0.94 of the screen.
    for (double scale : {1.0, 2.0}) {
        // Both sizes go in as device pixels with the screen's scale beside them, and the answer
        // comes back divided by that scale: at scale 2, 2560 / 2 × 0.94 is 1203.2 and 1600 / 2 ×
        // 0.94 is 752, the same as at scale 1.
        auto got = fitted({1280 * scale, 800 * scale, scale}, {1440 * scale, 900 * scale});
        ASSERT_TRUE(got);
        EXPECT_DOUBLE_EQ(got->width, 1203.2);
        EXPECT_DOUBLE_EQ(got->height, 752);
    }
    // No value means the window can stay as it is. A window exactly as large as the screen counts
    // as fitting, although it is larger than 0.94 of it (1353.6 × 846).
    EXPECT_FALSE(fitted({1920, 1080, 1}, {1440, 900}));
    EXPECT_FALSE(fitted({1440, 900, 1}, {1440, 900}));
    // Too wide only: the height stays.
    auto wide = fitted({1280, 1080, 1}, {1440, 900});
    // Each side is judged by itself: 1440 is over 1280 and shrinks to 1280 × 0.94, while 900 is
    // under 1080 and is left alone.
    ASSERT_TRUE(wide);
    EXPECT_DOUBLE_EQ(wide->width, 1203.2);
    EXPECT_DOUBLE_EQ(wide->height, 900);
    // Never under 360×560.
    auto tiny = fitted({320, 240, 1}, {1440, 900});
    // 0.94 of this screen would be 300.8 × 225.6. Both sides are below the floor, so the floor
    // wins even though the window is then larger than the screen.
    ASSERT_TRUE(tiny);
    EXPECT_DOUBLE_EQ(tiny->width, 360);
    EXPECT_DOUBLE_EQ(tiny->height, 560);
}

// The gate judges the view's label and the command's name, not whether such a command exists:
// "main" may call "anything". The login bar has a fixed list, and other labels are refused even
// `js_log`. Labels are compared to the letter, so "Main" is not "main".
TEST(DesktopGate, LetsEachViewCallItsOwnCommands) {
    using klipso_desktop::login::allowed;
    EXPECT_TRUE(allowed("main", "add_job"));
    EXPECT_TRUE(allowed("main", "anything"));
    for (auto cmd : {"js_log", "login_done", "login_cancel", "login_browser", "login_bar_state", "login_show_extension"})
        EXPECT_TRUE(allowed("login-bar", cmd)) << cmd;
    EXPECT_FALSE(allowed("login-bar", "add_job"));
    EXPECT_FALSE(allowed("login-bar", "login_open"));
    EXPECT_FALSE(allowed("page-reader", "js_log"));
    EXPECT_FALSE(allowed("login", "js_log"));
    EXPECT_FALSE(allowed("Main", "js_log"));
}

// A reply that keeps its one answer.
struct Kept : klipso_desktop::shell::Reply {
    // The flag tells resolve (true) from reject (false). A promise takes one value, so a command
    // that answered twice would throw std::future_error here instead of passing unnoticed.
    std::promise<std::pair<bool, json::Value>> answer;
    void resolve(const json::Value& value) override { answer.set_value({true, value}); }
    void reject(std::string text) override { answer.set_value({false, json::Value(text)}); }
};

std::pair<bool, json::Value> call(std::string label, std::string cmd, json::Value args) {
    auto reply = std::make_shared<Kept>();
    // The future is taken before the gate runs, so it catches an answer given inside the call as
    // well as one given later by another thread. `get` has no time limit: a command that never
    // answers hangs the test.
    auto got = reply->answer.get_future();
    klipso_desktop::invoke_gate({std::move(label), std::move(cmd), std::move(args), reply});
    return got.get();
}

TEST(DesktopGate, ReadsArgumentsAndAnswersWithTheirTexts) {
    // The refusals are compared word for word and some of them are translated, so the language is
    // fixed for the length of the test.
    LangGuard zh(i18n::Lang::ZhCN);
    struct Case {
        std::string label, cmd;
        json::Value args;
        bool ok;
        std::string text;
    };
    // The table also fixes the order of the checks: a view that may not call `add_job` is told so
    // before its missing arguments are looked at. Command names are not trimmed, hence the two
    // spaces in the answer to "add_job ". For `reveal`, a null path and an absent one give the
    // same text, and `open_url` refuses an upper-case scheme or a single slash just as it refuses
    // `file:`.
    const std::vector<Case> cases = {
        {"main", "js_log", {{"level", "info"}, {"msg", "line\nnext"}}, true, ""},
        {"login-bar", "js_log", {{"level", "error"}, {"msg", "x"}}, true, ""},
        {"page-reader", "js_log", {{"level", "info"}, {"msg", "x"}}, false, "js_log 不允许在这里调用"},
        {"login-bar", "add_job", json::Value::object(), false, "add_job 不允许在这里调用"},
        {"main", "Add_Job", json::Value::object(), false, "Command Add_Job not found"},
        {"main", "add_job ", json::Value::object(), false, "Command add_job  not found"},
        {"main", "js_log", {{"level", "info"}}, false,
         "invalid args `msg` for command `js_log`: command js_log missing required key msg"},
        {"main", "js_log", {{"level", 5}, {"msg", "x"}}, false,
         "invalid args `level` for command `js_log`: invalid type: integer `5`, expected a string"},
        {"main", "reveal", {{"path", nullptr}}, false, "文件还没有生成"},
        {"main", "reveal", json::Value::object(), false, "文件还没有生成"},
        {"main", "open_url", {{"url", "HTTP://x"}}, false, "只能打开网页链接"},
        {"main", "open_url", {{"url", "file:///x"}}, false, "只能打开网页链接"},
        {"main", "open_url", {{"url", "http:/x"}}, false, "只能打开网页链接"},
        {"main", "media_src", {{"path", "/x"}}, false, "media server not running"},
    };
    for (const auto& c : cases) {
        auto [ok, value] = call(c.label, c.cmd, c.args);
        EXPECT_EQ(ok, c.ok) << c.label << " " << c.cmd << " " << value.dump();
        // For a call that succeeds the flag alone is checked; the empty text in the table is not
        // compared with the value.
        if (!c.ok) {
            EXPECT_EQ(value, json::Value(c.text)) << c.label << " " << c.cmd;
        }
    }
}

// A portal's answer as it comes off the bus (received messages are locked), and what GTK reads
// of it: the chosen files, the answer's code and its other entries.
TEST(DesktopDialogs, PortalAnswerWithoutFilesGetsAnEmptyListOfThem) {
    struct Case {
        const char* what;
        const char* interface;
        const char* member;
        const char* body;  // GVariant text
        bool mended;       // an empty "uris" list is added, all else kept
    };
    const std::vector<Case> cases = {
        {"cancelled", "org.freedesktop.portal.Request", "Response", "(uint32 1, @a{sv} {})", true},
        {"ended otherwise", "org.freedesktop.portal.Request", "Response", "(uint32 2, {'choices': <@a(ss) []>})", true},
        {"chosen", "org.freedesktop.portal.Request", "Response", "(uint32 0, {'uris': <['file:///tmp/a b']>})", false},
        {"another signal", "org.freedesktop.portal.Request", "Closed", "(uint32 1, @a{sv} {})", false},
        {"another interface", "org.example.Request", "Response", "(uint32 1, @a{sv} {})", false},
        {"an answer of another shape", "org.freedesktop.portal.Request", "Response", "(uint32 1,)", false},
    };
    // A list is added when interface, member and body shape all fit and no "uris" entry is there.
    // The cases that miss one of these must come back as the very same message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GDBusMessage* in = g_dbus_message_new_signal("/org/freedesktop/portal/desktop/request/1_2/t", c.interface, c.member);
        GVariant* body = g_variant_parse(nullptr, c.body, nullptr, nullptr, nullptr);
        ASSERT_NE(body, nullptr);
        g_dbus_message_set_body(in, body);
        // A locked message refuses changes, so the list can't be written into `in`; a mended
        // answer has to be a new message.
        g_dbus_message_lock(in);
        // The extra reference goes to the function, and the test keeps its own. That lets it
        // compare pointers and read `in` afterwards, and it is why `out` and `in` are both
        // released below even when they are one object.
        GDBusMessage* out = klipso_desktop::shell::inner::with_chosen_files(g_object_ref(in));
        if (!c.mended) {
            EXPECT_EQ(out, in);
        } else {
            ASSERT_NE(out, in);
            GVariant* got = g_dbus_message_get_body(out);
            // The shape is checked first because g_variant_get with a format that does not match
            // the value is a programming error in GLib, not a result that can be tested.
            ASSERT_TRUE(g_variant_is_of_type(got, G_VARIANT_TYPE("(ua{sv})")));
            guint32 code = 0, was = 0;
            GVariant *results = nullptr, *before = nullptr;
            g_variant_get(got, "(u@a{sv})", &code, &results);
            g_variant_get(body, "(u@a{sv})", &was, &before);
            EXPECT_EQ(code, was);
            const char** uris = nullptr;
            // "^a&s" allocates the array but borrows the strings from `results`. So the array is
            // freed with g_free, the strings are not, and `results` must outlive both. An empty
            // list is an array whose first entry is the closing null.
            ASSERT_TRUE(g_variant_lookup(results, "uris", "^a&s", &uris));
            EXPECT_EQ(uris[0], nullptr);
            g_free(uris);
            // The other entries survive beside the new one: the cancelled answer grows from 0
            // entries to 1, the one with "choices" from 1 to 2.
            EXPECT_EQ(g_variant_n_children(results), g_variant_n_children(before) + 1);
            EXPECT_STREQ(g_dbus_message_get_path(out), g_dbus_message_get_path(in));
            g_variant_unref(results);
            g_variant_unref(before);
        }
        g_object_unref(out);
        g_object_unref(in);
    }
}

}  // namespace shell_logic_test
