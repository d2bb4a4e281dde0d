// The speech installer from no environment to a working one, with Debian's Python and pip
// reading the stand-in recognition packages as wheels from a local folder (no index), and its
// failures against what each leaves behind.
#include <gtest/gtest.h>

#include <list>

#include <sys/stat.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/media/whisper_setup.hpp"
#include "core/model/config.hpp"
#include "core/queue/queue.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"
#include "support/whisper_support.hpp"

namespace whisper_install_test {

using testing_support::LangGuard;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_text;
namespace fs = std::filesystem;

struct Report {
    double fraction;
    std::string note;
    std::optional<std::uint64_t> eta;
};

// Gives the installer closed surroundings: PATH is the single directory bin, HOME is temporary,
// and pip reads no configuration and asks no index, so each test decides which Pythons and
// packages can be found. The variables are members and so in place before SetUp opens the core.
class WhisperInstallSlow : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin.path());
        auto o = testing_support::core_options(data.path());
        core = queue::Core::open(std::move(o));
    }
    void TearDown() override {
        if (core) core->shutdown();
    }
    void link_python(const std::string& name, const std::string& target = "/usr/bin/python3.11") {
        fs::create_symlink(target, bin / name);
    }
    // Python 3.11 on the path as "python3.11", whose venv module copies an environment that the
    // real one built once for the whole test program: building one costs 4 s of CPU (pip set up
    // and compiled), and the cases that only fail later would each pay it. FromNothingThenAgain
    // builds its own.
    void link_copying_python() {
        const auto made = testing_support::shared_fixture("venv-python3.11", [](const fs::path& dir) {
            if (testing_support::run_quiet({"/usr/bin/python3.11", "-m", "venv", (dir / "env").string()}) != 0)
                throw std::runtime_error("python3.11 -m venv failed");
        });
        // The target directory is the last argument of the venv call, so the empty loop leaves it
        // in dir and cp puts the ready environment there. The target must not exist yet, or cp
        // would create env inside it. The spaces around $* let the pattern match whole words at
        // either end. Other calls go on to the real interpreter.
        auto program = shell("python3.11", "case \" $* \" in *\" -m venv \"*)\n"
                                           "  for dir; do :; done\n"
                                           "  exec /bin/cp -a '" + (made / "env").string() + "' \"$dir\";;\n"
                                           "esac\n"
                                           "exec /usr/bin/python3.11 \"$@\"\n");
        fs::create_symlink(program, bin / "python3.11");
    }
    // Programs go into fake, which is not on PATH; a test makes one visible by linking it into
    // bin, so the link and its target have different paths.
    fs::path shell(const std::string& name, const std::string& body) {
        auto path = fake.path() / name;
        write_text(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    void wheels(const fs::path& folder) { find_links.emplace("PIP_FIND_LINKS", folder.c_str()); }
    // The settings callback patches the live core and hands back its toolbox after the change, so
    // later checks on core see what the installer wrote.
    fs::path install(const std::string& model = "base") {
        const auto& c = *core;
        whisper_setup::Setup setup{c.paths().root, [c](const json::Value& p) {
                                        c.patch_settings(p);
                                        return c.toolbox();
                                    }};
        return whisper_setup::install(setup, model, [this](double f, std::optional<tasks::Note> n) {
            reports.push_back({f, n ? n->text : "", n ? n->eta : std::nullopt});
        });
    }
    std::string error_of_install() {
        return testing_support::error_text([&] { (void)install(); });
    }
    [[nodiscard]] fs::path venv() const { return core->whisper_venv(); }

    TempDir data, bin, fake, home;
    std::optional<queue::Core> core;
    std::vector<Report> reports;
    ScopedEnv path{"PATH", bin.path().c_str()};
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv no_index{"PIP_NO_INDEX", "1"};
    ScopedEnv no_config{"PIP_CONFIG_FILE", "/dev/null"};
    ScopedEnv no_site{"PYTHONPATH", nullptr};
    std::optional<ScopedEnv> find_links;
    std::list<ScopedEnv> index_env;
    // The core applies the language at opening and at every settings change.
    testing_support::ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    LangGuard zh{i18n::Lang::ZhCN};
};

TEST_F(WhisperInstallSlow, FromNothingThenAgain) {
    link_python("python3.11");
    wheels(testing_support::stub_wheels("all"));
    write_text(data.path() / "data/models/plan.json", R"({"bars":[{"total":150000000,"steps":3}]})");

    auto python = install();
    EXPECT_EQ(python, core->venv_python());
    EXPECT_EQ(python, data.path() / "data/venv/bin/python3");
    auto settings = core->settings();
    EXPECT_EQ(settings.python_path, python.string());
    EXPECT_EQ(settings.whisper_model, "base");
    EXPECT_TRUE(core->whisper_model_ready("base"));
    EXPECT_EQ(core->whisper_models(), std::vector<std::string>{"base"});

    std::vector<std::string> stages;
    for (const auto& r : reports) {
        // Cutting at "·" drops the changing detail, and repeats in a row are folded, so many notes
        // reduce to one entry per stage. Without a "·", find gives npos and the whole note is
        // kept. A stage that came back later would appear twice, so the order is tested too.
        auto stage = r.note.substr(0, r.note.find("·"));
        while (stage.ends_with(' ')) stage.pop_back();
        if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"准备 Python 环境（1/2）", "下载组件（1/2）", "安装组件（1/2）",
                                                 "下载模型（2/2）", "语音转文字可以用了"}));
    // 1.0 is kept for the final report. Writing the bound as i + 1 avoids the wrap of size() - 1
    // on an empty vector.
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_LE(reports[i].fraction, 0.99) << reports[i].note;
    EXPECT_EQ(reports.back().fraction, 1.0);
    EXPECT_EQ(reports.back().eta, std::optional<std::uint64_t>(0));

    // The environment is there: no search, no building, even without any Python on the path.
    reports.clear();
    TempDir nothing;
    ScopedEnv no_python("PATH", nothing.path().c_str());
    // With no Python to be found, this can pass only by using the environment already built, so
    // the first note is the component stage and not the preparing one.
    EXPECT_EQ(install("small"), python);
    EXPECT_EQ(reports.front().note, "下载组件（1/2）");
    EXPECT_EQ(core->settings().whisper_model, "small");
}

TEST_F(WhisperInstallSlow, SearchSkipsAPython3WithoutVenv) {
    shell("python3", "echo \"ModuleNotFoundError: No module named 'venv'\" >&2\nexit 1\n");
    fs::create_symlink(fake / "python3", bin / "python3");
    link_python("python");
    auto found = whisper_setup::system_python();
    ASSERT_TRUE(found);
    // The result is the link found on PATH, not the file behind it; the installer turns to the
    // target when the link fails, as a case below expects.
    EXPECT_EQ(*found, (whisper_setup::Candidate{bin / "python", {}}));
}

// Each failure, with what it leaves of the environment and the settings.
TEST_F(WhisperInstallSlow, FailuresAndWhatTheyLeave) {
    // Kept means that the directory stays, where a later install can use it; None that it was
    // removed or not made at all.
    enum class Env { None, Kept };
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string want;  // the error begins with this
        Env env;
        bool settings_written = false;
        std::string log;  // a warning that must appear
    };
    std::vector<Case> cases{
        {"no python", [] {}, "这台电脑上没有 Python 3。", Env::None},
        {"python3 without venv",
         [&] {
             shell("python3", "exit 1\n");
             fs::create_symlink(fake / "python3", bin / "python3");
         },
         "这台电脑上没有 Python 3。", Env::None},
        {"linked python fails twice",
         [&] {
             // Calls with -c reach the real Python, so the search accepts this program, but the
             // venv call fails. $0 is the path it was started by, so an error naming fake/realpy
             // rather than bin/python3.11 shows that the second try ran the link's target.
             auto real = shell("realpy", "case \"$1\" in -c) exec /usr/bin/python3.11 \"$@\";; esac\n"
                                         "mkdir -p \"$3/half\"; echo \"Error: venv broke in $0\" >&2; exit 1\n");
             fs::create_symlink(real, bin / "python3.11");
         },
         "建 Python 环境失败：Error: venv broke in " + (fake / "realpy").string(), Env::None, false,
         "换成它指向的 " + (fake / "realpy").string() + " 再试"},
        {"environment without pip",
         [&] {
             // $3 is the target directory, after -m and venv. The rebuild lacks pip as well, so
             // the installer gives up and removes the environment instead of trying again without
             // end.
             auto real = shell("nopip", "case \"$1\" in -c) exec /usr/bin/python3.11 \"$@\";; esac\n"
                                        "exec /usr/bin/python3.11 -m venv --without-pip \"$3\"\n");
             fs::create_symlink(real, bin / "python3.11");
         },
         "建 Python 环境失败：环境里没有 pip。再点一次安装会重新建", Env::None, false, "里没有 pip，删掉重建"},
        {"no fitting release",
         [&] {
             // With faster_whisper missing from the local folder, pip finds no release. This pip
             // failure also removes the environment, while the two after it keep theirs.
             link_copying_python();
             wheels(testing_support::stub_wheels("no-fw", {"--without", "faster_whisper"}));
         },
         "没有装好语音识别组件：这台电脑的 Python 3.11 还没有现成的语音识别组件", Env::None},
        {"package index unreachable",
         [&] {
             link_copying_python();
             // A loopback port nobody listens on, and one retry so that pip says why.
             index_env.emplace_back("PIP_NO_INDEX", nullptr);
             index_env.emplace_back("PIP_FIND_LINKS", nullptr);
             index_env.emplace_back("PIP_INDEX_URL", "http://127.0.0.1:1/simple");
             index_env.emplace_back("PIP_RETRIES", "1");
         },
         "没有装好语音识别组件：连不上 Python 的组件库（PyPI），检查网络或代理后再试", Env::Kept},
        {"another pip error",
         [&] {
             link_copying_python();
             // The damaged wheel is found but cannot be installed, so the message falls through to
             // pip's own ERROR line.
             wheels(testing_support::stub_wheels("corrupt-fw", {"--corrupt", "faster_whisper"}));
         },
         "没有装好语音识别组件：ERROR", Env::Kept},
        {"trial import fails",
         [&] {
             link_copying_python();
             // pip succeeds here and the fault shows only on import, which is why a trial import
             // has to come before the settings are written.
             wheels(testing_support::stub_wheels("broken-ct2", {"--broken", "ctranslate2"}));
         },
         "语音识别没有完成：ImportError: libstub.so.4: cannot open shared object file", Env::Kept},
        {"model download fails",
         [&] {
             link_copying_python();
             wheels(testing_support::stub_wheels("all"));
             // The settings are written once the components work, before the download, so they
             // remain after this failure. This case must stay last: the settings file is not put
             // back between cases, and the others compare it with the text from the start.
             write_text(data.path() / "data/models/plan.json", R"({"download_error":"HTTP 500 from the hub"})");
         },
         "下载识别模型失败：HTTP 500 from the hub", Env::Kept, true},
    };
    const auto settings_before = testing_support::read_text(data.path() / "data/settings.json");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(bin.path())) fs::remove(e.path());
        // An environment kept by the previous case would be reused and hide the building steps of
        // the next one.
        fs::remove_all(venv());
        find_links.reset();
        index_env.clear();

        c.arrange();
        std::ostringstream log;
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
        // The sink writes to the local log stream, so it must come off the logger before this
        // round ends. error_of_install returns the exception as text, so the pop is reached;
        // pop_back takes the last sink and relies on no other being added meanwhile.
        spdlog::default_logger()->sinks().push_back(sink);
        auto error = error_of_install();
        spdlog::default_logger()->sinks().pop_back();

        EXPECT_TRUE(error.starts_with(c.want)) << error;
        EXPECT_EQ(fs::exists(venv()), c.env == Env::Kept);
        if (!c.log.empty()) {
            EXPECT_NE(log.str().find(c.log), std::string::npos) << log.str();
        }
        if (c.settings_written) {
            EXPECT_EQ(core->settings().python_path, core->venv_python().string());
            EXPECT_EQ(core->settings().whisper_model, "base");
        } else {
            EXPECT_EQ(testing_support::read_text(data.path() / "data/settings.json"), settings_before);
        }
    }
}

}  // namespace whisper_install_test
