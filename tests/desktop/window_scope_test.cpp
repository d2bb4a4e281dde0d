// What the page lives on, without a window: the desktop's asset list and its decisions, the
// asset protocol's answers on real files, the event forwarder on a real core, and dropped links.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/i18n.hpp"
#include "core/model/model.hpp"
#include "core/platform/io.hpp"
#include "desktop/asset_scope.hpp"
#include "desktop/clip.hpp"
#include "desktop/shell/asset_protocol.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/startup.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"

namespace window_scope_test {

namespace fs = std::filesystem;
using klipso_desktop::asset_scope::Allowed;
using klipso_desktop::asset_scope::ShellScope;
namespace protocol = klipso_desktop::shell::asset_protocol;

// Takes the shell's place and writes down each request as text: "dir** " for a folder with all its
// levels, "dir* " for one level, "file " for a single file. Tests compare the whole list, so the
// order of calls counts too. The lock is there because the forwarder thread may add calls while
// the test thread reads them.
struct Recorder final : ShellScope {
    std::mutex lock;
    std::vector<std::string> calls;
    void allow_directory(const fs::path& dir, bool recursive) override {
        std::lock_guard guard(lock);
        calls.push_back((recursive ? "dir** " : "dir* ") + dir.string());
    }
    void allow_file(const fs::path& file) override {
        std::lock_guard guard(lock);
        calls.push_back("file " + file.string());
    }
    // Empties the list as it hands it out, so each expectation sees just the calls made since the
    // take before it.
    std::vector<std::string> take() {
        std::lock_guard guard(lock);
        return std::exchange(calls, {});
    }
};

library::Asset item(std::string type, fs::path path, std::optional<fs::path> thumb = std::nullopt) {
    library::Asset a;
    a.type = std::move(type);
    a.path = std::move(path);
    a.thumb = std::move(thumb);
    return a;
}

// The pointers lead into `items`, so that vector has to stay alive and unchanged for as long as
// the result is used.
std::vector<const library::Asset*> refs(const std::vector<library::Asset>& items) {
    std::vector<const library::Asset*> out;
    for (const auto& a : items) out.push_back(&a);
    return out;
}

TEST(AssetScope, OpensEachPathOnceAndOnlyWhatIsNotCovered) {
    using V = std::vector<std::string>;
    auto shell = std::make_shared<Recorder>();
    Allowed allowed(shell);

    // A trailing slash does not make another folder: the two requests reach the shell as one.
    allowed.allow_dir("/m/clips", false);
    allowed.allow_dir("/m/clips/", false);
    EXPECT_EQ(shell->take(), V{"dir* /m/clips"});
    // The folder is known already, but one level was open and now all are wanted. That widens the
    // access, so it has to reach the shell again.
    allowed.allow_dir("/m/clips", true);
    EXPECT_EQ(shell->take(), V{"dir** /m/clips"});
    // Both paths lie under the folder opened with all its levels. Asking for one level does not
    // narrow it, and the subfolder needs no entry of its own.
    allowed.allow_dir("/m/clips/./", false);
    allowed.allow_dir("/m/clips/deeper", true);
    EXPECT_EQ(shell->take(), V{});

    // Empty and relative paths are dropped without an error, as a folder and as a file alike.
    for (const char* bad : {"", "relative/dir", "./x"}) {
        allowed.allow_dir(bad, true);
        allowed.allow_file(bad);
    }
    EXPECT_EQ(shell->take(), V{});

    // The thumbs folder and a save folder open all levels deep, as at start.
    allowed.allow_dir("/data/thumbs", true);
    allowed.allow_dir("/home/u/Movies", true);
    // Discards the two folder calls, so the next take shows what the assets alone added.
    shell->take();

    // Five items, three calls. The two videos in /elsewhere open as single files, not as their
    // folder. c.mp4 and its thumb lie in folders already open. A page opens its folder one level
    // deep, since it needs the files beside it, and that folder then covers pic.png.
    const std::vector<library::Asset> items = {
        item("video", "/elsewhere/a.mp4"),
        item("video", "/elsewhere/b.mp4"),
        item("video", "/home/u/Movies/sub/c.mp4", fs::path("/data/thumbs/c.jpg")),
        item("page", "/docs/site/index.html"),
        item("image", "/docs/site/pic.png"),
    };
    allowed.allow_assets(refs(items));
    EXPECT_EQ(shell->take(), (V{"file /elsewhere/a.mp4", "file /elsewhere/b.mp4", "dir* /docs/site"}));

    // Files in an opened folder need nothing more, nor the same file twice.
    allowed.allow_file("/docs/site/other.png");
    allowed.allow_file("/elsewhere/a.mp4");
    EXPECT_EQ(shell->take(), V{});
    // A thumb outside the open folders opens the folder it lies in, not the file: /cache/t/y.jpg
    // gives "dir* /cache/t", while the audio file itself opens alone.
    const std::vector<library::Asset> audio = {item("audio", "/x/y.m4a", fs::path("/cache/t/y.jpg"))};
    allowed.allow_assets(refs(audio));
    EXPECT_EQ(shell->take(), (V{"file /x/y.m4a", "dir* /cache/t"}));
}

TEST(AssetScope, StartOpensTheSaveFoldersButNotDocuments) {
    testing_support::TempDir dir;
    auto o = testing_support::core_options(dir.path());
    auto core = queue::Core::open(std::move(o));
    const auto& paths = core.paths();
    auto shell = std::make_shared<Recorder>();
    // The free functions called below take no shell: they work on what this call set up for the
    // whole process, so it has to come first.
    klipso_desktop::asset_scope::init(core, shell);
    EXPECT_EQ(shell->take(), (std::vector<std::string>{"dir** " + paths.thumbs.string(), "dir** " + paths.videos.string(),
                                                       "dir** " + paths.music.string(),
                                                       "dir** " + paths.pictures.string()}));
    // Nothing opened the documents folder, so a file there goes to the shell by itself. The video
    // two levels down is covered by the recursive videos folder and makes no call.
    klipso_desktop::asset_scope::allow_file(paths.documents / "a.pdf");
    klipso_desktop::asset_scope::allow_file(paths.videos / "deep" / "a.mp4");
    EXPECT_EQ(shell->take(), std::vector<std::string>{"file " + (paths.documents / "a.pdf").string()});
    core.shutdown();
}

// ---- the protocol ----

std::string uri_of(const fs::path& path) {
    std::string out = "asset://localhost";
    // Goes byte by byte, so a character of several bytes becomes several escapes: é is C3 A9 and
    // gives "%C3%A9". The bytes must be unsigned, because std::isalnum is undefined for negative
    // values and %02X would print a sign-extended number.
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
        else {
            // Room for the percent sign, two hex digits and the closing NUL.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// Reads through the file the answer already holds open, not by path again, and only the span it
// names. A refusal holds no file and gives an empty string, which is what the 403 cases expect.
std::string body(protocol::Answer& got) {
    if (!got.file) return {};
    return platform::read_at(*got.file, got.offset, static_cast<std::size_t>(got.length));
}

TEST(AssetProtocol, ServesOnlyWhatTheScopeHolds) {
    testing_support::TempDir dir;
    const fs::path in = dir.path() / "in", out = dir.path() / "out";
    fs::create_directories(in / "sub");
    fs::create_directories(out);
    testing_support::write_text(in / "clip one.mp4", "video");
    testing_support::write_text(in / "sub" / "deep.txt", "deep");
    testing_support::write_text(in / "notes.txt", "notes");
    testing_support::write_text(out / "secret.txt", "secret");
    // One link leads out of the allowed folder and one stays inside it: where a link ends decides,
    // not where it lies.
    fs::create_symlink(out / "secret.txt", in / "to-out.txt");
    fs::create_symlink(in / "clip one.mp4", in / "to-in.mp4");
    // Opening a FIFO to read normally blocks until somebody writes. The .mp4 name makes sure it is
    // refused for what it is and not for its extension.
    ASSERT_EQ(::mkfifo((in / "pipe.mp4").c_str(), 0600), 0);

    protocol::Scope scope;
    scope.allow_dir(in, true);
    struct Case {
        std::string uri;
        int status;
        std::string type;
        std::string body;
    };
    // Dot-dot is refused even where it would end inside the scope: /sub/../clip%20one.mp4 names an
    // allowed file and still gets 403, and so does the encoded form. A missing file gets 403 as
    // well, the same as a forbidden one. A query after the path does not change which file is
    // meant.
    const std::vector<Case> cases = {
        {uri_of(in / "clip one.mp4"), 200, "video/mp4", "video"},
        {uri_of(in / "sub" / "deep.txt"), 200, "text/plain; charset=utf-8", "deep"},
        {uri_of(out / "secret.txt"), 403, "", ""},
        {uri_of(in) + "/sub/../clip%20one.mp4", 403, "", ""},
        {uri_of(in) + "/%2E%2E/out/secret.txt", 403, "", ""},
        {uri_of(in / "to-out.txt"), 403, "", ""},
        {uri_of(in / "to-in.mp4"), 200, "video/mp4", "video"},
        {uri_of(in / "pipe.mp4"), 403, "", ""},
        {uri_of(in / "missing.mp4"), 403, "", ""},
        {"asset://elsewhere" + (in / "clip one.mp4").string(), 403, "", ""},
        {uri_of(in / "clip one.mp4") + "?t=3", 200, "video/mp4", "video"},
        // The type is the opened name's: a NUL that would end the name early is refused, and an
        // encoded dot still names the type.
        {uri_of(in / "notes.txt") + "%00.html", 403, "", ""},
        {uri_of(in) + "/notes%2Etxt", 200, "text/plain; charset=utf-8", "notes"},
    };
    for (const auto& c : cases) {
        auto got = protocol::answer(scope, c.uri, std::nullopt);
        EXPECT_EQ(got.status, c.status) << c.uri;
        EXPECT_EQ(got.type, c.type) << c.uri;
        EXPECT_EQ(body(got), c.body) << c.uri;
    }

    // One level deep: the folder's own files, not its subfolders'.
    protocol::Scope flat;
    flat.allow_dir(in, false);
    // A single file can be allowed although its folder is not; secret.txt then answers 200 from
    // `out`.
    flat.allow_file(out / "secret.txt");
    EXPECT_EQ(protocol::answer(flat, uri_of(in / "clip one.mp4"), std::nullopt).status, 200);
    EXPECT_EQ(protocol::answer(flat, uri_of(in / "sub" / "deep.txt"), std::nullopt).status, 403);
    EXPECT_EQ(protocol::answer(flat, uri_of(out / "secret.txt"), std::nullopt).status, 200);

    // An allowed single file swapped for a link out of the scope, a FIFO or a device: refused
    // like the same inside an allowed folder, and at once.
    testing_support::write_text(out / "other.txt", "other");
    // Each kind of swap gets its own folder and its own scope, so the second round finds nothing
    // left over from the first.
    for (std::string swap : {"link", "fifo"}) {
        const fs::path single = dir.path() / ("single-" + swap) / "clip.mp4";
        fs::create_directories(single.parent_path());
        testing_support::write_text(single, "video");
        protocol::Scope one;
        one.allow_file(single);
        // Shows that the file was served before the swap, so the 403 further down can come only
        // from the swap.
        EXPECT_EQ(protocol::answer(one, uri_of(single), std::nullopt).status, 200) << swap;
        fs::remove(single);
        if (swap == "link") fs::create_symlink(out / "other.txt", single);
        else ASSERT_EQ(::mkfifo(single.c_str(), 0600), 0);
        // No writer ever opens this FIFO, so an answer that waited for one would not return. The
        // time limit holds the answer to deciding at once.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(protocol::answer(one, uri_of(single), std::nullopt).status, 403) << swap;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << swap;
    }
    // An item that was a link when it was allowed is the file it led to then.
    const fs::path linked = dir.path() / "single-linked" / "clip.mp4";
    fs::create_directories(linked.parent_path());
    fs::create_symlink(out / "other.txt", linked);
    protocol::Scope through;
    through.allow_file(linked);
    EXPECT_EQ(protocol::answer(through, uri_of(linked), std::nullopt).status, 200);
    fs::remove(linked);
    // The link now leads to secret.txt, while the scope took in other.txt when it was allowed. The
    // same URI therefore goes from 200 to 403.
    fs::create_symlink(out / "secret.txt", linked);
    EXPECT_EQ(protocol::answer(through, uri_of(linked), std::nullopt).status, 403);
    protocol::Scope device;
    // Allowing a device by name is not enough: /dev/zero is no regular file, and reading it would
    // never come to an end.
    device.allow_file("/dev/zero");
    EXPECT_EQ(protocol::answer(device, "asset://localhost/dev/zero", std::nullopt).status, 403);
}

TEST(AssetProtocol, EveryAnswerRunsNoScript) {
    testing_support::TempDir dir;
    testing_support::write_text(dir / "page.html", "<script>alert(1)</script>");
    protocol::Scope scope;
    scope.allow_dir(dir.path(), false);
    // One page that is served and one that is refused: the policy has to be on both answers.
    for (const auto& uri : {uri_of(dir / "page.html"), uri_of(dir / "missing.html")}) {
        auto got = protocol::answer(scope, uri, std::nullopt);
        const auto headers = protocol::headers_of(got, "klipso-app://localhost");
        // Looks the header up by the first half of each pair, so the name must match exactly,
        // letter case included.
        const auto policy = std::ranges::find(headers, std::string("Content-Security-Policy"),
                                              &std::pair<std::string, std::string>::first);
        // Must stop the test here, since the next lines read through the iterator.
        ASSERT_NE(policy, headers.end()) << uri;
        EXPECT_TRUE(policy->second.starts_with("default-src 'none'")) << policy->second;
        EXPECT_NE(policy->second.find("sandbox"), std::string::npos) << policy->second;
    }
}

TEST(AssetProtocol, AnswersOneByteRange) {
    testing_support::TempDir dir;
    std::string content;
    // The letters repeat every 26 bytes, so a slice that starts one byte off does not match:
    // offset 100 has to begin with 'w', because 100 % 26 is 22.
    for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
    testing_support::write_text(dir / "k.bin", content);
    protocol::Scope scope;
    scope.allow_dir(dir.path(), false);
    struct Case {
        std::string range;
        int status;
        std::uint64_t first, length;
        std::string content_range;
    };
    // A suffix counts from the end: -100 of 1000 bytes starts at 900. An end past the file is cut
    // to the last byte, so 900-5000 gives 900-999 and a length of 100. A start of 1000 is one past
    // the last byte, so nothing can be sent and the answer is 416, with the size alone in its
    // content range.
    const std::vector<Case> cases = {
        {"bytes=0-", 206, 0, 1000, "bytes 0-999/1000"},
        {"bytes=100-199", 206, 100, 100, "bytes 100-199/1000"},
        {"bytes=-100", 206, 900, 100, "bytes 900-999/1000"},
        {"bytes=900-5000", 206, 900, 100, "bytes 900-999/1000"},
        {"bytes=1000-", 416, 0, 0, "bytes */1000"},
        // Not a byte range at all: ignored, the whole file answers.
        {"bytes=abc", 200, 0, 1000, ""},
        {"bytes=abc-7", 200, 0, 1000, ""},
        {"items=0-5", 200, 0, 1000, ""},
        {"bytes=-", 200, 0, 1000, ""},
    };
    for (const auto& c : cases) {
        auto got = protocol::answer(scope, uri_of(dir / "k.bin"), c.range);
        EXPECT_EQ(got.status, c.status) << c.range;
        EXPECT_EQ(got.content_range.value_or(""), c.content_range) << c.range;
        EXPECT_EQ(got.total, 1000u) << c.range;
        // A 416 has no span to compare; its zeros for first and length only fill the table.
        if (c.status != 416) {
            EXPECT_EQ(body(got), content.substr(c.first, c.length)) << c.range;
        }
    }
    auto whole = protocol::answer(scope, uri_of(dir / "k.bin"), std::nullopt);
    EXPECT_EQ(whole.status, 200);
    EXPECT_FALSE(whole.content_range);
    EXPECT_EQ(body(whole), content);
}

TEST(AssetProtocol, RangesTheEndOfAHugeFileWithoutReadingIt) {
    testing_support::TempDir dir;
    const fs::path big = dir / "big.mkv";
    // Exactly 2^32 bytes, one more than 32 bits can count, so a size cut to 32 bits would come out
    // as 0 and fail the checks below.
    const std::uint64_t size = 4ull << 30;
    {
        // Writes just the last four bytes. Where the file system supports sparse files the rest
        // stays a hole, so the test needs neither the disk space nor the time for 4 GiB.
        auto fd = platform::open_file(big, O_WRONLY | O_CREAT, 0600);
        platform::write_at(fd, size - 4, "tail", big);
    }
    protocol::Scope scope;
    scope.allow_file(big);
    auto got = protocol::answer(scope, uri_of(big), "bytes=-4");
    EXPECT_EQ(got.status, 206);
    EXPECT_EQ(got.offset, size - 4);
    EXPECT_EQ(got.content_range, "bytes " + std::to_string(size - 4) + "-" + std::to_string(size - 1) + "/" +
                                     std::to_string(size));
    EXPECT_EQ(body(got), "tail");
}

// ---- the forwarder ----

class Forwarder : public ::testing::Test {
protected:
    // Opening the asset list makes calls of its own for the start folders. They are taken away
    // here, so a test sees only the folders that the forwarder opened.
    void SetUp() override {
        i18n::set_current(i18n::Lang::ZhCN);
        core.emplace(queue::Core::open(testing_support::core_options(dir.path())));
        shell = std::make_shared<Recorder>();
        klipso_desktop::asset_scope::init(*core, shell);
        shell->take();
    }
    // Runs before the members are destroyed, so the core shuts down while its folder still exists.
    void TearDown() override { core->shutdown(); }

    // Declared before the core because members are destroyed in reverse order: the folder must
    // outlast the core that works in it.
    testing_support::TempDir dir;
    std::optional<queue::Core> core;
    std::shared_ptr<Recorder> shell;
};

// Collects what the forwarder passes on, name and payload at the same index. The forwarder thread
// writes while the test thread polls size(), hence the lock. The mutex also makes it impossible to
// copy, so it is handed over by reference.
struct Sink {
    std::mutex lock;
    std::vector<std::string> names, payloads;
    void operator()(std::string_view name, std::string_view payload) {
        std::lock_guard guard(lock);
        names.emplace_back(name);
        payloads.emplace_back(payload);
    }
    std::size_t size() {
        std::lock_guard guard(lock);
        return payloads.size();
    }
};

TEST_F(Forwarder, PassesEveryEventUnchangedAndOpensNewFolders) {
    Sink sink;
    // The capture subscribes on the test thread before the new thread starts, so no event emitted
    // afterwards can be missed. The jthread asks for a stop and joins when it is destroyed, and
    // since it is declared after the sink it ends first.
    std::jthread forwarder([&, receiver = core->subscribe()](std::stop_token stop) mutable {
        klipso_desktop::forward_events(std::move(receiver), std::ref(sink), stop);
    });
    std::vector<model::Event> sent;
    json::Value settings = config::to_json(config::Settings{});
    // The folder is opened without the blanks around it, as "/media/new save", while the payload
    // must keep them as sent. The all-blank value after it opens nothing.
    settings["saveDir"] = "  /media/new save  ";
    sent.push_back({model::event::Settings{settings}});
    settings["saveDir"] = "   ";
    sent.push_back({model::event::Settings{settings}});
    // A finished download opens the folder of its file, one level deep: /downloads/today. The
    // quotes and the non-ASCII title check that the payload is the same JSON text that to_text
    // gives.
    sent.push_back({model::event::Finished{7, "片 \"名\"", "/downloads/today/clip.mp4", 12}});
    sent.push_back({model::event::Clipboard{"https://example.com/v?a=1&b=é"}});
    for (const auto& event : sent) core->emit(event);
    // Waits at most 6000 times 10 ms, one minute, and goes on as soon as all events are in.
    for (int i = 0; sink.size() < sent.size() && i < 6000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sink.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sink.names[i], "klipso://event");
        EXPECT_EQ(sink.payloads[i], model::to_text(sent[i]));
    }
    EXPECT_EQ(shell->take(), (std::vector<std::string>{"dir** /media/new save", "dir* /downloads/today"}));
}

TEST_F(Forwarder, KeepsTheOrderOfABurstAndSkipsWhatALaggingSinkMissed) {
    Sink sink;
    {
        // This thread lives only inside the block. Leaving it joins the thread, which is why the
        // sink can be read below without its lock.
        std::jthread forwarder([&, receiver = core->subscribe()](std::stop_token stop) mutable {
            klipso_desktop::forward_events(std::move(receiver), std::ref(sink), stop);
        });
        // After each emit the loop waits until the events sent, i + 1, are at most half the
        // channel's capacity ahead of those received. Nothing is dropped that way, and all 3,000
        // must arrive in order.
        for (std::uint64_t i = 0; i < 3000; ++i) {
            core->emit({model::event::JobRemoved{i}});
            // Never more than the channel holds ahead of the forwarder.
            while (i + 1 > sink.size() + queue::EVENT_CAPACITY / 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int i = 0; sink.size() < 3000 && i < 6000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(sink.size(), 3000u);
    for (std::uint64_t i = 0; i < 3000; ++i)
        ASSERT_EQ(sink.payloads[i], model::to_text(model::Event{model::event::JobRemoved{i}}));

    // A sink that stalls while 3,000 events go by loses the oldest and goes on with the rest.
    Sink late;
    std::mutex stall;
    // Taken before the thread starts, so the forwarder gets stuck on the first event it delivers
    // and the channel fills up behind it.
    std::unique_lock held(stall);
    std::jthread forwarder([&, receiver = core->subscribe()](std::stop_token stop) mutable {
        klipso_desktop::forward_events(
            std::move(receiver),
            [&](std::string_view name, std::string_view payload) {
                std::lock_guard wait(stall);
                late(name, payload);
            },
            stop);
    });
    // Sent without any wait. The test relies on the channel holding fewer events than this, or
    // nothing would be lost.
    for (std::uint64_t i = 0; i < 3000; ++i) core->emit({model::event::JobRemoved{i}});
    held.unlock();
    // Serves as the end mark: it is the newest event, so it is not among the oldest that get
    // dropped, and once it arrives nothing more follows.
    core->emit({model::event::Library{}});
    for (int i = 0; i < 6000; ++i) {
        {
            // Held only for the look at the last payload; the sleep comes after it is released, so
            // the forwarder can go on delivering.
            std::lock_guard guard(late.lock);
            if (!late.payloads.empty() && late.payloads.back() == R"({"type":"library"})") break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Declared after the forwarder thread, so it is released before that thread is joined. The
    // other way round, a delivery still under way would wait for this lock forever.
    std::lock_guard guard(late.lock);
    ASSERT_FALSE(late.payloads.empty());
    EXPECT_EQ(late.payloads.back(), R"({"type":"library"})");
    // 3,000 removals and the end mark make 3,001, so anything below that means at least one was
    // lost.
    EXPECT_LT(late.payloads.size(), 3001u);
    std::int64_t last = -1;
    // Stops before the last payload, the end mark, which has no id. Ids may have gaps but must
    // keep rising, so a repeat or a swap fails. Starting from -1 lets id 0 pass.
    for (std::size_t i = 0; i + 1 < late.payloads.size(); ++i) {
        auto id = json::parse(late.payloads[i]).at("id").get<std::int64_t>();
        EXPECT_GT(id, last);
        last = id;
    }
}

// ---- dropped links ----

TEST(DragLink, TakesTheFirstLinkOfTheLastDrop) {
    using klipso_desktop::drag_link::first_link;
    using klipso_desktop::shell::record_drop;
    // The last drop is kept for the whole process, so it is cleared first; otherwise the result
    // would depend on which test ran before.
    record_drop(std::nullopt, std::nullopt);
    EXPECT_EQ(first_link(), std::nullopt);
    // The first argument is a list with one link per line, the second is plain text. When both
    // hold a link, the list wins, and its first line is taken.
    record_drop("https://a.example/v1\nhttps://b.example/v2", "https://text.example/t");
    EXPECT_EQ(first_link(), "https://a.example/v1");
    record_drop(std::nullopt, "see https://text.example/t please");
    EXPECT_EQ(first_link(), "https://text.example/t");
    // The link begins after 4,096 other characters and a space, which is too far into the text to
    // be taken.
    record_drop(std::nullopt, std::string(4096, 'x') + " https://late.example/v");
    EXPECT_EQ(first_link(), std::nullopt);
    // A drop without a link still replaces the one before it: no older link comes back.
    record_drop(std::nullopt, "no link here");
    EXPECT_EQ(first_link(), std::nullopt);
}

TEST(DragLink, ADropOnTheMainWindowIsWhatItReads) {
    using klipso_desktop::drag_link::first_link;
    using klipso_desktop::shell::drag_drop;
    using klipso_desktop::shell::last_drop;
    using klipso_desktop::shell::record_drop;
    record_drop(std::nullopt, std::nullopt);
    // The URIs are kept as one text, a line for each and still percent-encoded. first_link passes
    // over the file and takes the web link.
    drag_drop("main", "drop", {"file:///tmp/a%20b.mp4", "https://example.com/v?id=1"}, 12, 34);
    EXPECT_EQ(last_drop(), "file:///tmp/a%20b.mp4\nhttps://example.com/v?id=1");
    EXPECT_EQ(first_link(), "https://example.com/v?id=1");
    // Passing over the window, leaving it, files alone or another window's drop leave it be.
    drag_drop("main", "enter", {"https://other.example/v"}, 1, 1);
    drag_drop("main", "leave", {}, 0, 0);
    // A drop that brings no URI at all keeps the earlier record. One that brings just a file URI,
    // as below, replaces it, and then there is no link to read.
    drag_drop("main", "drop", {}, 0, 0);
    drag_drop("login-bar", "drop", {"https://other.example/v"}, 1, 1);
    EXPECT_EQ(first_link(), "https://example.com/v?id=1");
    drag_drop("main", "drop", {"file:///tmp/c.mp4"}, 1, 1);
    EXPECT_EQ(first_link(), std::nullopt);
}

TEST(DragLink, TheMainViewKeepsToOurOwnPages) {
    using klipso_desktop::drag_link::nav_guard;
    using klipso_desktop::drag_link::own_page;
    EXPECT_TRUE(own_page("klipso-app://localhost/index.html"));
    EXPECT_TRUE(nav_guard("main", "klipso-app://localhost/index.html#/library"));
    // Documents that are not our pages, however close to ours they look: cancelled without an
    // event, as a dropped link of another scheme is.
    for (const char* other : {"asset://localhost/tmp/notes.html", "http://asset.localhost:8080/tmp/x.html",
                              "http://ipc.localhost:8080/", "http://klipso-app.localhost/", "about:blank",
                              "blob:klipso-app://localhost/1", "data:text/html,x", "IPC://x",
                              "klipso-app://localhost.evil/", "klipso-app://localhost", "file:///etc/hostname",
                              "javascript:alert(1)"}) {
        EXPECT_FALSE(own_page(other)) << other;
        EXPECT_FALSE(nav_guard("main", other)) << other;
    }
    // False cancels the navigation and true lets it go on. An ordinary web link is cancelled in
    // the main view, while the view labelled "login" may go anywhere, even to a file.
    EXPECT_FALSE(nav_guard("main", "https://example.com/"));
    EXPECT_TRUE(nav_guard("login", "https://example.com/"));
    EXPECT_TRUE(nav_guard("login", "file:///etc/hostname"));
}

}  // namespace window_scope_test
