// Files made and written through the platform layer: unique names taken exclusively with
// private modes, descriptors that no child inherits, and errors that name their file.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/platform/beneath.hpp"
#include "core/platform/files.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

// lstat reports a link's own mode rather than its target's. The mask keeps the permission bits
// with setuid, setgid and sticky, and a failed lstat gives 0, which matches no mode expected in
// these tests.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777u : 0u;
}

TEST(Files, UniqueEntriesArePrivateAndNeverShared) {
    testing_support::TempDir dir;
    const auto work = dir / "work";  // made when missing
    // Files and folders share one set, so all 40 paths from the 20 rounds must differ.
    std::set<fs::path> seen;
    for (int i = 0; i < 20; ++i) {
        auto file = platform::create_unique_file(work, "scratch-", ".part");
        auto folder = platform::create_unique_dir(work, "scratch-");
        EXPECT_TRUE(seen.insert(file).second);
        EXPECT_TRUE(seen.insert(folder).second);
        EXPECT_EQ(file.parent_path(), work);
        EXPECT_TRUE(file.filename().string().starts_with("scratch-") && file.extension() == ".part") << file;
        // symlink_status does not follow links, so a link to a file or folder would fail these two
        // checks.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(mode_of(folder), 0700u);
    }
    // Where no entry can be made, the error says so rather than handing out a name.
    std::ofstream(dir / "plain") << "x";
    // The parent named here is a regular file, so nothing can be created below it.
    EXPECT_THROW((void)platform::create_unique_file(dir / "plain", "a-"), std::exception);
    EXPECT_THROW((void)platform::create_unique_dir(dir / "plain", "a-"), std::exception);
}

TEST(Files, OpenedFilesStayOutOfChildrenAndErrorsNameThePath) {
    testing_support::TempDir dir;
    const auto out = dir / "out.bin";
    {
        // The flags leave out O_CLOEXEC, so the check below shows that open_file adds it by
        // itself.
        auto fd = platform::open_file(out, O_WRONLY | O_CREAT | O_TRUNC);
        EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
        // One write call may take only part of a large buffer. The size check after the block
        // shows that all 3 MiB, 3145728 bytes, arrived.
        const std::string big(3 * 1024 * 1024, 'k');
        platform::write_all(fd.get(), big, out);
        platform::flush_to_disk(fd.get(), out);
    }
    EXPECT_EQ(fs::file_size(out), 3u * 1024 * 1024);
    fs::create_symlink(out, dir / "link");
    try {
        (void)platform::open_file(dir / "link", O_WRONLY | O_NOFOLLOW);
        ADD_FAILURE() << "a link was opened";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ELOOP);
        EXPECT_NE(std::string(e.what()).find((dir / "link").string()), std::string::npos) << e.what();
    }
    auto reader = platform::open_file(out, O_RDONLY);
    // The descriptor is open for reading only, so the write fails even though the file exists.
    EXPECT_THROW(platform::write_all(reader.get(), "x", out), std::system_error);
}

}  // namespace

TEST(Files, NewFoldersAndCappedReadsTakeNothingPlanted) {
    testing_support::TempDir dir;
    std::ofstream(dir / "real") << "hello";
    fs::create_symlink(dir / "real", dir / "link");
    ::mkfifo((dir / "fifo").c_str(), 0600);

    // The parent folder a is missing too and gets made on the way; only the last part has to be
    // new.
    platform::create_new_dir(dir / "a" / "fresh");
    EXPECT_EQ(mode_of(dir / "a" / "fresh"), 0700u);
    // An error of 0 means the call must finish without throwing. The file holds 5 bytes, so a cap
    // of 5 reads it whole and a cap of 4 gives EFBIG. Nothing ever writes to the FIFO, so a plain
    // blocking open for reading would hang the test.
    struct Case {
        const char* what;
        std::function<void()> run;
        int error;
    } cases[] = {
        {"a folder already there", [&] { platform::create_new_dir(dir / "a" / "fresh"); }, EEXIST},
        {"a link where the folder goes", [&] { platform::create_new_dir(dir / "link"); }, EEXIST},
        {"a link followed by default", [&] { EXPECT_EQ(platform::read_regular(dir / "link", 5), "hello"); }, 0},
        {"a link refused when asked", [&] { (void)platform::read_regular(dir / "link", 5, {.no_follow = true}); }, ELOOP},
        {"our own file", [&] { EXPECT_EQ(platform::read_regular(dir / "real", 5, {.own = true}), "hello"); }, 0},
        {"larger than the cap", [&] { (void)platform::read_regular(dir / "real", 4); }, EFBIG},
        {"a FIFO, without waiting", [&] { (void)platform::read_regular(dir / "fifo", 5); }, EINVAL},
        {"a folder", [&] { (void)platform::read_regular(dir / "a", 5); }, EISDIR},
    };
    for (const auto& c : cases) EXPECT_EQ(testing_support::error_code(c.run), c.error) << c.what;
}

TEST(Files, EntriesOfAFolderAreReachedThroughItsDescriptor) {
    testing_support::TempDir dir;
    fs::create_directory(dir / "own");
    fs::create_directory_symlink(dir / "own", dir / "planted");
    // The link's target is a real folder, so ENOTDIR comes from refusing the link itself.
    EXPECT_EQ(testing_support::error_code([&] { (void)platform::open_folder(dir / "planted"); }), ENOTDIR);

    // The calls below name entries relative to this descriptor, not by a full path, so it has to
    // stay open until the end.
    auto folder = platform::open_folder(dir / "own");
    auto file = platform::create_in(folder, "c.txt", 0600);
    EXPECT_EQ(mode_of(dir / "own" / "c.txt"), 0600u);
    EXPECT_EQ(testing_support::error_code([&] { (void)platform::create_in(folder, "c.txt", 0600); }), EEXIST);
    EXPECT_TRUE(platform::still_named(folder, "c.txt", file));
    // Something put in the file's place is not the file any more.
    fs::rename(dir / "own" / "c.txt", dir / "moved");
    // The first file lives on under its moved name and its open descriptor, so the new c.txt
    // cannot be given the same inode number, and the comparison below is reliable.
    std::ofstream(dir / "own" / "c.txt") << "other";
    EXPECT_FALSE(platform::still_named(folder, "c.txt", file));
    // Removal goes by name: it takes away the replacement, while the moved file stays.
    platform::remove_in(folder, "c.txt");
    platform::remove_in(folder, "c.txt");  // gone already: no error
    EXPECT_FALSE(fs::exists(dir / "own" / "c.txt"));
    // A missing name gives an empty result here instead of an exception.
    EXPECT_FALSE(platform::open_in(folder, "c.txt"));
}

// A tree's size counts what `find ! -type d` lists: regular files and the links' own lengths,
// never what a link points to, and a FIFO for nothing; a folder named through a link is read.
TEST(Files, TreeSizeCountsFilesAndLinksButFollowsNoLink) {
    testing_support::TempDir root, elsewhere;
    const auto tree = root.path() / "tree";
    testing_support::write_text(tree / "a.bin", std::string(1000, 'a'));
    testing_support::write_text(tree / "deep" / "er" / "b.bin", std::string(7, 'b'));
    fs::create_directories(tree / "empty");
    testing_support::write_text(elsewhere.path() / "big.bin", std::string(100000, 'c'));
    fs::create_symlink(elsewhere.path(), tree / "to-folder");
    fs::create_symlink(elsewhere.path() / "big.bin", tree / "deep" / "to-file");
    ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
    // Without -L, find reports a link's own size, which is the length of its target path. The
    // escaped backslash reaches find as written, and find turns it into the line break.
    auto found = testing_support::run({"find", tree.string(), "!", "-type", "d", "-printf", "%s\\n"});
    std::uint64_t sum = 0;
    std::istringstream lines(found.out);
    for (std::uint64_t n; lines >> n;) sum += n;
    // Checks find's sum by hand first, so that empty output cannot pass as a match. If the
    // elsewhere path had 20 characters, the links would add 20 and 28, giving 1055 in total.
    // Following either link would bring in the 100000 bytes of big.bin.
    EXPECT_EQ(sum, 1000u + 7u + (elsewhere.path().native().size()) + (elsewhere.path() / "big.bin").native().size());
    EXPECT_EQ(platform::tree_size(tree), sum);
    // Only the starting path may be a link; those met inside the tree still count by their own
    // length.
    fs::create_symlink(tree, root.path() / "named");
    EXPECT_EQ(platform::tree_size(root.path() / "named"), sum);
    EXPECT_EQ(platform::tree_size(root.path() / "missing"), 0u);
    // A regular file as the starting point counts for nothing, though it holds 1000 bytes: only
    // what lies inside a folder is summed.
    EXPECT_EQ(platform::tree_size(tree / "a.bin"), 0u);
}
