// Opening files below a folder: links that stay inside are followed, anything that leads out
// is refused, and only regular files open.
#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include <sys/stat.h>

#include "core/platform/beneath.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Beneath, FollowsLinksInsideAndRefusesTheWayOut) {
    testing_support::TempDir dir;
    const auto root = dir / "root";
    fs::create_directories(root / "sub");
    std::ofstream(root / "a.txt") << "aaa";
    std::ofstream(root / "sub/b.txt") << "bb";
    std::ofstream(dir / "outside.txt") << "secret";
    // A relative target is resolved from the folder holding the link, so this one reaches
    // root/sub/b.txt and stays inside.
    fs::create_symlink("sub/b.txt", root / "in");
    fs::create_directory_symlink("sub", root / "dirlink");
    // One way out by an absolute target and one by climbing. The file they reach does exist, so
    // EXDEV for them means the escape was refused, not that nothing was found.
    fs::create_symlink(dir / "outside.txt", root / "out");
    fs::create_symlink("../outside.txt", root / "up");
    // This link is the root itself, not an entry below it, so the a.txt row going through it is
    // expected to open.
    fs::create_directory_symlink(root, dir / "rootlink");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

    // A row sets either a nonzero size with error 0, or size 0 with an errno. The checks after the
    // call rely on this to catch a row that took the wrong branch.
    struct Case {
        fs::path root;
        const char* name;
        std::uint64_t size;  // 0: refused with `error`
        int error;
    };
    // Dot-dot is judged by where it lands: sub/../a.txt comes back to root and opens, while
    // sub/../../outside.txt ends one level above root and gives EXDEV.
    const Case cases[] = {
        {root, "a.txt", 3, 0},
        {root, "sub/b.txt", 2, 0},
        {root, "in", 2, 0},
        {root, "dirlink/b.txt", 2, 0},
        {root, "sub/../a.txt", 3, 0},
        {root, "sub//b.txt", 2, 0},
        {dir / "rootlink", "a.txt", 3, 0},
        {root, "out", 0, EXDEV},
        {root, "up", 0, EXDEV},
        {root, "../outside.txt", 0, EXDEV},
        {root, "sub/../../outside.txt", 0, EXDEV},
        {root, "missing.txt", 0, ENOENT},
        {root, "sub", 0, EISDIR},
        {root, "fifo", 0, EINVAL},
        {dir / "no-such-root", "a.txt", 0, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root.string() + " / " + c.name);
        try {
            auto opened = platform::open_beneath_sized(c.root, c.name);
            EXPECT_EQ(opened.size, c.size);
            EXPECT_EQ(platform::file_size(opened.fd), c.size);
            EXPECT_EQ(c.error, 0);
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error) << e.what();
            EXPECT_EQ(c.size, 0u);
        }
    }
}

TEST(Beneath, CreatedFoldersRefuseLinks) {
    testing_support::TempDir save, elsewhere;
    platform::create_dirs_beneath(save.path(), save / ".klipso-tmp" / "abc");
    EXPECT_TRUE(fs::is_directory(save / ".klipso-tmp" / "abc"));
    // The link leads to a real, writable folder, so following it would succeed and leave an x
    // there, which the last check would find.
    fs::create_directory_symlink(elsewhere.path(), save / ".klipso-tmp" / "planted");
    EXPECT_THROW(platform::create_dirs_beneath(save.path(), save / ".klipso-tmp" / "planted" / "x"), std::system_error);
    EXPECT_FALSE(fs::exists(elsewhere / "x"));
}

}  // namespace
