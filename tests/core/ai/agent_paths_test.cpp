// Where a tool's input comes from and where its result goes: the item or file a tool works
// on, the checks of an exact output, the output folder, and producing and placing a result.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/ai/agent.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"
#include "../media/ffmpeg_fixtures.hpp"

namespace fs = std::filesystem;
using testing_support::error_message;
using json::Value;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// A fresh folder on another file system than /dev/shm: inside the build tree.
class BuildTreeDir {
public:
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string,
    // and path_ is set only after the real name is known. The folder lands under the current
    // directory of the test run.
    BuildTreeDir() {
        std::string tmpl = (fs::current_path() / "agent-paths-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~BuildTreeDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Lists one level only, hidden names included, so a forgotten ".klipso-…" entry makes a comparison
// fail. Directory order is unspecified, hence the sort; expected lists have to be sorted too. A
// missing folder throws.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// Points HOME at a fresh folder for each test, so "~/" paths never reach the real home. home has
// to stay declared before home_env, whose initialiser reads its path; in reverse order, the
// variable is restored before the folder goes.
class AgentPaths : public ::testing::Test {
protected:
    // The tests compare whole messages, so the language is pinned to the one they are written in.
    void SetUp() override { i18n::set_current(i18n::Lang::ZhCN); }
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
};

}  // namespace

// Only a leading "~/" is replaced. A bare "~", a "~x" form and a "~" further inside the path come
// back unchanged.
TEST_F(AgentPaths, HomeExpansion) {
    EXPECT_EQ(agent::expand("~/Movies/a.mp4"), home.path() / "Movies/a.mp4");
    EXPECT_EQ(agent::expand("~"), fs::path("~"));
    EXPECT_EQ(agent::expand("~x/a"), fs::path("~x/a"));
    EXPECT_EQ(agent::expand("/abs/~/a"), fs::path("/abs/~/a"));
}

// Each row gives one requested output and the path or refusal expected for it. The files made
// first supply the collisions: the input itself, someone else's file, a folder with a media name,
// a link to the input and a link to nothing.
TEST_F(AgentPaths, ResolveOutput) {
    TempDir data;
    auto input = home / "Movies/in.mp4";
    write_text(input, "media");
    write_text(home / "Movies/taken.mp4", "someone's");
    fs::create_directories(home / "Movies/folder.mp4");
    fs::create_symlink(input, home / "Movies/link.mp4");
    // A check that follows links would report this name as free. The row that uses it expects
    // OUTPUT_EXISTS, so the link itself counts as something already there.
    fs::create_symlink(home / "nowhere", home / "Movies/dangling.mp4");
    // This text has no code in front, unlike the two below; the row that uses it adds "BAD_OUTPUT:
    // ".
    const std::string ext = "这个结果是 .mp4 文件，output 的扩展名要一致";
    const std::string folder = "BAD_OUTPUT: output 要写到文件名；只想指定文件夹请用 output_dir";
    const std::string itself = "BAD_OUTPUT: 不能用结果覆盖原文件本身";
    auto taken = (home / "Movies/taken.mp4").string();
    struct Case {
        std::string output;
        bool adv, overwrite;
        std::string answer;  // the path, or the error text
    };
    // A missing extension is appended ("clip" becomes clip.mp4), while one that differs only in
    // case is kept as typed (clip.MP4). Without adv, an existing file is refused with advice to
    // pick another name; with adv, the message mentions overwrite. Even with both flags true, the
    // input itself and the data folder stay refused.
    const Case cases[] = {
        {"~/Movies/clip", false, false, (home / "Movies/clip.mp4").string()},
        {"~/Movies/clip.MP4", false, false, (home / "Movies/clip.MP4").string()},
        {"~/Movies/clip.mov", false, false, "BAD_OUTPUT: " + ext},
        {"~/Movies/new-folder/", false, false, folder},
        {"~/Movies/folder.mp4", false, false, folder},
        {"Movies/clip.mp4", false, false, "BAD_OUTPUT: output 要写完整路径，比如 ~/Movies/片段.mp4"},
        {input.string(), true, true, itself},
        {"~/Movies/link.mp4", true, true, itself},
        {"~/Movies/../Movies/in.mp4", true, true, itself},
        {"~/Movies/nothing/../in", true, true, itself},  // compared as written when it does not resolve
        {taken, false, false, "OUTPUT_EXISTS: 「" + taken + "」已经存在。普通模式下 Klipso 不会覆盖已有文件，请换个文件名"},
        {taken, true, false, "OUTPUT_EXISTS: 「" + taken + "」已经存在。确实要覆盖的话传 overwrite: true"},
        {taken, true, true, taken},
        {"~/Movies/dangling.mp4", true, false,
         "OUTPUT_EXISTS: 「" + (home / "Movies/dangling.mp4").string() + "」已经存在。确实要覆盖的话传 overwrite: true"},
        {(data / "library.mp4").string(), true, true, "BAD_OUTPUT: output 不能放在 Klipso 自己的数据文件夹里"},
        {(data / "engines/../x.mp4").string(), false, false, "BAD_OUTPUT: output 不能放在 Klipso 自己的数据文件夹里"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        std::string got;
        // The lambda stores the path in got as well as returning it, because error_message hands
        // back only the error text, which is empty when nothing was thrown.
        auto error = error_message([&] { return got = agent::resolve_output(input, c.output, "mp4", c.adv, c.overwrite, data.path()).string(); });
        EXPECT_EQ(error.empty() ? got : error, c.answer);
    }
}

// No folder requested is a valid answer and stays nullopt. A requested one is expanded and created
// along with its missing parents, as "new/deep" shows.
TEST_F(AgentPaths, OutputFolder) {
    const fs::path data = home / "data";
    EXPECT_EQ(agent::check_dir(std::nullopt, data), std::nullopt);
    EXPECT_EQ(agent::check_dir("~/new/deep", data), home.path() / "new/deep");
    EXPECT_TRUE(fs::is_directory(home / "new/deep"));
    // A regular file in the middle of the path means the folder below it cannot be created, which
    // gives the not-writable error.
    write_text(home / "file", "x");
    EXPECT_EQ(error_message([&] { return agent::check_dir("~/file/below", data); }),
              "OUTPUT_NOT_WRITABLE: 要保存到的位置「" + (home / "file/below").string() + "」不能写入，可能是移动硬盘没有连接");
}

// Refused before anything is created: a folder name with a line break, and any spelling of a
// folder inside the data folder.
TEST_F(AgentPaths, OutputFolderRefusals) {
    const fs::path data = home / "data";
    fs::create_directories(data);
    // A second spelling of the data folder: "~/to-data/x" has no "data" component, so comparing
    // the text alone would let it through.
    fs::create_directory_symlink(data, home / "to-data");
    struct Case {
        std::string dir;
        std::string error;
    } cases[] = {
        {"~/a\nb", "BAD_OUTPUT: output_dir 里不能有换行"},
        {"~/a\rb", "BAD_OUTPUT: output_dir 里不能有换行"},
        {"~/data", "BAD_OUTPUT: output_dir 不能放在 Klipso 自己的数据文件夹里"},
        {"~/data/videos", "BAD_OUTPUT: output_dir 不能放在 Klipso 自己的数据文件夹里"},
        {"~/new/../data//work/x", "BAD_OUTPUT: output_dir 不能放在 Klipso 自己的数据文件夹里"},
        {"~/to-data/x", "BAD_OUTPUT: output_dir 不能放在 Klipso 自己的数据文件夹里"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message([&] { return agent::check_dir(c.dir, data); }), c.error) << c.dir;
    }
    // Checks that the refusals came first: neither "new" nor a folder with a line break in its
    // name was made, and the data folder below is still empty.
    EXPECT_EQ(entries(home.path()), (std::vector<std::string>{"data", "to-data"}));
    EXPECT_EQ(entries(data), std::vector<std::string>{});
    // An exact output obeys the same line-break rule, but its message names output instead of
    // output_dir.
    EXPECT_EQ(error_message([&] { return agent::resolve_output(home / "in.mp4", (home / "a\nb.mp4").string(), "mp4", false, false, data); }),
              "BAD_OUTPUT: output 里不能有换行");
}

// What a call killed before its end left beside its output goes with the next call that
// writes there: only entries of exactly our shape whose process is gone, never through a link.
TEST_F(AgentPaths, ScratchOfADeadProcessGoesWithTheNextCall) {
    BuildTreeDir dir;
    // Gets the id of a process known to have ended. The child leaves through _exit so that it runs
    // none of the test program's exit handlers.
    pid_t child = ::fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    // Reaping matters: until waitpid collects it, the ended child still holds its process id and
    // could pass for a running one.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child), live = std::to_string(::getpid());
    fs::create_directories(dir / "sub");
    fs::create_directories(dir / "outside");
    write_text(dir / "outside/keep.txt", "keep");
    // Both accepted shapes: ".klipso-" or ".klipso-copy-", then process id, number, number. The
    // first becomes a filled folder and the second a plain file, so both kinds have to be removed.
    const std::string gone[] = {".klipso-" + dead + "-1700000000000-0", ".klipso-copy-" + dead + "-1700000000000-1"};
    // Each name misses one condition: the process is alive, the second field is not a number, the
    // entry will be a link, there is one field too many, or the name does not begin with
    // ".klipso-".
    const std::string kept[] = {".klipso-" + live + "-1700000000000-2", ".klipso-" + dead + "-x-3",
                                ".klipso-" + dead + "-1700000000000-4", ".klipso-" + dead + "-1-5-6", "clip.klipso-1-2-3"};
    fs::create_directories(dir / "sub" / gone[0] / "deep");
    write_text(dir / "sub" / gone[0] / "deep/half.mp4", "half");
    write_text(dir / "sub" / gone[1], "copy");
    fs::create_directories(dir / "sub" / kept[0]);
    fs::create_directories(dir / "sub" / kept[1]);
    fs::create_directory_symlink(dir / "outside", dir / "sub" / kept[2]);  // a link in that shape
    fs::create_directories(dir / "sub" / kept[3]);
    write_text(dir / "sub" / kept[4], "x");

    auto out = dir / "sub/clip.mp4";
    // Writing to sub/clip.mp4 is what sets off the clearing of sub. The work itself succeeds, so
    // clip.mp4 joins the kept names in the expected list.
    EXPECT_EQ(agent::produce_at(out, std::nullopt, false, [](const std::optional<fs::path>& folder) {
                  write_text(folder.value() / "made.mp4", "one");
                  return folder.value() / "made.mp4";
              }),
              out);
    std::vector<std::string> expected(std::begin(kept), std::end(kept));
    expected.push_back("clip.mp4");
    std::ranges::sort(expected);
    EXPECT_EQ(entries(dir / "sub"), expected);
    // The linked folder's content survives, so the removal did not go through the link.
    EXPECT_EQ(testing_support::read_text(dir / "outside/keep.txt"), "keep");
}

// The blocks build on each other and have to stay in order: the first leaves clip.mp4, the second
// late.mp4, and each later listing expects exactly those two. A scratch folder left in sub would
// show up as an extra name.
TEST_F(AgentPaths, ProduceAtLeavesNoScratchFolder) {
    BuildTreeDir dir;
    auto out = dir / "sub/clip.mp4";
    // Makes the work callback: it writes the content into the folder it is handed and returns that
    // file for placing. The content is captured by value because the parameter is gone by the time
    // the callback runs.
    auto making = [](std::string content) {
        return [content](const std::optional<fs::path>& folder) {
            auto file = folder.value() / "made.mp4";
            write_text(file, content);
            return file;
        };
    };
    {
        SCOPED_TRACE("success");
        EXPECT_EQ(agent::produce_at(out, std::nullopt, false, making("one")), out);
        EXPECT_EQ(testing_support::read_text(out), "one");
        EXPECT_EQ(entries(dir / "sub"), (std::vector<std::string>{"clip.mp4"}));
    }
    {
        SCOPED_TRACE("the output taken while the work ran");
        auto late = dir / "sub/late.mp4";
        auto error = error_message([&] {
            return agent::produce_at(late, std::nullopt, false, [&](const std::optional<fs::path>& folder) {
                // The name is still free when the call begins and is taken only during the work,
                // so the refusal has to come when the result is placed.
                write_text(late, "someone else's");
                return making("two")(folder);
            });
        });
        EXPECT_EQ(error, "OUTPUT_EXISTS: 「" + late.string() + "」已经存在，Klipso 不会覆盖它");
        EXPECT_EQ(testing_support::read_text(late), "someone else's");
        EXPECT_EQ(entries(dir / "sub"), (std::vector<std::string>{"clip.mp4", "late.mp4"}));
    }
    {
        SCOPED_TRACE("the work fails");
        auto error = error_message([&] {
            // The return type is spelled out because the body only throws; otherwise it would be
            // deduced as void.
            return agent::produce_at(dir / "sub/failed.mp4", std::nullopt, false, [&](const std::optional<fs::path>& folder) -> fs::path {
                write_text(folder.value() / "half.mp4", "half");
                throw errors::Error("ffmpeg failed");
            });
        });
        EXPECT_EQ(error, "ffmpeg failed");
        EXPECT_EQ(entries(dir / "sub"), (std::vector<std::string>{"clip.mp4", "late.mp4"}));
    }
    {
        SCOPED_TRACE("a stop request");
        std::stop_source stop;
        auto error = error_message([&] {
            return agent::produce_at(dir / "sub/stopped.mp4", std::nullopt, false,
                                     [&](const std::optional<fs::path>& folder) -> fs::path {
                                         write_text(folder.value() / "part.mp4", "part");
                                         // The stop is requested from inside the work, after a
                                         // partial file exists, so there is something to clean up
                                         // when Cancelled is thrown.
                                         stop.request_stop();
                                         throw errors::Cancelled();
                                     },
                                     stop.get_token());
        });
        EXPECT_EQ(error, "CANCELLED");
        EXPECT_EQ(entries(dir / "sub"), (std::vector<std::string>{"clip.mp4", "late.mp4"}));
    }
    {
        SCOPED_TRACE("overwriting, and no exact output");
        EXPECT_EQ(agent::produce_at(out, std::nullopt, true, making("three")), out);
        EXPECT_EQ(testing_support::read_text(out), "three");
        // Without an exact output, the work gets the requested folder itself instead of a scratch
        // one, and its path comes back as it is. The file is never written here, so only the path
        // is compared.
        auto automatic = agent::produce_at(std::nullopt, dir / "auto", false, [&](const std::optional<fs::path>& folder) {
            EXPECT_EQ(folder, dir / "auto");
            return dir / "auto/x.mp4";
        });
        EXPECT_EQ(automatic, dir / "auto/x.mp4");
        EXPECT_EQ(entries(dir / "sub"), (std::vector<std::string>{"clip.mp4", "late.mp4"}));
    }
    // A bare file name has no folder part in which a scratch folder could be made, so it is
    // refused.
    EXPECT_EQ(error_message([&] { return agent::produce_at(fs::path("clip.mp4"), std::nullopt, false, making("x")); }),
              "BAD_OUTPUT: output 路径不对");
    // "plain" is a file, so nothing can be created below it. The error names that parent and not
    // the output.
    write_text(dir / "plain", "x");
    EXPECT_EQ(error_message([&] { return agent::produce_at(dir / "plain/a.mp4", std::nullopt, false, making("x")); }),
              "OUTPUT_NOT_WRITABLE: 要保存到的位置「" + (dir / "plain").string() + "」不能写入，可能是移动硬盘没有连接");
}

TEST_F(AgentPaths, PlaceAcrossFileSystems) {
    BuildTreeDir dir;
    TempDir unused;
    // /dev/shm is held in memory, apart from the build tree. A rename cannot cross file systems,
    // so place has to copy the content and then remove the source.
    std::string tmpl = "/dev/shm/klipso-agent-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    fs::path shm = tmpl;
    // Declared right after the folder is made, so it is removed however the test ends, a thrown
    // exception included.
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{shm};

    write_text(shm / "a.mp4", "moved across");
    agent::place(shm / "a.mp4", dir / "a.mp4", false);
    EXPECT_EQ(testing_support::read_text(dir / "a.mp4"), "moved across");
    EXPECT_FALSE(fs::exists(shm / "a.mp4"));

    // Nothing at the destination is replaced without permission, a dangling link included.
    write_text(shm / "b.mp4", "new");
    // The target does not exist, so a plain existence test on the link would answer no.
    fs::create_symlink(dir / "nowhere", dir / "link.mp4");
    // The comma expression gives the lambda a value to return, since the result of place is not
    // used.
    EXPECT_EQ(error_message([&] { return (agent::place(shm / "b.mp4", dir / "link.mp4", false), 0); }),
              "OUTPUT_EXISTS: 「" + (dir / "link.mp4").string() + "」已经存在，Klipso 不会覆盖它");
    // A refused move has to leave the source where it was; the next step then places the same file
    // with overwriting allowed.
    EXPECT_TRUE(fs::exists(shm / "b.mp4"));
    agent::place(shm / "b.mp4", dir / "a.mp4", true);
    EXPECT_EQ(testing_support::read_text(dir / "a.mp4"), "new");

    // A copy that fails leaves nothing at the destination, not even a part.
    fs::create_directories(shm / "not-a-file");
    // A folder as the source makes the copy fail. Only the start of the message is compared, as
    // the reason after the colon is not fixed here.
    auto error = error_message([&] { return (agent::place(shm / "not-a-file", dir / "c.mp4", false), 0); });
    EXPECT_TRUE(error.starts_with("OUTPUT_NOT_WRITABLE: 写不进「" + (dir / "c.mp4").string() + "」：")) << error;
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a.mp4", "link.mp4"}));
}

// Adds an open core on its own data folder. core is an optional because it can be opened only in
// SetUp, after the base class has set HOME and the language. Being the last member, it is
// destroyed before the data folder it works in.
class AgentPathsE2E : public AgentPaths {
protected:
    void SetUp() override {
        AgentPaths::SetUp();
        auto o = testing_support::core_options(data.path());
        o.owner = true;
        core.emplace(queue::Core::open(std::move(o)));
    }
    void TearDown() override { core->shutdown(); }
    ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    TempDir data;
    std::optional<queue::Core> core;
};

// The rows run against one library, in order. A usable asset_id wins over path, so a path that
// does not exist does no harm beside it. An id given as a string or as 1.5 counts as absent: the
// first then fails for lack of a path, the second falls back to its path. A blank path counts as
// none.
TEST_F(AgentPathsE2E, TargetItemOrFile) {
    auto clip = home / "Movies/a.mp4";
    fs::create_directories(clip.parent_path());
    fs::copy_file(ffmpeg_test::Clips::get("h264_aac_3s.mp4"), clip);
    auto gone = home / "gone.mp4";
    library::NewAsset known;
    known.kind = "video";
    known.title = "known";
    known.path = clip;
    auto known_id = core->library().add(known);
    // The same record is reused with a path that is never created, which gives a library item
    // whose file is missing.
    known.path = gone;
    known.title = "gone";
    auto gone_id = core->library().add(known);

    auto other = home / "b.mp4";
    fs::copy_file(clip, other);
    struct Case {
        std::string args;
        std::optional<std::int64_t> id;  // none: a new item
        fs::path path;
        std::string error;
    };
    const Case cases[] = {
        {"{\"asset_id\": " + std::to_string(known_id) + ", \"path\": \"/no/such\"}", known_id, clip, ""},
        {"{\"asset_id\": \"" + std::to_string(known_id) + "\"}", {}, {}, "需要 path 或 asset_id"},
        {"{\"asset_id\": " + std::to_string(gone_id) + "}", {}, {}, "文件已经不在了：" + gone.string()},
        {R"({"asset_id": 999})", {}, {}, "素材库里没有 id 为 999 的素材"},
        {R"({"asset_id": 1.5, "path": "~/Movies/a.mp4"})", known_id, clip, ""},
        {R"({"path": "~/missing.mp4"})", {}, {}, "FILE_NOT_FOUND: 找不到文件 " + (home / "missing.mp4").string()},
        {R"({"path": "   "})", {}, {}, "需要 path 或 asset_id"},
        {R"({"path": "~/b.mp4"})", std::nullopt, other, ""},
        // The known file under other spellings: the same item, never a second one.
        {R"({"path": "~/Movies/../Movies/a.mp4"})", known_id, clip, ""},
        {"{\"path\": \"" + home.path().string() + "//Movies/./a.mp4\"}", known_id, clip, ""},
        {R"({"path": "~/link.mp4"})", known_id, clip, ""},
    };
    // The table holds only text, so the link can be made after it, as long as it exists before the
    // loop.
    fs::create_symlink(clip, home / "link.mp4");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::pair<std::int64_t, fs::path> got;
        auto error = error_message([&] { return got = agent::target(*core, Value::parse(c.args)); });
        EXPECT_EQ(error, c.error);
        // Rows with an error have no id either, so they have to stop here and not be taken for new
        // items below.
        if (!c.error.empty()) continue;
        EXPECT_EQ(got.second, c.path);
        if (c.id) {
            EXPECT_EQ(got.first, *c.id);
        } else {
            // A file the library did not know is imported first, once.
            auto item = core->library().get(got.first);
            ASSERT_TRUE(item);
            EXPECT_EQ(item->path, other);
            // Asking again with the same arguments finds the item just imported instead of adding
            // another.
            EXPECT_EQ(agent::target(*core, Value::parse(c.args)).first, got.first);
        }
    }
    EXPECT_EQ(core->library().query({}).second, 3);  // known, gone and b.mp4
    // Messages that start with a code such as "FILE_NOT_FOUND: " carry their own; one without gets
    // the general FAILED.
    EXPECT_EQ(agent::error_json(std::make_exception_ptr(errors::Error("文件已经不在了：x")))["error"], "FAILED");
}

// At the next start, what killed calls left beside their exact outputs goes, found through the
// call log: calls still "run" or marked interrupted, never a live process's, and only entries
// of exactly our shape.
TEST_F(AgentPathsE2E, StartSweepsTheScratchOfInterruptedCalls) {
    pid_t child = ::fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = ".klipso-" + std::to_string(child) + "-1700000000000-0";
    const std::string live = ".klipso-" + std::to_string(::getpid()) + "-1700000000000-1";
    // Each folder gets the same pair, one entry of the ended process and one of this running
    // process, so differences afterwards come only from the state of the logged call.
    for (const char* folder : {"run", "interrupted", "done"}) {
        fs::create_directories(home / folder / dead / "deep");
        write_text(home / folder / dead / "deep/half.mp4", "half");
        fs::create_directories(home / folder / live);
    }
    // Logs a call whose output is written with "~/", so the sweep has to expand the path before it
    // can find the folder.
    auto start = [&](const char* folder) {
        Value args = Value::object();
        args["output"] = "~/" + std::string(folder) + "/clip.mp4";
        return core->library().call_start("test", "convert", args);
    };
    (void)start("run");
    core->library().call_end(start("done"), true, Value::object(), 5);
    (void)start("interrupted");
    // This marks the first "run" call as interrupted too, because it had not ended. That is why
    // "run" is started once more afterwards: the sweep then meets a call that is still open.
    core->library().interrupt_running_calls();
    (void)start("run");

    agent::sweep_interrupted(*core);
    EXPECT_EQ(entries(home / "run"), std::vector<std::string>{live});
    EXPECT_EQ(entries(home / "interrupted"), std::vector<std::string>{live});
    // The finished call's folder is not searched, so even the ended process's entry stays. Which
    // name sorts first depends on the two process ids, hence the sort.
    std::vector<std::string> both{dead, live};
    std::ranges::sort(both);
    EXPECT_EQ(entries(home / "done"), both);
}
