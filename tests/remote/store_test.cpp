/*
 * Checks how the server's settings and paired devices go to and from state.json. Loading gives
 * either the file's contents or plain defaults, and in the second case a file that was there is
 * moved to state.json.bad. Saving replaces the file whole and keeps it and its folder private to
 * the owner. The tests work on temporary folders with Store and write_private directly, so no
 * server is started.
 */
#include <sys/stat.h>

#include "remote_fixture.hpp"

namespace remote_test {
namespace {

using srv::store::Store;
using testing_support::read_text;
using testing_support::write_text;

// lstat looks at the path itself, so a link left in place would not pass with the mode of its
// target. The mask removes the file type and keeps the permission bits.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// As long as a SHA-256 digest in hex, the form in which a token is stored.
const std::string HASH(64, 'a');

// The extra text goes in right after pairedAt, so it has to bring its own leading comma.
std::string device(std::string extra, bool token_hash = true) {
    return R"({"id":"d1","name":"Pixel","platform":"android",)" +
           (token_hash ? R"("tokenHash":")" + HASH + R"(",)" : std::string()) + R"("pairedAt":7)" + extra + "}";
}

// Loading is all or nothing: in the case without tokenHash, enabled is true in the file but comes
// back false, because one bad device discards everything. Unknown keys and a missing or null
// lastSeen are accepted and move nothing.
TEST(RemoteStore, LoadsWhatItCanAndMovesAsideWhatItCannot) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool enabled;
        std::optional<std::uint16_t> port;
        std::size_t devices;
        bool moved_aside;
    };
    const Case cases[] = {
        {"no file", std::nullopt, false, std::nullopt, 0, false},
        {"empty object", "{}", false, std::nullopt, 0, false},
        {"extra key", R"({"enabled":true,"port":5000,"theme":"dark","devices":[]})", true, 5000, 0, false},
        {"device without lastSeen", R"({"devices":[)" + device("") + "]}", false, std::nullopt, 1, false},
        {"device with null lastSeen", R"({"devices":[)" + device(R"(,"lastSeen":null)") + "]}", false, std::nullopt,
         1, false},
        {"device without tokenHash", R"({"enabled":true,"devices":[)" + device("", false) + "]}", false,
         std::nullopt, 0, true},
        {"repeated key", R"({"enabled":true,"enabled":false})", false, std::nullopt, 0, true},
        {"port out of range", R"({"port":70000})", false, std::nullopt, 0, true},
        {"bad syntax", R"({"enabled":tru)", false, std::nullopt, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.file) write_text(dir / "state.json", *c.file);
        Store s = Store::load(dir.path());
        EXPECT_EQ(s.enabled, c.enabled);
        EXPECT_EQ(s.port, c.port);
        ASSERT_EQ(s.devices.size(), c.devices);
        if (c.devices) {
            EXPECT_EQ(s.devices[0].token_hash, HASH);
            EXPECT_EQ(s.devices[0].paired_at, 7);
            EXPECT_FALSE(s.devices[0].last_seen);
        }
        EXPECT_EQ(std::filesystem::exists(dir / "state.json.bad"), c.moved_aside);
        if (c.moved_aside) {
            // The file set aside keeps its exact text, so its contents can still be recovered by
            // hand.
            EXPECT_EQ(read_text(dir / "state.json.bad"), *c.file);
        }
    }
}

// A state file that exists but cannot be read is never replaced by the defaults a save writes.
TEST(RemoteStore, AFileThatCannotBeReadIsKeptAsideBeforeASave) {
    // A folder in the file's place cannot be read as a file even by root, whereas removing read
    // permission would not stop root. The entry inside it proves later that the original was moved
    // and not recreated.
    TempDir dir;
    std::filesystem::create_directory(dir / "state.json");
    write_text(dir / "state.json" / "inside", "kept");
    Store s = Store::load(dir.path());
    EXPECT_TRUE(s.devices.empty());
    Store::save(s, dir.path());
    EXPECT_EQ(read_text(dir / "state.json.bad" / "inside"), "kept");
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "state.json"));
}

// Starts from a folder open to others and a file with an unknown key. After the save the folder is
// 0700, the file is 0600, the theme key is gone, and unset values are written as null.
TEST(RemoteStore, SavesThePrettyFormPrivatelyInOneStep) {
    TempDir dir;
    write_text(dir / "state" / "state.json", R"({"theme":"dark","devices":[)" + device("") + "]}");
    auto folder = dir / "state";
    ::chmod(folder.c_str(), 0755);
    Store s = Store::load(folder);
    s.enabled = true;
    Store::save(s, folder);
    EXPECT_EQ(read_text(folder / "state.json"),
              "{\n"
              "  \"enabled\": true,\n"
              "  \"port\": null,\n"
              "  \"devices\": [\n"
              "    {\n"
              "      \"id\": \"d1\",\n"
              "      \"name\": \"Pixel\",\n"
              "      \"platform\": \"android\",\n"
              "      \"tokenHash\": \"" + HASH + "\",\n"
              "      \"pairedAt\": 7,\n"
              "      \"lastSeen\": null\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "state.json"), 0600u);
    // A leftover temporary file or a state.json.bad would show up in this listing.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"state.json"});

    // A fresh store has no devices, which prints as [] on one line and not as an opened list.
    s = Store{};
    s.port = 47863;
    Store::save(s, folder);
    EXPECT_EQ(read_text(folder / "state.json"), "{\n  \"enabled\": false,\n  \"port\": 47863,\n  \"devices\": []\n}");
}

// Both ways of writing must put a new file where the link was. Opening the path for writing would
// follow the link and overwrite elsewhere.txt, which is why its text is checked after both writes.
TEST(RemoteStore, APlantedLinkIsReplacedNotWrittenThrough) {
    TempDir dir;
    write_text(dir / "elsewhere.txt", "keep me");
    std::filesystem::create_directories(dir / "state");
    std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "state" / "state.json");
    std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "state" / "key.der");
    Store::save(Store{}, dir / "state");
    srv::store::write_private(dir / "state" / "key.der", "secret key");
    EXPECT_EQ(read_text(dir / "elsewhere.txt"), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "state" / "state.json"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "state" / "key.der"));
    EXPECT_EQ(read_text(dir / "state" / "key.der"), "secret key");
    EXPECT_EQ(mode_of(dir / "state" / "key.der"), 0600u);
}

}  // namespace
}  // namespace remote_test
