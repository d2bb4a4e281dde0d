// Item briefs, cover captions and filing runs against the loopback chat stand-in.
#include "tests/core/ai/categorize_fixture.hpp"

#include <algorithm>
#include <future>

#include "core/base/text.hpp"

namespace categorize_test {

using testing_support::error_text;
using testing_support::read_text;
using testing_support::source_dir;

namespace {

std::string golden(const std::string& name) { return read_text(source_dir() / "tests/core/data" / name); }

// The body with the bytes of every image replaced by "IMAGE", pretty-printed.
std::string without_images(Value body) {
    // The body is passed by value, so the recorded request of the caller keeps its images. Plain
    // text messages have no list of parts and are left alone.
    for (auto& message : body["messages"])
        if (message["content"].is_array())
            for (auto& part : message["content"])
                if (part["type"] == "image_url") {
                    auto url = part["image_url"]["url"].get<std::string>();
                    // Keeps the start of the data URL up to and including the comma, so the golden
                    // file still checks the image type. Without a comma, find gives npos, the + 1
                    // wraps to 0, and only "IMAGE" is left.
                    part["image_url"]["url"] = url.substr(0, url.find(',') + 1) + "IMAGE";
                }
    return json::pretty(body) + "\n";
}

void expect_notes(const Notes& notes, const std::vector<std::pair<std::string, double>>& expected) {
    // The size is asserted first because the loop indexes both lists. The fractions are compared
    // with a tolerance, since they come from floating-point sums.
    ASSERT_EQ(notes.seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(notes.seen[i].first, expected[i].first);
        EXPECT_NEAR(notes.seen[i].second, expected[i].second, 1e-9) << expected[i].first;
    }
}

}  // namespace

TEST(Categorize, BriefsAndThinItems) {
    testing_support::LangGuard zh{i18n::Lang::ZhCN};
    // The two lengths lie on either side of the limit: 39 characters leave an item thin, 40 do
    // not. The spaces around d40 in the second row are not part of the count.
    const std::string d39(39, 'd'), d40(40, 'd');
    struct Case {
        std::function<void(library::Asset&)> set;
        std::string cover, speech;
        std::string brief;
        bool thin;
    };
    // A title with a slash before a final X makes an item thin even with a long description; "post
    // X" without the slash does not. 95 seconds become 1.6 minutes, and a duration of 0 is left
    // out. The address is cut to 120 characters: 18 up to the slash plus 102 of the v's. A page
    // address wins over the media address, and tags that came from the model are not sent back to
    // it.
    const Case cases[] = {
        {[&](auto& a) { a.desc = d39; }, "", "", R"({"id":7,"type":"video","title":"T","desc":")" + d39 + R"("})", true},
        {[&](auto& a) { a.desc = " " + d40 + " "; }, "", "", R"({"id":7,"type":"video","title":"T","desc":")" + d40 + R"("})",
         false},
        {[&](auto& a) { a.desc = d40, a.title = "Long post text / X "; }, "", "",
         R"({"id":7,"type":"video","title":"Long post text / X ","desc":")" + d40 + R"("})", true},
        {[&](auto& a) { a.desc = d40, a.title = "post/X"; }, "", "", R"({"id":7,"type":"video","title":"post/X","desc":")" + d40 + R"("})",
         true},
        {[&](auto& a) { a.desc = d40, a.title = "post X"; }, "", "", R"({"id":7,"type":"video","title":"post X","desc":")" + d40 + R"("})",
         false},
        {[](auto& a) { a.dur_s = 95; }, "", "", R"({"id":7,"type":"video","title":"T","minutes":1.6})", true},
        {[](auto& a) { a.dur_s = 0; }, "", "", R"({"id":7,"type":"video","title":"T"})", true},
        {[](auto& a) { a.desc = " \n\t\u3000"; }, "", "", R"({"id":7,"type":"video","title":"T"})", true},
        {[](auto& a) { a.desc = "  a\n\n b "; }, "", "", R"({"id":7,"type":"video","title":"T","desc":"a b"})", true},
        {[](auto& a) { a.url = "https://m.example/" + std::string(130, 'v'); }, "", "",
         R"({"id":7,"type":"video","title":"T","page":"https://m.example/)" + std::string(102, 'v') + R"("})", true},
        {[](auto& a) { a.url = "https://m.example/a.mp4", a.page = "https://p.example/"; }, "", "",
         R"({"id":7,"type":"video","title":"T","page":"https://p.example/"})", true},
        {[](auto& a) { a.src = "YouTube", a.uploader = "Ann", a.tags = {"cats", "ai1", "dogs"}, a.ai_tags = {"ai1"}; }, "", "",
         R"({"id":7,"type":"video","title":"T","site":"YouTube","uploader":"Ann","tags":["cats","dogs"]})", true},
        {[](auto& a) { a.tags = {"ai1"}, a.ai_tags = {"ai1"}; }, "", "", R"({"id":7,"type":"video","title":"T"})", true},
        {[](auto&) {}, "a cat on a sofa", "meow", R"({"id":7,"type":"video","title":"T","cover":"a cat on a sofa","speech":"meow"})",
         true},
    };
    for (const auto& c : cases) {
        library::Asset a;
        a.id = 7;
        a.type = "video";
        a.title = "T";
        c.set(a);
        std::optional<std::string> cover;
        // An empty cover in the table stands for no caption, which brief takes as nullopt.
        if (!c.cover.empty()) cover = c.cover;
        EXPECT_EQ(json::dump(categorize::brief(a, cover, c.speech)), c.brief);
        // thin looks at the item alone. The last row has a caption and speech and is thin all the
        // same.
        EXPECT_EQ(categorize::thin(a), c.thin) << c.brief;
    }

    struct Covers {
        std::string vision;
        bool send;
        bool want;
    };
    // Covers are wanted when sending is on and the model is not known to refuse images. An empty
    // value means not known yet and counts as a yes; only "no" turns them off.
    for (auto [vision, send, want] : {Covers{"no", true, false}, Covers{"", true, true}, Covers{"yes", true, true},
                                      Covers{"no", false, false}, Covers{"", false, false}, Covers{"yes", false, false}}) {
        config::Settings s;
        s.llm_vision = vision;
        s.ai_send_covers = send;
        EXPECT_EQ(categorize::want_covers(s), want) << vision << send;
    }

    const std::pair<i18n::Lang, const char*> names[] = {{i18n::Lang::ZhCN, "Simplified Chinese"},
                                                         {i18n::Lang::ZhTW, "Traditional Chinese (Taiwan)"},
                                                         {i18n::Lang::De, "German"}};
    for (auto [language, name] : names) {
        // The guard lives for one pass of the loop, so each language is set for its own check
        // only.
        testing_support::LangGuard in{language};
        EXPECT_EQ(categorize::lang(), name);
    }
}

class CategorizeE2E : public CategorizeCore {};

TEST_F(CategorizeE2E, SpeechAndCaptionNeeds) {
    auto thin = add("thin");
    auto full = add("full", std::string(45, 'x'));
    // Runs of white space become one space and the ends are trimmed, which gives "hello world "
    // and 400 w's, 412 characters. speech_of cuts that to 300.
    lib().set_transcript(thin, "  hello \n\n world " + std::string(400, 'w'));
    lib().set_transcript(full, "not for a full item");
    auto speech = categorize::speech_of(c(), get(thin));
    EXPECT_EQ(speech.rfind("hello world www", 0), 0u);
    EXPECT_EQ(text::count_chars(speech), 300u);
    // An item with enough text of its own gives no speech, although a transcript is stored for it.
    EXPECT_EQ(categorize::speech_of(c(), get(full)), "");

    auto missing = add_thin("gone thumbnail");
    // The item still names its thumbnail, but the file is gone. needs_caption has to look at the
    // disk, because there would be no image to send.
    fs::remove(*get(missing).thumb);
    auto covered = add_thin("captioned");
    lib().cache_set_indexed(covered, "ai_caption", "done before");
    auto wanted = add_thin("wanted");
    EXPECT_FALSE(categorize::needs_caption(c(), get(missing)));
    EXPECT_FALSE(categorize::needs_caption(c(), get(covered)));
    EXPECT_FALSE(categorize::needs_caption(c(), get(full)));
    // This is the one item that meets all the conditions: thin, with a thumbnail on disk and
    // without a stored caption. Each of the three above lacks one of them.
    EXPECT_TRUE(categorize::needs_caption(c(), get(wanted)));
    EXPECT_EQ(categorize::caption_of(c(), covered), "done before");
    EXPECT_EQ(categorize::caption_of(c(), wanted), std::nullopt);
}

TEST_F(CategorizeE2E, CaptionsGoSixToARequest) {
    std::vector<std::int64_t> ids;
    for (int i = 1; i <= 7; ++i) ids.push_back(add_thin("clip " + std::to_string(i)));
    // 11 characters plus 239 make 250, above the 200 that are kept of a caption. The rare word at
    // the front is searched for further down.
    const std::string zebra = "Zebrafinch " + std::string(239, 'z');
    // Only the first and the last element are usable. The others are an id that belongs to the
    // second request, a blank caption, an id written as a floating-point number and a caption that
    // is a number. ids[5] is missing altogether.
    Value first = {{"items",
                    {{{"id", ids[0]}, {"caption", "  " + zebra + "  "}},
                     {{"id", ids[6]}, {"caption", "from the wrong group"}},
                     {{"id", ids[1]}, {"caption", "   "}},
                     {{"id", static_cast<double>(ids[2])}, {"caption", "a floating id"}},
                     {{"id", ids[3]}, {"caption", 5}},
                     {{"id", ids[4]}, {"caption", "A red square"}}}}};
    Value second = {{"items", {{{"id", ids[6]}, {"caption", "The seventh"}}}}};
    model("captions", Value{json::dump(first), json::dump(second)}, true);

    Notes notes;
    llm::Usage usage;
    std::vector<library::Asset> items;
    for (auto id : ids) items.push_back(get(id));
    categorize::captions(c(), items, notes.progress(), usage);

    auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    // Six items make 13 parts and the single one below makes 3: two parts for each item and one
    // more for the request.
    EXPECT_EQ(sent[0]["messages"][1]["content"].size(), 13u);
    EXPECT_EQ(sent[1]["messages"][1]["content"].size(), 3u);
    EXPECT_EQ(without_images(sent[0]), golden("categorize.captions_first.golden.json"));
    // Captions fill the first 0.3 of the progress, so 6 of 7 is 0.3 * 6 / 7. The note is sent once
    // before the first request and once after each.
    expect_notes(notes, {{"正在看封面 0 / 7", 0.0}, {"正在看封面 6 / 7", 0.3 * 6 / 7}, {"正在看封面 7 / 7", 0.3}});
    // The counts of both replies are added up, 3 and 5 tokens each.
    EXPECT_EQ(usage, (llm::Usage{6, 10}));

    EXPECT_EQ(categorize::caption_of(c(), ids[0]), zebra.substr(0, 200));
    EXPECT_EQ(categorize::caption_of(c(), ids[1]), std::nullopt);
    EXPECT_EQ(categorize::caption_of(c(), ids[2]), std::nullopt);
    EXPECT_EQ(categorize::caption_of(c(), ids[3]), std::nullopt);
    EXPECT_EQ(categorize::caption_of(c(), ids[4]), "A red square");
    // The sentence that the first reply gave for this id was not stored, or it would have been
    // kept and the item not captioned by the second.
    EXPECT_EQ(categorize::caption_of(c(), ids[6]), "The seventh");
    library::Query query;
    // Storing a caption also makes it searchable: the word appears only in the caption, not in a
    // title.
    query.q = "Zebrafinch";
    auto found = lib().query(query).first;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, ids[0]);

    // Stored sentences are never asked for again.
    categorize::captions(c(), {get(ids[0]), get(ids[4])}, {}, usage);
    EXPECT_EQ(requests(), 2u);
}

TEST_F(CategorizeE2E, ModelWithoutImagesTurnsCoversOff) {
    auto id = add_thin("thin");
    (void)category("Music");
    model("blind", Value{Value{{"status", 400}, {"text", "images are not supported"}}}, true);
    LogCapture log;
    llm::Usage usage;
    EXPECT_NO_THROW(categorize::captions(c(), {get(id)}, {}, usage));
    EXPECT_NE(log.text().find("模型不收图片，这次只看文字：AI 模型返回了错误 400"), std::string::npos) << log.text();
    // The refusal is written to the settings and not just remembered for this run, so later runs
    // skip the covers without trying again.
    EXPECT_EQ(c().settings().llm_vision, "no");
    EXPECT_FALSE(categorize::want_covers(c().settings()));
    // The count is saved and compared by difference, so the checks below do not depend on how many
    // requests the refusal took.
    const auto asked = requests();

    // The next run sends text only.
    testing_support::write_text(server_root.path() / "llm-blind.json", json::dump(Value{R"({"items":[]})"}));
    auto done = categorize::file_items(c(), library::Pick{library::Pick::Ids, {id}});
    EXPECT_EQ(done.none, 1);
    auto sent = bodies();
    ASSERT_EQ(sent.size(), asked + 1);
    // With images the content is a list of parts; a plain string shows that text alone was sent.
    EXPECT_TRUE(sent.back()["messages"][1]["content"].is_string());

    // Covers turned off by the user: nothing is captioned either.
    (void)c().patch_settings(Value{{"llmVision", "yes"}, {"aiSendCovers", false}});
    (void)categorize::file_items(c(), library::Pick{library::Pick::Ids, {id}});
    sent = bodies();
    // Exactly one more request, the filing itself. A caption request would have made it two, as
    // the model is marked as able to see images again.
    ASSERT_EQ(sent.size(), asked + 2);
    EXPECT_TRUE(sent.back()["messages"][1]["content"].is_string());
}

TEST_F(CategorizeE2E, FilingSystemText) {
    auto travel = category("Travel", "user", "Trips and places");
    auto music = category("Music", "ai");
    for (const std::string& title : {std::string("Old trip"), std::string("Paris walk"), std::string(90, 'L')}) {
        auto id = add(title);
        // "Old trip" goes to Music and the other two to Travel, all filed by the user, so both
        // categories have examples to draw on.
        lib().set_category({id}, title[0] == 'O' ? music : travel, "user");
    }
    std::vector<categorize::Listed> listed{{"c" + std::to_string(travel), "Travel", "Trips and places"},
                                           {"c" + std::to_string(music), "Music", ""}};
    // The golden text has TRAVEL and MUSIC where the ids belong, because the ids are given out by
    // the database.
    auto expected = testing_support::replace_all(
        testing_support::replace_all(golden("categorize.filing_system.golden.txt"), "TRAVEL", std::to_string(travel)),
        "MUSIC", std::to_string(music));
    EXPECT_EQ(categorize::filing_system(c(), listed) + "\n", expected);
}

TEST_F(CategorizeE2E, FilingGoesFortyToARequest) {
    (void)category("Music");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 85; ++i) ids.push_back(add("item " + std::to_string(i)));
    model("batches", Value{R"({"items":[]})"});
    Notes notes;
    auto done = categorize::file_items(c(), library::Pick{library::Pick::Uncategorized, {}}, notes.progress());
    EXPECT_EQ(done.filed, 0);
    // The replies name no items. An item without an answer counts as none, so the total still adds
    // up to 85.
    EXPECT_EQ(done.none, 85);
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 3u);
    const std::size_t sizes[] = {40, 40, 5};
    for (std::size_t i = 0; i < 3; ++i) {
        auto content = sent[i]["messages"][1]["content"].get<std::string>();
        // Each item is one JSON object on a line of its own, so the line breaks give the size of
        // the batch.
        EXPECT_EQ(static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')), sizes[i]);
        EXPECT_EQ(sent[i]["response_format"]["type"], "json_object");
    }
    // Newest first.
    EXPECT_EQ(sent[0]["messages"][1]["content"].get<std::string>().rfind(
                  R"({"id":)" + std::to_string(ids.back()) + R"(,"type":"video","title":"item 84"})" + "\n", 0),
              0u);
    // Filing takes the last 0.7 of the progress, after the 0.3 kept for captions, even when no
    // captions are needed. 40 of 85 gives 0.3 + 0.7 * 40 / 85, about 0.63.
    expect_notes(notes, {{"正在归类 0 / 85", 0.3},
                         {"正在归类 40 / 85", 0.3 + 0.7 * 40 / 85},
                         {"正在归类 80 / 85", 0.3 + 0.7 * 80 / 85},
                         {"正在归类 85 / 85", 1.0}});
}

TEST_F(CategorizeE2E, ReplyElementsDecideWhatIsStored) {
    auto travel = category("Travel");
    auto music = category("Music");
    const std::string t = "c" + std::to_string(travel), m = "c" + std::to_string(music);
    std::vector<std::int64_t> ids;
    for (const char* title : {"low", "noconf", "paris", "named", "four", "float", "twice", "unknown"}) ids.push_back(add(title));
    // This id is real but not in the run, so the reply must not be able to file it.
    auto outside = add("outside the run");
    const std::string long_tag(25, 'p');
    // A confidence of 0.3 is too low for a category but its tags are kept; 0.35 is enough, and so
    // is none given. Tags lose spaces and "#", repeats in other letter case, the category's own
    // name, anything of 25 characters and non-strings, and at most three stay. Of two answers for
    // one item the later one counts.
    Value items = Value::array({
        {{"id", ids[0]}, {"cat", t}, {"conf", 0.3}, {"tags", {"kept"}}},
        {{"id", ids[1]}, {"cat", " " + t + " "}},
        {{"id", ids[2]}, {"cat", t}, {"conf", 1}, {"tags", {" #Paris", "paris", long_tag, 7}}},
        {{"id", ids[3]}, {"cat", t}, {"tags", {"travel", "Louvre"}}},
        {{"id", ids[4]}, {"cat", m}, {"conf", 0.35}, {"tags", {"a", "b", "##", "c", "d"}}},
        {{"id", static_cast<double>(ids[5])}, {"cat", t}},
        {{"id", outside}, {"cat", t}},
        {{"id", ids[6]}, {"cat", t}},
        {{"id", ids[6]}, {"cat", m}, {"tags", {"later"}}},
        {{"id", ids[7]}, {"cat", "c999"}, {"tags", {"x"}}},
        "not an object",
    });
    model("table", Value{json::dump(Value{{"items", items}})});
    LogCapture log;
    auto done = categorize::file_items(c(), library::Pick{library::Pick::Ids, ids});

    struct Expect {
        std::optional<std::int64_t> category;
        std::string by;
        std::vector<std::string> tags;
    };
    // The last item got an unknown category and is stored as looked at, by "ai" without a
    // category. The one with the floating-point id has no usable answer and stays untouched, so a
    // later run can take it.
    const Expect expected[] = {
        {std::nullopt, "ai", {"kept"}},         {travel, "ai", {}},          {travel, "ai", {"Paris"}},
        {travel, "ai", {"Louvre"}},             {music, "ai", {"a", "b", "c"}}, {std::nullopt, "", {}},
        {music, "ai", {"later"}},               {std::nullopt, "ai", {"x"}},
    };
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto item = get(ids[i]);
        EXPECT_EQ(item.category_id, expected[i].category) << item.title;
        EXPECT_EQ(item.category_by, expected[i].by) << item.title;
        EXPECT_EQ(item.ai_tags, expected[i].tags) << item.title;
    }
    EXPECT_EQ(get(outside).category_by, "");
    EXPECT_EQ(done.filed, 5);
    // The three are the one with low confidence, the one with the floating-point id and the one
    // with the unknown category. Together with the five filed they give the 8 of the log line.
    EXPECT_EQ(done.none, 3);
    EXPECT_NE(log.text().find("归类了 8 条（3 条没分成），用了 3 + 5 token"), std::string::npos) << log.text();
}

TEST_F(CategorizeE2E, UnreadableRepliesAreAskedOnce) {
    (void)category("Music");
    auto id = add("one");
    // The third reply would be fine, but it must not be reached: after one repeat the run gives
    // up. The second reply is valid JSON without the "items" list and counts as unreadable too.
    model("bad", Value{"not json at all", R"({"list":[]})", R"({"items":[]})"});
    EXPECT_EQ(error_text([&] { (void)categorize::file_items(c(), library::Pick{library::Pick::Ids, {id}}); }),
              "AI 模型回的不是要的格式");
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(get(id).category_by, "");

    model("badgood", Value{"garbage", R"({"items":[]})"});
    LogCapture log;
    auto done = categorize::file_items(c(), library::Pick{library::Pick::Ids, {id}});
    EXPECT_EQ(done.none, 1);
    // Two requests of the first run and two of this one, since the count goes on across model()
    // calls.
    EXPECT_EQ(requests(), 4u);
    EXPECT_NE(log.text().find("归类的回复不是要的格式，再问一次"), std::string::npos);
}

TEST_F(CategorizeE2E, ChangesWhileTheModelThinks) {
    auto travel = category("Travel");
    auto music = category("Music");
    auto gone = category("Gone");
    auto user = add("filed by the user meanwhile");
    auto orphan = add("its category goes meanwhile");
    Value reply = {{"items",
                    {{{"id", user}, {"cat", "c" + std::to_string(travel)}},
                     {{"id", orphan}, {"cat", "c" + std::to_string(gone)}}}}};
    model("slow", Value{Value{{"content", json::dump(reply)}, {"delay", 1.5}}});
    auto run = std::async(std::launch::async,
                          [&] { return categorize::file_items(c(), library::Pick{library::Pick::Ids, {user, orphan}}); });
    // The changes below must fall between the request and the reply. Seeing the request arrive
    // makes sure the categories were already listed, and the delay of 1.5 seconds leaves time to
    // make the changes.
    ASSERT_TRUE(eventually([&] { return requests() == 1; }));
    lib().set_category({user}, music, "user");
    lib().delete_category(gone);
    auto done = run.get();
    EXPECT_EQ(done.filed, 0);
    // Both answers are dropped when they are stored: one item now belongs to the user, the other's
    // category no longer exists.
    EXPECT_EQ(done.none, 2);
    EXPECT_EQ(get(user).category_id, music);
    EXPECT_EQ(get(user).category_by, "user");
    EXPECT_EQ(get(orphan).category_id, std::nullopt);
    // The item is left as never filed, not as "ai" without a category, so it can be asked about
    // again. An answer that names a category never offered is stored differently, as the reply
    // table above shows.
    EXPECT_EQ(get(orphan).category_by, "");
}

TEST_F(CategorizeE2E, StoringFailsAsAWhole) {
    auto travel = category("Travel");
    auto first = add("first");
    auto second = add("second");
    library::with_db(lib(), [&](library::Db& db) {
        // The trigger refuses only the first item. The update of the second one succeeds before
        // it, so there is something to roll back.
        db.exec("CREATE TRIGGER refuse BEFORE UPDATE OF category_id ON assets WHEN NEW.id = " + std::to_string(first) +
                " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    model("whole", Value{Value{{"file_all", "c" + std::to_string(travel)}}});
    // Newest first: the second item is stored before the first one fails.
    EXPECT_NE(error_text([&] { (void)categorize::file_items(c(), library::Pick{library::Pick::Ids, {second, first}}); })
                  .find("refused"),
              std::string::npos);
    // The second item's update was undone with the failed one: the answers of a batch are stored
    // together or not at all.
    EXPECT_EQ(get(second).category_by, "");
    EXPECT_EQ(get(second).category_id, std::nullopt);
}

TEST_F(CategorizeE2E, PicksAndRunsWithNothingToAsk) {
    auto travel = category("Travel");
    std::vector<library::NewAsset> many(205);
    for (std::size_t i = 0; i < many.size(); ++i) {
        many[i].kind = "video";
        many[i].title = "n" + std::to_string(i);
        many[i].path = data.path() / ("many-" + std::to_string(i));
    }
    std::vector<std::int64_t> ids;
    for (const auto& added : lib().add_many(many)) ids.push_back(*added.id);
    library::with_db(lib(), [&](library::Db& db) {
        // Items added in one call could share a creation time. Setting them one second apart fixes
        // the order, so it is certain which ones are the oldest.
        for (auto id : ids)
            db.prepare("UPDATE assets SET created_at = ?2 WHERE id = ?1").bind_all(id, 1'700'000'000'000 + id * 1000).run();
    });
    model("never", Value{Value{{"file_all", "c" + std::to_string(travel)}}});
    LogCapture log;
    auto done = categorize::file_items(c(), library::Pick{library::Pick::NeverFiled, {}});
    EXPECT_EQ(done.filed, 200);
    EXPECT_EQ(done.none, 0);
    // A NeverFiled run takes at most 200 items, and 200 at 40 to a request make 5 requests.
    EXPECT_EQ(requests(), 5u);
    // The five left out are the oldest, because the newest are taken first. They keep an empty
    // category_by and remain for the next run.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(get(ids[i]).category_by, i < 5 ? "" : "ai") << i;
    EXPECT_NE(log.text().find("归类了 200 条（0 条没分成），用了 15 + 25 token"), std::string::npos) << log.text();

    // Only items the user filed: nothing to ask.
    lib().set_category(ids, travel, "user");
    done = categorize::file_items(c(), library::Pick{library::Pick::Ids, ids});
    // Items filed by the user are left out even when they are picked by id, and they count neither
    // as filed nor as none.
    EXPECT_EQ(done.filed + done.none, 0);
    EXPECT_EQ(requests(), 5u);
}

TEST_F(CategorizeE2E, FilingNeedsAModelAndACategory) {
    auto id = add("x");
    // Both the model and the categories are missing here, and the error is about the model, so
    // that is checked first.
    auto no_model = error_text([&] { (void)categorize::file_items(c(), library::Pick{library::Pick::Ids, {id}}); });
    EXPECT_EQ(no_model, "NO_MODEL: 还没有设置 AI 模型：在设置 › AI 模型里填上地址和模型名");
    model("none", Value{R"({"items":[]})"});
    EXPECT_EQ(error_text([&] { (void)categorize::file_items(c(), library::Pick{library::Pick::Ids, {id}}); }),
              "还没有分类，先用 AI 整理一次");
    // Both refusals come before anything is sent, including the second one, where a model was
    // ready to answer.
    EXPECT_EQ(requests(), 0u);
}

}  // namespace categorize_test
