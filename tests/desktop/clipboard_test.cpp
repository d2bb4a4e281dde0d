// The desktop's GTK clipboard writer under Xvfb: the copies of bundles and files read back by a
// second process (xclip), as a program that pastes would see them; the wait on a busy main
// loop; and the errors without a display or without any clipboard facility.
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "core/ai/share.hpp"
#include "core/base/i18n.hpp"
#include "core/platform/pasteboard.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/main_loop.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

namespace clipboard_test {

using testing_support::error_text;
using testing_support::LangGuard;

// Xvfb, GTK opened on it and its main loop on a thread of its own, as the desktop's main thread
// runs it; the writer installed into the core's slot. One per test program run.
class ClipboardE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new testing_support::Xvfb("320x240x24");
        server->use();
        std::promise<bool> opened;
        auto ready = opened.get_future();
        loop = new std::thread([&opened] {
            gdk_set_allowed_backends("x11");
            bool display = gtk_init_check(nullptr, nullptr);
            opened.set_value(display);
            if (display) gtk_main();
        });
        display = ready.get();
    }
    static void TearDownTestSuite() {
        pasteboard::install(nullptr);
        if (display) (void)klipso_desktop::main_loop::call([] { gtk_main_quit(); }, std::chrono::seconds(60));
        loop->join();
        delete loop;
        delete server;
    }
    void SetUp() override {
        ASSERT_TRUE(display) << server->reach();
        klipso_desktop::clipboard::install(true, std::chrono::seconds(30));
    }
    void TearDown() override { pasteboard::install(nullptr); }

    // What a second program reads from the clipboard in one form; nullopt when it is not offered.
    static std::optional<std::string> paste(const std::string& target) {
        auto got = testing_support::run({"timeout", "60", "xclip", "-selection", "clipboard", "-o", "-t", target});
        if (got.status != 0) return std::nullopt;
        return got.out;
    }
    static std::vector<std::string> targets() {
        std::vector<std::string> names;
        std::istringstream in(paste("TARGETS").value_or(""));
        for (std::string line; std::getline(in, line);) names.push_back(line);
        return names;
    }
    static bool offers(const std::string& target) {
        auto all = targets();
        return std::find(all.begin(), all.end(), target) != all.end();
    }

    static inline testing_support::Xvfb* server = nullptr;
    static inline std::thread* loop = nullptr;
    static inline bool display = false;
    LangGuard zh{i18n::Lang::ZhCN};
};

TEST_F(ClipboardE2E, OneChangeOffersTextHtmlAndTheFileList) {
    const std::string markdown = "# Talk\n\n- 标题：a < b && c > d\n";
    share::copy_bundle(markdown, {"/x/frame-01.jpg", "/x/a b/ü.jpg"});
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "text/html", "text/uri-list",
                               "x-special/gnome-copied-files"})
        EXPECT_TRUE(offers(target)) << target;
    EXPECT_EQ(paste("UTF8_STRING"), markdown);
    EXPECT_EQ(paste("text/plain;charset=utf-8"), markdown);
    EXPECT_EQ(paste("text/html"), "<pre># Talk\n\n- 标题：a &lt; b &amp;&amp; c > d\n</pre>");
    EXPECT_EQ(paste("text/uri-list"), "file:///x/frame-01.jpg\r\nfile:///x/a%20b/%C3%BC.jpg\r\n");
    EXPECT_EQ(paste("x-special/gnome-copied-files"), "copy\nfile:///x/frame-01.jpg\nfile:///x/a%20b/%C3%BC.jpg");

    // A list of files replaces everything: no text or HTML is left from the bundle.
    share::copy_files({"/videos/talk.mp4"});
    EXPECT_FALSE(offers("UTF8_STRING"));
    EXPECT_FALSE(offers("text/html"));
    EXPECT_EQ(paste("text/uri-list"), "file:///videos/talk.mp4\r\n");
    EXPECT_EQ(paste("x-special/gnome-copied-files"), "copy\nfile:///videos/talk.mp4");
}

TEST_F(ClipboardE2E, HtmlEscapesLessThanAndAmpersandOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"a < b", "<pre>a &lt; b</pre>"},
        {"x && y", "<pre>x &amp;&amp; y</pre>"},
        {"c > d \"q\" 'q'", "<pre>c > d \"q\" 'q'</pre>"},
        {"&lt;", "<pre>&amp;lt;</pre>"},
        {"<&>", "<pre>&lt;&amp;></pre>"},
        {"", "<pre></pre>"},
    };
    for (const auto& [text, html] : cases) {
        share::copy_bundle(text, {});
        EXPECT_EQ(paste("text/html"), html) << text;
        EXPECT_EQ(paste("UTF8_STRING"), text);
    }
}

TEST_F(ClipboardE2E, RecopyOfAStoredResult) {
    share::recopy(json::parse(R"({"markdown":"again","frames":["/b/frame-01.jpg",3,"/b/frame-02.jpg"]})"));
    EXPECT_EQ(paste("UTF8_STRING"), "again");
    EXPECT_EQ(paste("text/uri-list"), "file:///b/frame-01.jpg\r\nfile:///b/frame-02.jpg\r\n") << "the number is skipped";

    // Without "markdown": an error, and the clipboard keeps what it held.
    EXPECT_EQ(error_text([] { share::recopy(json::parse(R"({"frames":["/c/frame-01.jpg"]})")); }),
              "这次整理的内容已经找不到了");
    EXPECT_EQ(paste("UTF8_STRING"), "again");
    EXPECT_EQ(paste("text/uri-list"), "file:///b/frame-01.jpg\r\nfile:///b/frame-02.jpg\r\n");

    // No frames: text and HTML with an empty file list.
    share::recopy(json::parse(R"({"markdown":"no frames"})"));
    EXPECT_EQ(paste("UTF8_STRING"), "no frames");
    EXPECT_TRUE(offers("text/uri-list"));
    EXPECT_EQ(paste("text/uri-list"), "");
    EXPECT_EQ(paste("x-special/gnome-copied-files"), "copy");
}

TEST_F(ClipboardE2E, ABusyLoopTimesTheWriteOutAndTheLoopsOwnThreadWritesAtOnce) {
    share::copy_bundle("before", {});
    // The loop is held up by other work for longer than the writer waits.
    std::promise<void> release;
    std::promise<void> holding;
    struct Hold {
        std::promise<void>* holding;
        std::shared_future<void> release;
    } hold{&holding, release.get_future().share()};
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* h = static_cast<Hold*>(data);
            h->holding->set_value();
            h->release.wait();
            return G_SOURCE_REMOVE;
        },
        &hold);
    holding.get_future().wait();
    klipso_desktop::clipboard::Writer impatient(true, std::chrono::milliseconds(200));
    EXPECT_EQ(error_text([&] { impatient.write({"late", std::nullopt, std::nullopt}); }), "剪贴板没有及时响应");
    release.set_value();
    // The dropped write never runs, however late the loop comes to it.
    ASSERT_TRUE(klipso_desktop::main_loop::call([] {}, std::chrono::seconds(60)));
    EXPECT_EQ(paste("UTF8_STRING"), "before");

    // A copy made on the loop's own thread (a command handled there) runs at once.
    std::string error = "not run";
    ASSERT_TRUE(klipso_desktop::main_loop::call(
        [&] {
            error = error_text([] { share::copy_bundle("from the loop", {"/l/x.jpg"}); });
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(error, "no error");
    EXPECT_EQ(paste("UTF8_STRING"), "from the loop");

    // An exception of the posted work reaches the caller.
    EXPECT_THROW((void)klipso_desktop::main_loop::call([] { throw std::runtime_error("x"); }, std::chrono::seconds(60)),
                 std::runtime_error);
}

// No display (GTK could not open one) and no facility at all (the command-line program).
TEST(Clipboard, WithoutADisplayOrAFacilityTheCopyFails) {
    LangGuard zh(i18n::Lang::ZhCN);
    klipso_desktop::clipboard::install(false);
    EXPECT_EQ(error_text([] { share::copy_files({"/a"}); }), "没有图形界面，用不了剪贴板");
    pasteboard::install(nullptr);
    EXPECT_EQ(error_text([] { share::copy_bundle("x", {}); }), "这里没有可用的剪贴板");
    LangGuard en(i18n::Lang::En);
    klipso_desktop::clipboard::install(false);
    EXPECT_EQ(error_text([] { share::copy_files({"/a"}); }), "There's no graphical display, so the clipboard can't be used");
    pasteboard::install(nullptr);
}

}  // namespace clipboard_test
