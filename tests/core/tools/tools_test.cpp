// The tool box: locating programs, the managed engine against the shipped copy, the
// JavaScript runtime, prepared commands and the status report.
#include <gtest/gtest.h>

#include <fstream>

#include "core/model/config.hpp"
#include "core/base/i18n.hpp"
#include "core/tools/tools.hpp"
#include "core/tools/updater.hpp"
#include "support/test_support.hpp"

using testing_support::ScopedEnv;
using testing_support::TempDir;
using tools::Tool;

namespace {

void put_script(const std::filesystem::path& p, const std::string& text = "#!/bin/sh\n") {
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // That matters because some tests run the script right away, and Linux refuses to execute a
    // file still open for writing.
    std::ofstream(p) << text;
    // A newly written file has no execute permission, so without this step it could not be run as
    // a program.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// A managed engine of `version` in the data folder.
void install_engine(const std::filesystem::path& data, const std::string& version) {
    // Layout of a managed engine: one folder per version holding the program, and beside those
    // folders a state.json whose "active" names the version in use.
    auto dir = updater::engine_dir(data);
    put_script(dir / version / updater::flavor("desktop")->exe);
    // Must come after put_script, which creates the folders; an ofstream does not create missing
    // ones and would silently write nothing.
    std::ofstream(dir / "state.json") << R"({"active":")" << version << R"("})";
}

std::vector<std::string> args_of(const tools::Command& c) { return c.args; }

// A runner whose answers cannot be confused with the desktop's: Python has a fixed path, the
// JavaScript runtime is whatever the constructor got, and any other tool is reported missing by
// exception. It ignores the Toolbox it is handed, so overrides and sidecar play no part in its
// answers.
class AndroidRunner final : public tools::Runner {
public:
    explicit AndroidRunner(std::optional<std::filesystem::path> js) : js_(std::move(js)) {}
    std::string describe() const override { return "AndroidRunner"; }
    std::string kind() const override { return "android"; }
    std::filesystem::path locate(const tools::Toolbox&, Tool tool) const override {
        if (tool == Tool::Js && js_) return *js_;
        if (tool == Tool::Python) return "/data/python3";
        throw tools::missing("x");
    }
    // False even for tools that locate() can find. JavaScriptRuntimeChoice still expects a runtime
    // from this class, so that result has to come from locate().
    bool has(const tools::Toolbox&, Tool) const override { return false; }
    // The opposite of the "1" that the prepared Python command carries, which makes it visible
    // whose value won.
    std::vector<std::pair<std::string, std::string>> env() const override { return {{"PYTHONUTF8", "0"}}; }

private:
    std::optional<std::filesystem::path> js_;
};

}  // namespace

TEST(ToolBox, SearchPathAndExtraFolders) {
    TempDir dir;
    put_script(dir / "bin" / "klipso-fake-prog");
    put_script(dir / "home" / ".local" / "bin" / "klipso-home-prog");
    // Stays in force for both blocks below while PATH changes, so a hit on klipso-home-prog can
    // only come from the .local/bin folder under HOME.
    ScopedEnv home("HOME", (dir / "home").c_str());
    {
        // The first entry ends in a slash on purpose; the result must still equal the plainly
        // joined path.
        ScopedEnv path("PATH", (dir.path().string() + "/bin/:/usr/bin").c_str());
        EXPECT_EQ(tools::which("klipso-fake-prog"), dir / "bin" / "klipso-fake-prog");
        EXPECT_EQ(tools::which("klipso-home-prog"), dir / "home" / ".local" / "bin" / "klipso-home-prog");
        EXPECT_FALSE(tools::which("klipso-no-such-prog"));
        // A folder of the same name is no program.
        std::filesystem::create_directories(dir / "bin" / "klipso-folder");
        EXPECT_FALSE(tools::which("klipso-folder"));
    }
    {
        // Without a PATH value not even sh is found, so no default search path steps in, yet the
        // folders under HOME are still searched.
        ScopedEnv path("PATH", nullptr);
        EXPECT_FALSE(tools::which("sh"));
        EXPECT_TRUE(tools::which("klipso-home-prog"));
    }
}

TEST(ToolBox, JsKindAndSidecar) {
    struct Case {
        const char* path;
        const char* kind;
    };
    // The kind is read from the file name without regard to case, and the name need only contain
    // the known word: Node20 is node, QuickJS-ng is quickjs. An unknown name such as runtime, or a
    // path with no file name such as "/", falls back to deno.
    const Case cases[] = {{"/x/Node20", "node"}, {"/x/qjs", "quickjs"}, {"/x/runtime", "deno"},
                          {"/x/bun", "bun"},     {"/x/QuickJS-ng", "quickjs"}, {"/", "deno"}};
    for (const auto& c : cases) EXPECT_EQ(tools::js_kind(c.path), c.kind) << c.path;
    EXPECT_EQ(tools::sidecar_dir_of("/opt/klipso/klipso"), std::filesystem::path("/opt/klipso"));
    EXPECT_FALSE(tools::sidecar_dir_of("/"));
    auto js = tools::to_json(tools::JsRuntime{"/usr/bin/node", "node", "system"});
    EXPECT_EQ(js.dump(), R"({"kind":"node","path":"/usr/bin/node","source":"system"})");
}

// Walks down the order of lookup: a path from the settings, then the sidecar folder, then the
// search path, and finally tools::Missing.
TEST(ToolBox, DesktopLocateRule) {
    // The messages below are compared with Chinese text, so the language must be fixed before
    // anything throws.
    i18n::set_current(i18n::Lang::ZhCN);
    TempDir dir;
    ScopedEnv path("PATH", (dir / "bin").c_str());
    ScopedEnv home("HOME", (dir / "home").c_str());
    tools::Toolbox box;
    box.sidecar = dir / "sidecar";
    box.overrides = {{"yt-dlp", "/no/such/yt-dlp"}, {"aria2c", "/opt/aria2c"}};
    // An override is returned as it stands, without a check that the file exists. A wrong setting
    // thus stays visible instead of being quietly replaced by another copy.
    EXPECT_EQ(box.path(Tool::YtDlp), std::filesystem::path("/no/such/yt-dlp"));
    EXPECT_EQ(box.ytdlp_source(), "custom");
    EXPECT_EQ(box.path(Tool::Aria2c), std::filesystem::path("/opt/aria2c"));

    // The sidecar entry counts whatever it is; the search path comes after it.
    std::filesystem::create_directories(dir / "sidecar" / "ffmpeg");
    put_script(dir / "bin" / "ffmpeg");
    put_script(dir / "bin" / "ffprobe");
    // The sidecar entry is a mere folder here and still beats the executable on the search path.
    // ffprobe has no sidecar entry, so it comes from the search path.
    EXPECT_EQ(box.path(Tool::Ffmpeg), dir / "sidecar" / "ffmpeg");
    EXPECT_EQ(box.path(Tool::Ffprobe), dir / "bin" / "ffprobe");

    // Python: python3 first, then python; the missing name is python3.
    try {
        (void)box.path(Tool::Python);
        FAIL();
    } catch (const tools::Missing& e) {
        EXPECT_EQ(e.name, "python3");
        EXPECT_EQ(e.message, i18n::fill("没有找到 {name}，请在设置里指定路径或重新安装 Klipso", {{"name", "python3"}}));
        EXPECT_STREQ(e.what(), e.message.c_str());
    }
    put_script(dir / "bin" / "python");
    EXPECT_EQ(box.path(Tool::Python), dir / "bin" / "python");

    box.overrides.clear();
    EXPECT_THROW((void)box.path(Tool::YtDlp), tools::Missing);
    // The source is "system" even though path() has just thrown: it says which kind of copy would
    // be used, not that one was found.
    EXPECT_EQ(box.ytdlp_source(), "system");
    // The sidecar's yt-dlp is the shipped copy, not a sidecar lookup.
    put_script(dir / "sidecar" / "yt-dlp");
    EXPECT_EQ(box.path(Tool::YtDlp), dir / "sidecar" / "yt-dlp");
    EXPECT_EQ(box.ytdlp_source(), "bundled");

    try {
        (void)box.path(Tool::Js);
        FAIL();
    } catch (const tools::Missing& e) {
        // A missing JavaScript runtime is reported under the name deno, with its own message that
        // points to the runtime setting.
        EXPECT_EQ(e.name, "deno");
        EXPECT_EQ(e.message, "没有找到 deno，请在设置里指定 JS 运行时或重新安装 Klipso");
    }
}

TEST(ToolBox, ManagedEngineAgainstTheShippedCopy) {
    TempDir dir;
    ScopedEnv path("PATH", (dir / "bin").c_str());
    tools::Toolbox box;
    box.sidecar = dir / "sidecar";
    box.data_dir = dir / "data";
    install_engine(dir / "data", "1.2");
    auto managed = updater::engine_dir(dir / "data") / "1.2" / updater::flavor("desktop")->exe;
    // With nothing shipped there is nothing to compare against, so the managed engine is taken
    // whatever its version.
    EXPECT_EQ(box.managed_ytdlp_in_use(), managed) << "no shipped copy";
    EXPECT_EQ(box.ytdlp_source(), "managed");

    put_script(dir / "sidecar" / "yt-dlp");
    EXPECT_EQ(box.managed_ytdlp_in_use(), managed) << "a copy without a readable version";
    struct Case {
        const char* shipped;
        bool managed_in_use;
    };
    // The managed engine is 1.2 and loses only to a newer shipped copy. 1.10 is newer because
    // parts compare as numbers, 10 against 2, where a text comparison would say otherwise. A tie
    // goes to the managed engine, as does a version that cannot be read, and blanks around 1.1 do
    // not matter.
    for (auto c : {Case{"1.10", false}, Case{"1.2", true}, Case{"word", true}, Case{" 1.1 \n", true}}) {
        // Opening the stream truncates the file, and the temporary closes it before the checks, so
        // each case reads its own text only.
        std::ofstream(dir / "sidecar" / "version.txt") << c.shipped;
        EXPECT_EQ(box.managed_ytdlp_in_use().has_value(), c.managed_in_use) << c.shipped;
        EXPECT_EQ(box.path(Tool::YtDlp), c.managed_in_use ? managed : dir / "sidecar" / "yt-dlp") << c.shipped;
        EXPECT_EQ(box.ytdlp_source(), c.managed_in_use ? "managed" : "bundled") << c.shipped;
    }
    // The last case left the managed engine in use, so this shows that base_ytdlp() names the
    // shipped copy regardless of that choice.
    EXPECT_EQ(box.base_ytdlp(), dir / "sidecar" / "yt-dlp");

    // An engine whose program is gone counts as absent.
    std::filesystem::remove(managed);
    // state.json still names 1.2 as active; the missing program file alone rules the engine out.
    EXPECT_FALSE(box.managed_ytdlp_in_use());
}

// Candidates are added from the lowest rank to the highest without removing any, so each new
// answer proves that the newcomer beats those before it. Adding them in another order would prove
// less.
TEST(ToolBox, JavaScriptRuntimeChoice) {
    TempDir dir;
    ScopedEnv path("PATH", (dir / "bin").c_str());
    ScopedEnv home("HOME", (dir / "home").c_str());
    tools::Toolbox box;
    box.sidecar = dir / "sidecar";
    EXPECT_FALSE(box.js_runtime());
    put_script(dir / "home" / ".bun" / "bin" / "bun");
    EXPECT_EQ(box.js_runtime(), (tools::JsRuntime{dir / "home/.bun/bin/bun", "bun", "system"}));
    put_script(dir / "bin" / "node");
    EXPECT_EQ(box.js_runtime(), (tools::JsRuntime{dir / "bin/node", "node", "system"}));
    put_script(dir / "home" / ".deno" / "bin" / "deno");
    // deno under HOME beats node on the search path, so the kind of runtime outranks the place
    // where it was found.
    EXPECT_EQ(box.js_runtime()->path, dir / "home/.deno/bin/deno");
    put_script(dir / "sidecar" / "deno");
    EXPECT_EQ(box.js_runtime(), (tools::JsRuntime{dir / "sidecar/deno", "deno", "bundled"}));
    box.overrides = {{"js-runtime", "/opt/qjs"}};
    // /opt/qjs is never created by the test: the custom path is trusted unchecked, and its kind
    // comes from the name alone.
    EXPECT_EQ(box.js_runtime(), (tools::JsRuntime{"/opt/qjs", "quickjs", "custom"}));
    EXPECT_EQ(box.path(Tool::Js), std::filesystem::path("/opt/qjs"));

    // Another host's runner answers for itself; its failure means no runtime.
    auto android = box.with_runner(std::make_shared<AndroidRunner>(std::filesystem::path("/data/node")));
    // The copy takes the overrides along, and the custom /opt/qjs would answer before the runner
    // is asked.
    android.overrides.clear();
    EXPECT_EQ(android.js_runtime(), (tools::JsRuntime{"/data/node", "node", "bundled"}));
    // With no path given, locate() throws tools::Missing for the runtime, which js_runtime() must
    // turn into an empty result rather than pass on.
    auto none = box.with_runner(std::make_shared<AndroidRunner>(std::nullopt));
    none.overrides.clear();
    EXPECT_FALSE(none.js_runtime());
    EXPECT_EQ(box.runner->kind(), "desktop") << "the copy keeps its own runner";
}

TEST(ToolBox, PythonAndRuntimeCommands) {
    TempDir dir;
    ScopedEnv path("PATH", (dir / "bin").c_str());
    // With no certificate variable in the environment, the exact comparison of Python's variables
    // also shows that none is added for it.
    ScopedEnv certs("SSL_CERT_FILE", nullptr);
    put_script(dir / "bin" / "python3");
    put_script(dir / "bin" / "node");
    tools::Toolbox box;
    // A proxy is configured so that the exact comparisons below show it reaching neither Python
    // nor the JavaScript runtime.
    box.proxy_mode = "manual";
    box.proxy_url = "127.0.0.1:9";
    auto python = box.command(Tool::Python);
    EXPECT_EQ(python.program, dir / "bin" / "python3");
    EXPECT_TRUE(python.args.empty());
    EXPECT_EQ(python.in, tools::Stdio::Null);
    EXPECT_EQ(python.env, (std::map<std::string, std::optional<std::string>>{
                              {"PYTHONIOENCODING", "utf-8"}, {"PYTHONUNBUFFERED", "1"}, {"PYTHONUTF8", "1"}}));
    auto js = box.command(Tool::Js);
    EXPECT_TRUE(js.args.empty());
    EXPECT_TRUE(js.env.empty());
    // A runner's variables win over the prepared ones.
    auto android = box.with_runner(std::make_shared<AndroidRunner>(std::nullopt)).command(Tool::Python);
    EXPECT_EQ(android.program, std::filesystem::path("/data/python3"));
    EXPECT_EQ(android.env["PYTHONUTF8"], "0");
}

TEST(EngineVersion, ReadOncePerProgramFile) {
    TempDir dir;
    auto fake = dir / "yt-dlp";
    // The script appends a line to a log beside itself whenever it starts, which lets the test
    // count runs. Its output has blanks around the version and a second line, and neither may end
    // up in the result.
    put_script(fake, "#!/bin/sh\necho run >> \"$0.log\"\necho ' 2024.01.02 '\necho second line\n");
    tools::DesktopRunner runner;
    EXPECT_EQ(tools::engine_version(runner, fake), "2024.01.02");
    EXPECT_EQ(tools::engine_version(runner, fake), "2024.01.02");
    std::ifstream log(dir / "yt-dlp.log");
    std::string all((std::istreambuf_iterator<char>(log)), {});
    // One line after two calls: the second answer was remembered and did not start the program
    // again.
    EXPECT_EQ(all, "run\n");
    EXPECT_FALSE(tools::engine_version(runner, dir / "missing"));
}

TEST(Updater, VersionRules) {
    // A valid version starts with a digit and holds only digits and dots; empty parts, as in 1..2
    // or 1., are allowed.
    for (const char* ok : {"2025.01.15", "1..2", "1.", "0"}) EXPECT_TRUE(updater::valid_version(ok)) << ok;
    // The long number has 33 characters and is refused for its length; the last entry consists of
    // full-width digits, which do not count as digits here.
    for (const char* bad : {"", "v2025.01.15", ".1", "123456789012345678901234567890123", "２０２５"})
        EXPECT_FALSE(updater::valid_version(bad)) << bad;
    // Parsing is more lenient than valid_version(): it drops outer blanks and a leading v, and
    // reads the leading digits of each part, so 2rc3 gives 2 and a part without digits gives 0.
    EXPECT_EQ(updater::parse_version("  v2025.01.15 "), (std::vector<std::uint64_t>{2025, 1, 15}));
    EXPECT_EQ(updater::parse_version("1.2rc3"), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(updater::parse_version("a.5"), (std::vector<std::uint64_t>{0, 5}));
    EXPECT_EQ(updater::parse_version(""), (std::vector<std::uint64_t>{0}));
    // Twenty nines exceed the largest 64-bit value, about 1.8e19. Such a part becomes 0 instead of
    // wrapping round to some arbitrary number.
    EXPECT_EQ(updater::parse_version("99999999999999999999"), (std::vector<std::uint64_t>{0}));
    EXPECT_TRUE(updater::newer("2025.10.1", "2025.9.30"));
    // Leading zeros do not count, so 01 equals 1, and missing trailing parts count as 0, so 1.0 is
    // not newer than 1 while 1.0.1 is.
    EXPECT_FALSE(updater::newer("2025.01.15", "2025.1.15"));
    EXPECT_FALSE(updater::newer("1.0", "1"));
    EXPECT_FALSE(updater::newer("1", "1.0.1"));
    EXPECT_TRUE(updater::newer("1.0.1", "1"));
    EXPECT_EQ(updater::flavor("desktop"), (updater::Flavor{"yt-dlp_linux", "yt-dlp_linux", false}));
    EXPECT_EQ(updater::flavor("android")->exe, "yt-dlp");
    EXPECT_FALSE(updater::flavor("ios"));
}

TEST(Updater, StateFileReading) {
    TempDir dir;
    // A missing state file is no error: it reads as the default state.
    EXPECT_EQ(updater::load(dir.path()), updater::State{});
    auto state = updater::parse_state(
        R"({"active":"2025.01.15","previous":null,"lastCheck":5,"faults":2,"bad":["1"],"log":[[1,"a"]],"x":1})");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->active, "2025.01.15");
    EXPECT_EQ(state->last_check, 5);
    EXPECT_EQ(state->faults, 2u);
    EXPECT_EQ(state->log, (std::vector<std::pair<std::int64_t, std::string>>{{1, "a"}}));
    // One bad field discards the whole state: a negative count, a repeated key, a log entry that
    // is not a pair, or a top level that is not an object. An unknown key, such as "x" above, is
    // tolerated.
    EXPECT_FALSE(updater::parse_state(R"({"faults":-1})"));
    EXPECT_FALSE(updater::parse_state(R"({"active":"1","active":"2"})"));
    EXPECT_FALSE(updater::parse_state(R"({"log":[[1]]})"));
    EXPECT_FALSE(updater::parse_state("[]"));

    install_engine(dir.path(), "2025.01.15");
    auto active = updater::active_engine_as(dir.path(), *updater::flavor("desktop"));
    ASSERT_TRUE(active);
    EXPECT_EQ(active->first, "2025.01.15");
    // The folder 2025.01.15 is still installed, but a name containing a path step is not accepted
    // as an active version.
    std::ofstream(updater::state_file(dir.path())) << R"({"active":"../2025.01.15"})";
    EXPECT_FALSE(updater::active_engine_as(dir.path(), *updater::flavor("desktop")));
    // Broken JSON gives the same empty result as no engine at all; nothing is thrown to the
    // caller.
    std::ofstream(updater::state_file(dir.path())) << "{broken";
    EXPECT_FALSE(updater::active_engine_as(dir.path(), *updater::flavor("desktop")));
}

TEST(ToolBox, OverridesFromSettings) {
    struct Case {
        const char* ffmpeg;
        std::vector<std::pair<std::string, std::filesystem::path>> want;
    };
    // ffprobe is derived from the ffmpeg setting. Where the file name contains ffmpeg in any case,
    // that word is replaced and the rest kept: FFmpeg-7.1 gives ffprobe-7.1. A name without it,
    // like avconv, gives plain ffprobe in the same folder. A path without a file name yields no
    // ffprobe entry, and a blank setting yields no entries.
    const Case cases[] = {
        {" /opt/x/FFmpeg ", {{"ffmpeg", "/opt/x/FFmpeg"}, {"ffprobe", "/opt/x/ffprobe"}}},
        {"/opt/x/FFmpeg-7.1", {{"ffmpeg", "/opt/x/FFmpeg-7.1"}, {"ffprobe", "/opt/x/ffprobe-7.1"}}},
        {"/opt/x/avconv", {{"ffmpeg", "/opt/x/avconv"}, {"ffprobe", "/opt/x/ffprobe"}}},
        {"ffmpeg", {{"ffmpeg", "ffmpeg"}, {"ffprobe", "ffprobe"}}},
        {"/", {{"ffmpeg", "/"}}},
        {"   ", {}},
    };
    for (const auto& c : cases) {
        config::Settings s;
        s.ffmpeg_path = c.ffmpeg;
        EXPECT_EQ(tools::Toolbox::from_settings(s, std::nullopt, std::nullopt).overrides, c.want) << c.ffmpeg;
    }
    config::Settings all;
    all.ytdlp_path = "/a/yt";
    all.aria2_path = " /a/aria2c\t";
    all.python_path = "/a/py";
    all.js_runtime_path = "/a/deno";
    all.proxy_mode = "manual";
    all.proxy_url = "127.0.0.1:1";
    all.hw_encode = false;
    auto box = tools::Toolbox::from_settings(all, "/side", "/data");
    // Overrides are a list, so this pins their order as well as their keys. ffmpeg was left unset
    // and therefore adds neither of its two entries.
    EXPECT_EQ(box.overrides, (std::vector<std::pair<std::string, std::filesystem::path>>{
                                 {"yt-dlp", "/a/yt"}, {"aria2c", "/a/aria2c"}, {"python3", "/a/py"}, {"js-runtime", "/a/deno"}}));
    EXPECT_EQ(box.proxy_mode, "manual");
    EXPECT_EQ(box.proxy_url, "127.0.0.1:1");
    EXPECT_FALSE(box.hw_encode);
    EXPECT_EQ(box.sidecar, std::filesystem::path("/side"));
    EXPECT_EQ(box.data_dir, std::filesystem::path("/data"));
    EXPECT_EQ(box.runner->describe(), "DesktopRunner");
}

namespace {

std::string fake_ytdlp() { return (testing_support::support_dir() / "fake/yt-dlp").string(); }

// The tool box of a settings file with a manual proxy, on a machine where node is the only
// JavaScript runtime.
tools::Toolbox manual_proxy_box(const std::string& ytdlp) {
    config::Settings s;
    s.ytdlp_path = ytdlp;
    s.proxy_mode = "manual";
    s.proxy_url = "127.0.0.1:8080";
    return tools::Toolbox::from_settings(s, std::nullopt, std::nullopt);
}

}  // namespace

// An engine only gets the options its version knows: a 2025 engine the runtime options,
// Debian's 2023.03.04 none of them.
TEST(ToolBox, PreparedYtDlpCommandFollowsTheEngineVersion) {
    TempDir home;
    // An empty home folder hides any runtime installed under the real one, since a deno there
    // would outrank node. PATH stays as it is because a real node is needed.
    ScopedEnv h("HOME", home.path().c_str());
    auto node = tools::which("node");
    if (!node) GTEST_SKIP() << "node is not installed";
    auto recent = manual_proxy_box(fake_ytdlp()).command(Tool::YtDlp);
    const std::vector<std::string> full{"--ignore-config", "--no-js-runtimes", "--js-runtimes", "node:" + node->string(),
                                        "--proxy",         "http://127.0.0.1:8080", "--encoding", "utf-8"};
    EXPECT_EQ(args_of(recent), full);
    EXPECT_EQ(recent.env["PYTHONIOENCODING"], "utf-8");
    EXPECT_EQ(recent.env["PYTHONUTF8"], "1");
    EXPECT_EQ(recent.env["PYTHONUNBUFFERED"], "1");
    EXPECT_EQ(recent.env["http_proxy"], "http://127.0.0.1:8080");
    EXPECT_EQ(recent.env["no_proxy"], "localhost,127.0.0.1,::1");
    // operator[] adds a missing key with an empty value, so this holds both for a variable that is
    // not mentioned and for one listed without a value.
    EXPECT_FALSE(recent.env["HTTP_PROXY"]);
    EXPECT_EQ(recent.in, tools::Stdio::Null);
    // The stand-in prints what it was given.
    std::string printed;
    for (const auto& a : full) printed += a + "\n";
    EXPECT_EQ(tools::run_ok(recent), printed);

    auto debian = std::filesystem::path("/usr/bin/yt-dlp");
    // Skipping here costs only the part about the old engine; the checks above have already run.
    if (!tools::is_exe(debian)) GTEST_SKIP() << "Debian's yt-dlp is not installed";
    auto old = manual_proxy_box(debian.string()).command(Tool::YtDlp);
    EXPECT_EQ(args_of(old),
              (std::vector<std::string>{"--ignore-config", "--proxy", "http://127.0.0.1:8080", "--encoding", "utf-8"}));
    // And it runs: the engine accepts every option it was given.
    old.arg("--version");
    EXPECT_EQ(tools::run_ok(old), "2023.03.04\n");
}

TEST(ToolBox, PreparedCommandsOfTheOtherTools) {
    TempDir dir;
    ScopedEnv path("PATH", (dir / "bin").c_str());
    ScopedEnv certs("SSL_CERT_FILE", "/somewhere/else.pem");
    for (const char* name : {"ffmpeg", "ffprobe", "aria2c"}) put_script(dir / "bin" / name);
    // An empty yt-dlp path creates no override, so the box carries just the proxy settings, and
    // the tools below come from the search path.
    auto box = manual_proxy_box("");
    auto aria2 = box.command(Tool::Aria2c);
    // aria2c is given the proxy both as options and as variables, while ffprobe further down gets
    // it through variables alone.
    EXPECT_EQ(args_of(aria2), (std::vector<std::string>{"--all-proxy=http://127.0.0.1:8080",
                                                         "--no-proxy=localhost,127.0.0.1,::1"}));
    EXPECT_EQ(aria2.env["https_proxy"], "http://127.0.0.1:8080");
    auto ffprobe = box.command(Tool::Ffprobe);
    EXPECT_TRUE(ffprobe.args.empty());
    EXPECT_EQ(ffprobe.env["http_proxy"], "http://127.0.0.1:8080");
    EXPECT_FALSE(ffprobe.env.contains("SSL_CERT_FILE")) << "a variable already set is left alone";
    // The proxy address stays in the box, so the mode alone decides that no proxy is used. aria2c
    // is then told so by an explicit empty option rather than by leaving it out.
    box.proxy_mode = "none";
    auto direct = box.command(Tool::Aria2c);
    EXPECT_EQ(args_of(direct), (std::vector<std::string>{"--all-proxy="}));
    EXPECT_FALSE(direct.env["http_proxy"]);
}

TEST(ToolBox, StatusRowsOfStandIns) {
    TempDir dir;
    ScopedEnv path("PATH", (dir / "bin").c_str());
    ScopedEnv home("HOME", (dir / "home").c_str());
    // Blanks, a carriage return and a second line surround the version; the row must hold just the
    // trimmed first line.
    put_script(dir / "bin" / "yt-dlp", "#!/bin/sh\nprintf '  2025.01.02  \\r\\nsecond line\\n'\n");
    // This program is found but fails when run, which must give a row that is not ok, just as a
    // missing one does.
    put_script(dir / "bin" / "aria2c", "#!/bin/sh\nexit 3\n");
    put_script(dir / "bin" / "python3", "#!/bin/sh\nprintf ' 1.1.0 \\n'\n");
    tools::Toolbox box;
    box.overrides = {{"ffmpeg", dir / "missing" / "ffmpeg"}};
    auto rows = box.status();
    // Rows come in a fixed order that the indexes below rely on: ytdlp, ffmpeg, aria2, deno,
    // whisper.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(tools::to_json(rows[0]).dump(),
              R"({"key":"ytdlp","ok":true,"version":"2025.01.02","path":")" + (dir / "bin" / "yt-dlp").string() +
                  R"(","source":"system"})");
    // The configured path is reported although nothing is there, and no version or source is
    // given. The deno row has no path either, as no runtime was found at all.
    EXPECT_EQ(tools::to_json(rows[1]).dump(),
              R"({"key":"ffmpeg","ok":false,"path":")" + (dir / "missing" / "ffmpeg").string() + R"("})");
    EXPECT_EQ(rows[2].key, "aria2");
    EXPECT_FALSE(rows[2].ok);
    EXPECT_EQ(tools::to_json(rows[3]).dump(), R"({"key":"deno","ok":false})");
    EXPECT_EQ(rows[4].key, "whisper");
    EXPECT_TRUE(rows[4].ok);
    EXPECT_EQ(rows[4].version, "1.1.0");

    // A check that hangs is cut off by the limit.
    put_script(dir / "bin" / "python3", "#!/bin/sh\nsleep 30\n");
    auto start = std::chrono::steady_clock::now();
    auto bounded = box.status({}, std::chrono::milliseconds(300));
    EXPECT_FALSE(bounded[4].ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
