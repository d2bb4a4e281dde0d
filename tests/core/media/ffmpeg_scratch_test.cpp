// Scratch folders of burning and of cutting by lines: gone afterwards whether or not the data
// folder's work folder was registered, never made in the shared temporary folder, refused when
// there is no data folder.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/base/errors.hpp"
#include "core/media/ffmpeg/burn.hpp"
#include "core/media/ffmpeg/cut_lines.hpp"
#include "core/model/config.hpp"
#include "core/store/library.hpp"
#include "core/tools/tasks.hpp"
#include "ffmpeg_fixtures.hpp"

namespace {

namespace fs = std::filesystem;

// Names that start with one of these count as scratch; whatever else lies in a searched folder is
// ignored.
constexpr std::string_view SCRATCH_PREFIXES[] = {"burn-", "cut-lines-", "klipso-concat-"};

// Uses the overloads that report through an error code, so a folder that is missing or cannot be
// read ends the loop instead of throwing. An empty result can therefore also mean that there was
// no such folder.
std::set<fs::path> scratch_in(const fs::path& folder) {
    std::set<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        for (auto prefix : SCRATCH_PREFIXES)
            if (name.starts_with(prefix)) found.insert(it->path());
    }
    return found;
}

// Registered points the tasks' work folder at the one in the data folder, and Elsewhere points it
// at another path. NoDataFolder does the latter too, but also leaves data_dir unset in the tools.
enum class Work { Registered, Elsewhere, NoDataFolder };

// Runs both operations under each of the three settings, with a fresh temporary folder for every
// combination.
TEST(FfmpegScratchE2E, BurningAndCuttingLeaveNoScratchAnywhere) {
    const auto shared_tmp = fs::temp_directory_path();
    for (auto work : {Work::Registered, Work::Elsewhere, Work::NoDataFolder}) {
        for (bool burn : {true, false}) {
            SCOPED_TRACE(std::string(burn ? "burn" : "cut lines") + " / case " + std::to_string(int(work)));
            testing_support::TempDir dir;
            const auto paths = config::Paths::portable(dir.path());
            fs::create_directories(paths.work);
            auto tools = ffmpeg_test::real_tools();
            if (work != Work::NoDataFolder) tools.data_dir = paths.root;
            tasks::set_work_dir(work == Work::Registered ? paths.work : dir / "elsewhere");
            // The shared folder may already hold scratch of other processes, so only names that
            // were not there before count against the run.
            const auto tmp_before = scratch_in(shared_tmp);

            auto media = dir / "media";
            fs::create_directories(media);
            bool done = false;
            try {
                if (burn) {
                    fs::copy_file(ffmpeg_test::Clips::get("h264_aac_3s.mp4"), media / "clip.mp4");
                    // The cue lies within the 3 s clip, so there is a subtitle to draw.
                    std::ofstream(media / "clip.srt") << "1\n00:00:00,300 --> 00:00:01,700\nhello\n";
                    (void)ffmpeg::burn_subtitles({}, tools, media / "clip.mp4", media / "clip.srt", [](double) {});
                } else {
                    auto lib = library::Library::open(dir / "library.sqlite");
                    std::vector<subtitle::LineCut> lines;
                    for (const char* name : {"a.mp4", "b.mp4"}) {
                        fs::copy_file(ffmpeg_test::Clips::get("h264_aac_3s.mp4"), media / name);
                        library::NewAsset a;
                        a.kind = "video";
                        a.title = name;
                        a.path = media / name;
                        // Both pieces are one second long and come from different assets, so the
                        // result has to be joined from two files.
                        lines.push_back({lib.add(a), 0.5, 1.5});
                    }
                    (void)subtitle::cut_lines({}, lib, tools, paths, lines, [](double) {});
                }
                done = true;
            } catch (const errors::Error&) {
            }
            // Refusal is expected exactly when there is no data folder. The catch above takes in
            // an errors::Error in any case, so this line is what exposes an unexpected failure.
            EXPECT_EQ(done, work != Work::NoDataFolder);
            // Checked after refused runs as well, which must not leave a started folder behind.
            EXPECT_TRUE(scratch_in(paths.work).empty());
            for (const auto& p : scratch_in(shared_tmp)) EXPECT_TRUE(tmp_before.contains(p)) << p;
        }
    }
}

}  // namespace
