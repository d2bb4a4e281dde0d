// The library commands' shared look-ups on a real core and library file: an item's file, the
// thumbnail deletion that stays inside the thumbs folder, and the links a known-link question
// asks for.
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/i18n.hpp"
#include "desktop/commands/library.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"

namespace library_cmds_test {

namespace fs = std::filesystem;
using testing_support::LangGuard;
using testing_support::TempDir;

// Makes the missing parent folders first, since an ofstream does not create them; a file already
// there is cut down to the single "x".
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

struct Library : testing::Test {
    TempDir dir;
    // Declared after `dir`, so the core is destroyed before the folder its library file lies in is
    // removed. The destructor's body shuts it down earlier still, while both members are alive.
    queue::Core core = queue::Core::open(testing_support::core_options(dir / "data"));
    ~Library() override { core.shutdown(); }

    // Adds a video row and returns its id. The file itself is not made here, so a test that needs
    // it on disk calls touch first.
    std::int64_t add(const fs::path& file, std::optional<fs::path> thumb = std::nullopt) {
        library::NewAsset item;
        item.kind = "video";
        item.title = file.stem().string();
        item.path = file;
        item.thumb = std::move(thumb);
        return core.library().add(item);
    }
};

TEST_F(Library, AssetPathNamesTheMissingItemOrFile) {
    LangGuard lang(i18n::Lang::ZhCN);
    const auto file = dir / "media/clip.mp4";
    touch(file);
    const auto id = add(file);
    auto [item, path] = klipso_desktop::asset_path(core, id);
    EXPECT_EQ(item.id, id);
    EXPECT_EQ(path, file.string());

    // Renamed behind the library's back: the row keeps the old path, which is the path the error
    // has to name.
    fs::rename(file, dir / "media/moved.mp4");
    try {
        (void)klipso_desktop::asset_path(core, id);
        ADD_FAILURE() << "a moved file passed";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "文件已经不在了：" + file.string());
    }
    // A single row was added, so id + 100 belongs to no item; this error is about the item and
    // names no file.
    try {
        (void)klipso_desktop::asset_path(core, id + 100);
        ADD_FAILURE() << "an unknown item passed";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "素材不存在");
    }
}

TEST_F(Library, DropThumbDeletesOnlyInsideTheThumbsFolder) {
    const auto thumbs = core.paths().thumbs;
    fs::create_directories(thumbs);
    const auto outside = dir / "media/mine.jpg";
    touch(outside);
    touch(thumbs / "own.jpg");
    // The link lies in the thumbs folder but its target lies outside. Judged by location alone it
    // would pass, so this case covers links apart from plain paths.
    fs::create_symlink(outside, thumbs / "link.jpg");
    touch(dir / "data/settings-copy.json");
    struct Case {
        fs::path thumb;
        fs::path kept;  // the file that must still be there; empty: the thumbnail goes
    };
    // The third path begins with the thumbs folder as text, yet its ".." step leads to
    // data/settings-copy.json; a plain prefix comparison would delete that file. The missing
    // thumbnail must pass without an error.
    const std::vector<Case> cases = {
        {thumbs / "own.jpg", {}},
        {outside, outside},
        {thumbs / ".." / "settings-copy.json", dir / "data/settings-copy.json"},
        {thumbs / "link.jpg", thumbs / "link.jpg"},
        {thumbs / "missing.jpg", {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        library::Asset item;
        item.thumb = c.thumb;
        item.path = dir / ("media/" + std::to_string(n++) + ".mp4");
        klipso_desktop::library_cmds::drop_thumb(core, item);
        if (c.kept.empty()) EXPECT_FALSE(fs::exists(c.thumb)) << c.thumb;
        else EXPECT_TRUE(fs::exists(fs::symlink_status(c.kept))) << c.thumb;
    }
    // The target is checked again after all cases, as both its own path and the link led to it.
    EXPECT_TRUE(fs::exists(outside));
}

TEST(LibraryCmds, KnownLinkCandidates) {
    const std::string link = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
    EXPECT_EQ(klipso_desktop::library_cmds::url_candidates(link), std::vector<std::string>{link});
    // A redirect address with the real link percent-encoded in its q parameter. Both forms are
    // candidates, the given one first and the decoded one after it, while a direct link yields
    // just itself.
    const auto wrapped = "https://www.google.com/url?q=" + std::string("https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3DdQw4w9WgXcQ");
    EXPECT_EQ(klipso_desktop::library_cmds::url_candidates(wrapped), (std::vector<std::string>{wrapped, link}));
}

}  // namespace library_cmds_test
