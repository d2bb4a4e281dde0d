// The copied-link hint as the browser's host writes it and the desktop application takes it.
#include <gtest/gtest.h>

#include <thread>

#include "core/base/json.hpp"
#include "core/base/util.hpp"
#include "core/queue/clipboard.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

TEST(ClipboardHint, WrittenWholeAndTakenBack) {
    TempDir tmp;
    const auto before = util::now_ms();
    clipboard::write_hint(tmp.path(), "https://www.youtube.com/watch?v=a");
    const auto after = util::now_ms();
    const auto text = read_text(tmp / "copied-link.json");
    auto hint = json::parse(text);
    EXPECT_EQ(text, json::dump(hint));  // compact
    EXPECT_EQ(hint.begin().key(), "url");
    EXPECT_GE(hint["at"].get<std::int64_t>(), before);
    EXPECT_LE(hint["at"].get<std::int64_t>(), after);
    clipboard::write_hint(tmp.path(), "https://www.youtube.com/watch?v=b");
    auto taken = clipboard::take_hint(tmp.path(), std::chrono::minutes(1));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->url, "https://www.youtube.com/watch?v=b");

    // Fifty writers at once: always one whole hint of one of them, no temporary file left.
    std::vector<std::thread> writers;
    for (int i = 0; i < 50; ++i)
        writers.emplace_back([&, i] { clipboard::write_hint(tmp.path(), "https://v.example/" + std::to_string(i) + ".mp4"); });
    for (auto& w : writers) w.join();
    auto last = json::parse(read_text(tmp / "copied-link.json"));
    EXPECT_TRUE(last["url"].get<std::string>().starts_with("https://v.example/"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 1u);

    // A folder in its place: the write fails.
    fs::remove(tmp / "copied-link.json");
    fs::create_directory(tmp / "copied-link.json");
    EXPECT_THROW(clipboard::write_hint(tmp.path(), "https://v.example/x.mp4"), std::exception);
}

}  // namespace
