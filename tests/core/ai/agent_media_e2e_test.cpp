// The convert, trim and concat tools through the call entry on a real core with ffmpeg-made
// media: their argument checks in order, the tasks the call waits for, and the results filed
// as children of their source.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <unistd.h>

#include "core/ai/agent.hpp"
#include "core/base/i18n.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "core/store/presets.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"
#include "support/test_support.hpp"
#include "agent_core_fixture.hpp"

namespace fs = std::filesystem;
using testing_support::error_message;
using ffmpeg_test::Clips;
using json::Value;
using queue::Core;

namespace {

// The tests take a task or item count before a call and compare it afterwards. That tells an
// argument refused up front from a failure inside a task, and shows that a failed call filed
// nothing.
class AgentMediaE2E : public agent_test::CoreFixture {
protected:
    std::size_t task_count() const { return core->tasks().records().size(); }
    std::int64_t item_count() const { return core->library().count(); }

    // Changes one field of the current settings and writes the whole set back, so the other
    // settings keep their values. The mode stays on for the rest of the test.
    void advanced(bool on) const {
        auto s = core->settings();
        s.adv = on;
        core->set_settings(s);
    }
};

// Polls every 20 ms until the condition holds or the limit has passed. The condition may run many
// times and may have side effects: the callers use it to remember the id of the task they found.
template <class Pred>
bool eventually(Pred ready, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts, and a limit of zero still checks once.
    return ready();
}

// Runs the test's cases in a folder of its own, so that a bare file name means a file there.
class InFolder {
public:
    // The old folder is stored in the initializer list, before the body changes it; the other way
    // round the destructor would return to the wrong place.
    explicit InFolder(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
    // The working folder belongs to the whole process. Restoring it in the destructor also covers
    // a test that leaves early through an ASSERT, so later tests do not start in a deleted
    // temporary folder.
    ~InFolder() { fs::current_path(before_); }

private:
    fs::path before_;
};

}  // namespace

TEST_F(AgentMediaE2E, ConvertNamesChecksRunsAsATaskAndFilesTheResult) {
    auto input = clip("h264_aac_3s.mp4", "talk.mp4");
    auto source = item(input);

    // A new extension needs no suffix; converting to the same one would add " (转换)".
    auto made = call("convert", {{"asset_id", source}, {"format", "MP3"}});
    EXPECT_EQ(made["path"], (home.path() / "talk.mp3").string());
    auto child = core->library().get(made["asset_id"].get<std::int64_t>());
    ASSERT_TRUE(child);
    EXPECT_EQ(child->parent_id, source);
    EXPECT_EQ(child->type, "audio");
    // The call waits for its task, so the last record is already complete here, with its final
    // status.
    auto task = core->tasks().records().back();
    EXPECT_EQ(task.kind, "convert");
    EXPECT_EQ(task.title, "talk.mp4 → MP3");
    EXPECT_EQ(task.asset_id, source);
    EXPECT_EQ(task.st, "ok");

    // The format's name is normalised and the extension compared in any case.
    auto exact = home.path() / "exact.MP3";
    // The answer keeps the caller's own spelling `.MP3`. The file made here is used again below as
    // the output that already exists.
    EXPECT_EQ(call("convert", {{"asset_id", source}, {"format", "Mp3"}, {"output", exact.string()}})["path"],
              exact.string());
    EXPECT_TRUE(fs::exists(exact));

    struct Case {
        const char* what;
        Value args;
        std::string error;
        bool task;  // a task was started
    };
    // An unknown format is caught at two places. With an output given, it is refused before a task
    // starts; without one, the task starts, fails and keeps the same message in its record.
    const Case cases[] = {
        {"no format", {{"asset_id", source}, {"format", " "}}, "需要 format", false},
        {"extension of another format", {{"asset_id", source}, {"format", "mp4"}, {"output", exact.string()}},
         "BAD_OUTPUT: 这个结果是 .mp4 文件，output 的扩展名要一致", false},
        {"unknown format with an output",
         {{"asset_id", source}, {"format", "xyz"}, {"output", (home.path() / "a.xyz").string()}},
         "不支持的目标格式：xyz", false},
        {"unknown format found by the task", {{"asset_id", source}, {"format", "xyz"}}, "不支持的目标格式：xyz", true},
        {"existing output in basic mode", {{"asset_id", source}, {"format", "mp3"}, {"output", exact.string()}},
         "OUTPUT_EXISTS: 「" + exact.string() + "」已经存在。普通模式下 Klipso 不会覆盖已有文件，请换个文件名", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, since some cases add a record: the count must grow by one
        // where `task` is set and stay the same elsewhere.
        auto tasks = task_count();
        EXPECT_EQ(error("convert", c.args), c.error);
        EXPECT_EQ(task_count(), tasks + (c.task ? 1 : 0));
        if (c.task) {
            EXPECT_EQ(core->tasks().records().back().st, "err");
            EXPECT_EQ(core->tasks().records().back().err, c.error);
        }
    }

    // Extra ffmpeg arguments that read another file are refused before any task starts.
    advanced(true);
    // Advanced mode is on here, so the refusal comes from the argument itself and not from the
    // mode. The unchanged task count shows that ffmpeg was not given the arguments by a task.
    auto tasks = task_count();
    auto refused = error("convert", {{"asset_id", source}, {"format", "mp3"}, {"ffmpeg_args", {"-i", "/etc/passwd"}}});
    EXPECT_TRUE(refused.starts_with("UNSAFE_ARG: ")) << refused;
    EXPECT_EQ(task_count(), tasks);
}

TEST_F(AgentMediaE2E, ConvertCancelledByTheUser) {
    auto input = clip("long_120s.mp4", "long.mp4");
    auto source = item(input);
    auto items = item_count();
    std::string error;
    // The call blocks until the conversion ends, so it runs on a second thread while this one
    // cancels. `this->` is needed because the local string `error` hides the method of that name.
    std::thread caller([&] { error = this->error("convert", {{"asset_id", source}, {"format", "webm"}}); });
    // Cancel once ffmpeg is under way.
    std::optional<std::uint64_t> id;
    // Progress above zero shows that ffmpeg has already reported work, so the cancel hits a
    // running conversion and not one that is still being prepared.
    ASSERT_TRUE(eventually([&] {
        for (const auto& t : core->tasks().records())
            if (t.kind == "convert" && t.st == "run" && t.pct > 0) id = t.id;
        return id.has_value();
    }, std::chrono::seconds(120)));
    EXPECT_TRUE(core->tasks().cancel_task(*id));
    // The join comes before `error` is read: the other thread writes that string, and reading it
    // earlier would be a data race.
    caller.join();
    EXPECT_EQ(error, "CANCELLED");
    EXPECT_EQ(core->tasks().task(*id)->st, "cancel");
    EXPECT_EQ(item_count(), items);
    // The same cancellation appears in two forms: the task record has the status `cancel`, while
    // the call log holds an error object with the general code and `CANCELLED` as its message.
    auto row = core->library().calls(1).at(0);
    EXPECT_EQ(json::dump(*row.res), R"({"error":"FAILED","message":"CANCELLED"})");
}

// A container change copies the streams; its thumbnail is begun from the input meanwhile, and
// what the library stores must still be what the copy itself gives: ffprobe's facts and the
// thumbnail of its own frame.
TEST_F(AgentMediaE2E, AContainerChangeIsFiledWithItsOwnFactsAndFrame) {
    // B-frames give the copy an edit list, where a shifted frame would show.
    auto input = home.path() / "bframes.mp4";
    ASSERT_EQ(testing_support::run_quiet({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                          "testsrc=s=320x240:r=25:d=6", "-f", "lavfi", "-i", "sine=d=6", "-c:v",
                                          "libx264", "-preset", "veryfast", "-bf", "3", "-g", "50", "-pix_fmt",
                                          "yuv420p", "-c:a", "aac", "-shortest", input.string()}),
              0);
    auto source = item(input);
    // MP4 to MP4 is a case as well. The result then gets a name other than the input's, so the
    // input is not overwritten.
    for (const char* format : {"MOV", "MKV", "MP4"}) {
        SCOPED_TRACE(format);
        auto made = call("convert", {{"asset_id", source}, {"format", format}});
        const fs::path path = made["path"].get<std::string>();
        auto stored = core->library().get(made["asset_id"].get<std::int64_t>());
        ASSERT_TRUE(stored);
        // The file is probed again on its own, so facts carried over from the input by mistake
        // would show up as a difference from the stored ones.
        auto facts = ffmpeg::probe(core->toolbox(), path);
        EXPECT_EQ(stored->fmt, facts.format);
        EXPECT_EQ(stored->width, facts.width);
        EXPECT_EQ(stored->height, facts.height);
        EXPECT_EQ(stored->dur_s, facts.duration);
        ASSERT_TRUE(stored->thumb);
        auto own = home.path() / (std::string(format) + "-own.jpg");
        ffmpeg::thumbnail({}, core->toolbox(), path, own, "video", facts.duration);
        // Both pictures come from the same ffmpeg, so the same frame gives the same bytes.
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary files into the
        // log.
        EXPECT_TRUE(testing_support::read_text(*stored->thumb) == testing_support::read_text(own));
    }
    // A name that begins with a dot marks a thumbnail still being made, and none may remain after
    // the calls have returned.
    for (const auto& entry : fs::directory_iterator(core->paths().thumbs))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "no half-made thumbnail left";
}

// The thumbnail of a container change is the source item's own while it still fits the file
// (copied, so each item owns its thumbnail), else decoded from the input during the copy; in
// both ways the frame that filing takes from the result. A conversion that fails or is
// cancelled leaves no thumbnail behind.
TEST_F(AgentMediaE2E, AContainerChangeThumbnailIsTheResultsFrameAndNothingIsLeftBehind) {
    auto input = clip("h264_aac_10s.mp4", "clip.mp4");
    const auto source = item(input);
    const fs::path source_thumb = core->library().get(source)->thumb.value();
    // Returns the folder's file names as a set, so that two snapshots can be compared whatever
    // order the directory is listed in.
    auto thumbs = [&] {
        std::set<fs::path> names;
        for (const auto& entry : fs::directory_iterator(core->paths().thumbs)) names.insert(entry.path());
        return names;
    };
    auto expect_own_frame = [&](const Value& made) {
        const fs::path path = made["path"].get<std::string>();
        auto stored = core->library().get(made["asset_id"].get<std::int64_t>());
        ASSERT_TRUE(stored && stored->thumb);
        // A different path proves that the new item has a file of its own; with a shared one,
        // removing either item's thumbnail would take the other's as well.
        EXPECT_NE(*stored->thumb, source_thumb);
        auto own = home.path() / "own.jpg";
        ffmpeg::thumbnail({}, core->toolbox(), path, own, "video", ffmpeg::probe(core->toolbox(), path).duration);
        EXPECT_TRUE(testing_support::read_text(*stored->thumb) == testing_support::read_text(own));
    };

    expect_own_frame(call("convert", {{"asset_id", source}, {"format", "MOV"}}));
    EXPECT_TRUE(fs::exists(source_thumb));

    // A file changed after its thumbnail was made: the old picture must not be copied.
    testing_support::write_text(source_thumb, "not this picture");
    // Writing the text made the thumbnail the newer of the two files, so the input is moved to one
    // second after it. If the thumbnail were copied all the same, the text in it would fail the
    // comparison with the real frame.
    fs::last_write_time(input, fs::last_write_time(source_thumb) + std::chrono::seconds(1));
    expect_own_frame(call("convert", {{"asset_id", source}, {"format", "MKV"}}));

    // An ffmpeg whose conversions fail or hang; every other run is the real one.
    testing_support::TempDir tools;
    // ffprobe stays the real one, so probing works as before and just the conversions can be made
    // to go wrong.
    fs::create_symlink(tools::which("ffprobe").value(), tools.path() / "ffprobe");
    // The script looks for `-progress` among its arguments, which marks a conversion here, and
    // then runs `on_convert`. That text has to end the shell by `exit` or `exec`, or the loop
    // would go on and start the real ffmpeg. Runs without `-progress`, such as thumbnails, pass
    // straight through.
    auto use_ffmpeg = [&](std::string_view on_convert) {
        auto script = ffmpeg_test::write_script(tools.path() / "ffmpeg",
                                                "for a in \"$@\"; do [ \"$a\" = -progress ] && { " +
                                                    std::string(on_convert) + "; }; done\nexec '" +
                                                    tools::which("ffmpeg").value().string() + "' \"$@\"\n");
        auto s = core->settings();
        s.ffmpeg_path = script.string();
        core->set_settings(s);
    };
    // Taken after the two successful conversions, so their thumbnails belong to the expected
    // state. The rounds below rewrite the source's thumbnail in place, which leaves the set of
    // names unchanged.
    const auto before = thumbs();
    const auto items = item_count();
    for (bool fits : {true, false}) {
        SCOPED_TRACE(fits ? "the source's thumbnail fits" : "decoded from the input");
        // The source's thumbnail made anew, older or newer than its file.
        ffmpeg::thumbnail({}, core->toolbox(), input, source_thumb, "video",
                          ffmpeg::probe(core->toolbox(), input).duration);
        // One second decides the way taken: with -1 the input is older than its thumbnail, which
        // then still fits; with +1 it is newer, and the frame has to be decoded from the input.
        fs::last_write_time(input, fs::last_write_time(source_thumb) + std::chrono::seconds(fits ? -1 : 1));

        use_ffmpeg("echo 'conversion failed' >&2; exit 1");
        EXPECT_EQ(error("convert", {{"asset_id", source}, {"format", "MOV"}}), "conversion failed");

        // `exec` turns the script itself into `sleep`, so cancelling ends that one process and no
        // child of a shell is left running.
        use_ffmpeg("exec sleep 600");
        std::string cancelled;
        std::thread caller([&] { cancelled = error("convert", {{"asset_id", source}, {"format", "MOV"}}); });
        std::optional<std::uint64_t> id;
        ASSERT_TRUE(eventually([&] {
            // Progress is not asked for here, since a sleeping process never reports any. The task
            // of the failed conversion before it does not match, because it is no longer in the
            // state `run`.
            for (const auto& t : core->tasks().records())
                if (t.kind == "convert" && t.st == "run") id = t.id;
            return id.has_value();
        }, std::chrono::seconds(60)));
        // A thumbnail decoded meanwhile is let finish, so that its removal is seen.
        if (!fits) {
            ASSERT_TRUE(eventually([&] {
                // A file can be renamed or removed between the listing and the size query, so the
                // query uses an error code instead of throwing, and the next poll looks again. An
                // empty file does not count as finished.
                for (const auto& file : thumbs())
                    if (std::error_code ec; !before.contains(file) && fs::file_size(file, ec) > 0 && !ec) return true;
                return false;
            }, std::chrono::seconds(60)));
        }
        EXPECT_TRUE(core->tasks().cancel_task(*id));
        caller.join();
        EXPECT_EQ(cancelled, "CANCELLED");
        // This also covers the failed conversion earlier in the round, because a thumbnail left by
        // it would still be in the folder.
        EXPECT_EQ(thumbs(), before);
        EXPECT_EQ(item_count(), items);
    }
}

TEST_F(AgentMediaE2E, TrimReadsItsArgumentsInOrderAndCutsTheRange) {
    auto input = clip("h264_aac_10s.mp4", "ten.mp4");
    auto source = item(input);
    auto sound = item(clip("mp3_only.ts", "sound.ts"));
    // A video without an extension, so neither the input nor the output `cut` says which format to
    // write. The matching case expects `cut.mp4`.
    auto bare = clip("h264_aac_3s.mp4", "bare");
    auto taken = clip("h264_aac_3s.mp4", "taken.mp4");
    const auto later_dir = home.path() / "later";

    struct Case {
        const char* what;
        Value args;
        std::string error;          // empty: succeeds
        double duration = 0;        // of the answer
        std::string path;           // of the answer, when checked
        std::uint32_t height = 0;   // of the new item, when checked
    };
    // Cases with several faults show the order of the checks. The one without an end also has a
    // bad `replace_audio` and a relative output, yet is told about the end. In the first case 0:07
    // minus 2 gives 5 seconds. Heights of 120.5 and "120" leave the source's 240 as it is, while
    // the number 120 is applied.
    const Case cases[] = {
        {"a time as text", {{"asset_id", source}, {"start", 2}, {"end", "0:07"}}, "", 5.0},
        {"no end, before every other check",
         {{"asset_id", source}, {"start", 1}, {"replace_audio", true}, {"output", "relative"}}, "需要 end"},
        {"start null", {{"asset_id", source}, {"start", nullptr}, {"end", 2}}, "时间格式不对"},
        {"start unreadable", {{"asset_id", source}, {"start", "1:x"}, {"end", 2}}, "时间格式不对：1:x"},
        {"a fractional height is ignored", {{"asset_id", source}, {"start", 0}, {"end", 1}, {"height", 120.5}}, "", 1.0,
         "", 240},
        {"a height as text is ignored", {{"asset_id", source}, {"start", 0}, {"end", 1}, {"height", "120"}}, "", 1.0, "",
         240},
        {"a height", {{"asset_id", source}, {"start", 0}, {"end", 1}, {"height", 120}, {"precise", true}}, "", 1.0, "",
         120},
        {"replace_audio true", {{"asset_id", source}, {"start", 0}, {"end", 1}, {"replace_audio", true}},
         "replace_audio 要是素材 id 或文件路径"},
        {"replace_audio a fraction", {{"asset_id", source}, {"start", 0}, {"end", 1}, {"replace_audio", 1.5}},
         "需要 path 或 asset_id"},
        {"replace_audio an item id as text",
         {{"asset_id", source}, {"start", 0}, {"end", 2}, {"replace_audio", " " + std::to_string(sound) + " "}}, "",
         2.0},
        {"no extension anywhere", {{"path", bare.string()}, {"start", 0}, {"end", 1}, {"output", (home.path() / "cut").string()}},
         "", 1.0, (home.path() / "cut.mp4").string()},
        {"end equal to start, after every check",
         {{"asset_id", source}, {"start", 3}, {"end", "0:03"}, {"output_dir", later_dir.string()}},
         "结束时间要晚于开始时间"},
        {"an existing output in basic mode",
         {{"asset_id", source}, {"start", 0}, {"end", 1}, {"output", taken.string()}},
         "OUTPUT_EXISTS: 「" + taken.string() + "」已经存在。普通模式下 Klipso 不会覆盖已有文件，请换个文件名"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.error.empty()) {
            EXPECT_EQ(error("trim", c.args), c.error);
            continue;
        }
        auto got = call("trim", c.args);
        // Comparing the dumped text checks how the number is written as well as its value.
        EXPECT_EQ(json::dump(got["duration"]), json::dump(json::number(c.duration)));
        if (!c.path.empty()) {
            EXPECT_EQ(got["path"], c.path);
        }
        auto child = core->library().get(got["asset_id"].get<std::int64_t>());
        ASSERT_TRUE(child);
        // `bare` was copied into the folder but not filed by the test. Finding it in the library
        // shows that a call given a path files that source first and makes it the parent.
        EXPECT_EQ(child->parent_id, core->library().by_path(c.args.contains("path") ? bare : input)->id);
        if (c.height) {
            EXPECT_EQ(child->height, c.height);
        }
    }
    EXPECT_TRUE(fs::is_directory(later_dir));  // the output folder was made before the cut failed
    EXPECT_TRUE(core->tasks().records().empty());  // trim runs inside the call

    // A text that reads as an id names a file of that name when one is there.
    InFolder here(home.path());
    const std::string id_text = "999999";
    // Tried before a file of that name exists, so the text can be read just as an id. After the
    // copy below the same text must lead to the file instead.
    EXPECT_EQ(error("trim", {{"asset_id", source}, {"start", 0}, {"end", 1}, {"replace_audio", id_text}}),
              "素材库里没有 id 为 999999 的素材");
    fs::copy_file(Clips::get("mp3_only.ts"), home.path() / id_text);
    EXPECT_EQ(call("trim", {{"asset_id", source}, {"start", 0}, {"end", 1}, {"replace_audio", id_text}})["duration"],
              1.0);

    // Extra ffmpeg arguments that read another file are refused before anything is cut.
    advanced(true);
    // Counted here because the cuts above have already added items.
    auto items = item_count();
    auto refused = error("trim", {{"asset_id", source}, {"start", 0}, {"end", 1}, {"ffmpeg_args", {"-i", "/etc/passwd"}}});
    EXPECT_TRUE(refused.starts_with("UNSAFE_ARG: ")) << refused;
    EXPECT_EQ(item_count(), items);
}

TEST_F(AgentMediaE2E, ConcatResolvesInputsInOrderAndJoins) {
    auto a = item(clip("h264_aac_3s.mp4", "A.MP4"));
    auto wide = item(clip("720_silent.mp4", "wide.mp4"));
    auto mov = item(clip("h264_aac_3s.mp4", "first.mov"));
    auto tone = item(clip("mp3_only.ts", "tone.ts"));
    auto newcomer = clip("h264_aac_3s.mp4", "new.mp4");
    // ffmpeg's list of files to join is a text file read line by line, so a name containing a line
    // break cannot be written into it plainly.
    auto broken = clip("h264_aac_3s.mp4", "line\nbreak.mp4");
    const auto sa = std::to_string(a);

    struct Case {
        const char* what;
        Value inputs;
        std::string error;  // empty: succeeds
        std::string path;
        bool task = false;    // a task was started
        double duration = 0;  // of the joined item
    };
    // Inputs that cannot be resolved fail before a task starts. An audio file or a line break in a
    // name is found inside the task, so those cases expect one more record. The padded text id
    // names the same three-second item again, which gives 3 + 3 = 6 seconds.
    const Case cases[] = {
        {"one input", {a}, "至少需要两段视频"},
        {"a text", "x", "需要 inputs：两个以上的素材 id 或文件路径"},
        {"an id and a fraction", {a, 12.5}, "需要 path 或 asset_id"},
        {"an id and a blank text", {a, "  "}, "需要 path 或 asset_id"},
        {"an unknown id", {a, 999999}, "素材库里没有 id 为 999999 的素材"},
        {"an audio input", {a, tone}, "「tone.ts」不是视频，只能拼接视频", "", true},
        {"a line break in a name", {a, broken.string()}, "「line\nbreak.mp4」的名字里有换行，没法拼接", "", true},
        {"the same item twice, joined by copy", {a, " " + sa + " "}, "", (home.path() / "A (拼接).mp4").string(), true, 6.0},
        {"different frame sizes", {mov, wide}, "", (home.path() / "first (拼接).mp4").string(), true, 4.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto tasks = task_count();
        Value args = {{"inputs", c.inputs}};
        if (c.error.empty()) {
            auto got = call("concat", args);
            EXPECT_EQ(got["path"], c.path);
            auto joined = core->library().get(got["asset_id"].get<std::int64_t>());
            ASSERT_TRUE(joined);
            // The parent is the first input, and the result's name comes from it too: `A.MP4`
            // gives `A (拼接).mp4`, with the extension in lower case.
            EXPECT_EQ(joined->parent_id, c.inputs[0].get<std::int64_t>());
            // The tolerance allows for audio and video frames that do not end exactly on a second.
            EXPECT_NEAR(got["duration"].get<double>(), c.duration, 0.3);
            auto task = core->tasks().records().back();
            EXPECT_EQ(task.kind, "concat");
            EXPECT_EQ(task.title, "拼接 2 段视频");
            EXPECT_EQ(task.asset_id, c.inputs[0].get<std::int64_t>());
        } else {
            EXPECT_EQ(error("concat", args), c.error);
        }
        EXPECT_EQ(task_count(), tasks + (c.task ? 1 : 0));
    }
    // The answer repeats the id instead of merging equal inputs, so its list matches the clips
    // joined, in their order.
    auto twice = call("concat", {{"inputs", {a, a}}});
    EXPECT_EQ(twice["inputs"], Value::parse("[" + sa + "," + sa + "]"));

    // An input given by a path is filed before a later input fails.
    auto items = item_count();
    // Inputs are resolved from left to right, and a failure does not undo what came before: the
    // new file stays in the library although nothing was joined.
    EXPECT_EQ(error("concat", {{"inputs", {newcomer.string(), true}}}), "inputs 里的每一项要是素材 id 或文件路径");
    EXPECT_EQ(item_count(), items + 1);
    EXPECT_TRUE(core->library().by_path(newcomer));

    // A text that reads as an id names a file of that name when one is there.
    InFolder here(home.path());
    // The spaces are part of the file's name. The text is therefore tried as a path exactly as
    // given, before it is trimmed and read as an id.
    fs::copy_file(Clips::get("h264_aac_3s.mp4"), home.path() / (" " + sa + " "));
    auto by_file = call("concat", {{"inputs", {a, " " + sa + " "}}});
    EXPECT_EQ(by_file["inputs"][0], a);
    EXPECT_NE(by_file["inputs"][1], a);
}

TEST_F(AgentMediaE2E, AJoinedFileWhosePathIsNotTextFailsInOrder) {
    // The byte 0xff cannot occur in UTF-8, while Linux file names may hold it. Names derived from
    // this one carry the byte along, so the path of a result cannot be written into a JSON answer.
    auto odd = home.path() / "bad\xff.mp4";
    fs::copy_file(Clips::get("h264_aac_3s.mp4"), odd);
    library::NewAsset asset;
    asset.kind = "video";
    asset.title = "odd";
    asset.path = odd;
    auto id = core->library().add(asset);
    auto error = this->error("concat", {{"inputs", {id, id}}});
    // The message itself has to be valid text, so it shows the replacement character, the bytes ef
    // bf bd, where the path has 0xff.
    EXPECT_EQ(error, "结果文件的路径里有不是 UTF-8 的字节，没法写进回答：" + (home.path() / "bad\xef\xbf\xbd (拼接).mp4").string());
    EXPECT_EQ(core->tasks().records().back().st, "err");

    // The result made beside it is not left there unfiled, whichever tool made it.
    auto items = item_count();
    // The three tools are tried one after another in the same folder. Concat comes first, which
    // also catches a file left by the call above.
    const std::pair<const char*, json::Value> calls[] = {
        {"concat", {{"inputs", {id, id}}}},
        {"convert", {{"asset_id", id}, {"format", "mp3"}}},
        {"trim", {{"asset_id", id}, {"start", 0}, {"end", 1}}},
    };
    for (const auto& [tool, args] : calls) {
        EXPECT_TRUE(this->error(tool, args).starts_with("结果文件的路径里有不是 UTF-8 的字节")) << tool;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(home.path())) left.push_back(entry.path().filename().string());
        // Exactly the source must remain: an extra name means a result left behind, and an empty
        // list would mean that the clean-up took the input too.
        EXPECT_EQ(left, std::vector<std::string>{"bad\xff.mp4"}) << tool;
    }
    EXPECT_EQ(item_count(), items);
}

TEST_F(AgentMediaE2E, SubtitleRefusesAFormatOrOutputBeforeAnyTask) {
    auto video = item(clip("h264_aac_3s.mp4", "talk.mp4"));
    const auto a = home.path() / "a";
    struct Case {
        Value args;
        std::string error;
    };
    // `ASS` is reported in lower case, so the format is normalised before it is judged. Without a
    // format the result is `.srt`, which is why an output ending in `.vtt` is refused. In the last
    // case the missing item is reported ahead of the bad format.
    const Case cases[] = {
        {{{"asset_id", video}, {"format", "ass"}, {"output", a.string() + ".ass"}}, "不支持的字幕格式 ass"},
        {{{"asset_id", video}, {"format", "ASS"}, {"output", a.string()}}, "不支持的字幕格式 ass"},
        {{{"asset_id", video}, {"format", "vtt"}, {"output", a.string() + ".srt"}},
         "BAD_OUTPUT: 这个结果是 .vtt 文件，output 的扩展名要一致"},
        {{{"asset_id", video}, {"output", a.string() + ".vtt"}}, "BAD_OUTPUT: 这个结果是 .srt 文件，output 的扩展名要一致"},
        {{{"asset_id", 999999}, {"format", "ass"}}, "素材库里没有 id 为 999999 的素材"},
    };
    for (const auto& c : cases) EXPECT_EQ(error("subtitle", c.args), c.error) << json::dump(c.args);
    EXPECT_TRUE(core->tasks().records().empty());
}

TEST_F(AgentMediaE2E, PresetRunOnAnItemStopsAtTheFirstFailingStep) {
    // Fetch has nothing but download steps, which give no output for an item that already exists.
    // Broken fails at its second step, after the first has made a file. Short has two steps that
    // both work.
    core->set_presets({{"Fetch", {"下载", "仅下载音频"}, true, {}},
                       {"Broken", {"只留前 2 秒", "转为 xyz", "去掉声音"}, true, {}},
                       {"Short", {"只留前 2 秒", "去掉声音"}, true, {}}});
    auto video = item(clip("h264_aac_3s.mp4", "talk.mp4"));
    auto items = item_count();
    auto events = core->subscribe();
    // Empties the receiver while counting, so a second call would see just what arrived since the
    // first. Events of other kinds are dropped.
    auto library_events = [&] {
        int n = 0;
        while (auto got = events.try_recv())
            if (auto* e = std::get_if<queue::EventRef>(&*got))
                n += std::holds_alternative<model::event::Library>((*e)->payload);
        return n;
    };

    EXPECT_EQ(json::dump(call("preset_run", {{"name", "Fetch"}, {"asset_id", video}})), R"({"outputs":[],"output":null})");
    EXPECT_EQ(error("preset_run", {{"name", "Broken"}, {"asset_id", video}}), "不支持的目标格式：xyz");
    EXPECT_EQ(item_count(), items);  // the first step's file stayed in the scratch folder, which is gone
    // The count covers both runs since the subscription, so listeners heard of a library change
    // although no item was added.
    EXPECT_GT(library_events(), 0);
    // The scratch folders have names that begin with `preset-`. The failed run must have removed
    // its own, or unfinished files would pile up in the work folder.
    for (const auto& entry : fs::directory_iterator(core->paths().work))
        EXPECT_FALSE(entry.path().filename().string().starts_with("preset-")) << entry.path();

    auto made = call("preset_run", {{"name", "Short"}, {"path", (home.path() / "talk.mp4").string()}});
    // Two steps lead to one output: the file made by the first step is an intermediate and is not
    // listed in the answer.
    ASSERT_EQ(made["outputs"].size(), 1u);
    EXPECT_EQ(made["output"], made["outputs"][0]);
    EXPECT_TRUE(fs::exists(made["output"].get<std::string>()));
}
