// The new-item worker, the start-up catch-up, category proposals and applying them.
#include "tests/core/ai/categorize_fixture.hpp"

#include <future>
#include <map>

#include "core/model/model.hpp"
#include "core/queue/queue.hpp"

namespace categorize_test {

using testing_support::error_text;
using testing_support::read_text;
using testing_support::source_dir;

namespace {

// The dumps compared with these files get a "\n" appended at the call, because the stored files
// end with a newline and the JSON writer adds none.
std::string golden(const std::string& name) { return read_text(source_dir() / "tests/core/data" / name); }

// A short video made once per build.
fs::path video() {
    // The lambda only has to fill the directory it is given. Throwing when ffmpeg fails stops the
    // test here with the real cause, not later in copy_file with a missing clip.mp4.
    auto dir = testing_support::shared_fixture("categorize-video", [](const fs::path& d) {
        // The test source gives ten small frames (one second at 10 per second), and -nostdin keeps
        // ffmpeg from reading the terminal of the test run.
        if (testing_support::run_quiet({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc=size=64x36:rate=10:duration=1", "-pix_fmt", "yuv420p",
                                        (d / "clip.mp4").string()}) != 0)
            throw std::runtime_error("ffmpeg could not make the video");
    });
    return dir / "clip.mp4";
}

}  // namespace

// ---- the new-item worker and the start-up catch-up ----

class CategorizeHookE2E : public CategorizeCore {
protected:
    void SetUp() override {
        // The services have to be in the options before the core opens. With them in place an
        // import reaches the worker by itself, as the burst test relies on, while items put
        // straight into the library are handed over with on_added.
        open([](queue::Options& o) { categorize::install(o.services); });
    }
    // Waits until every item handed to the worker so far has been dealt with: the worker takes
    // items in arrival order, so a cut from a filed parent that got its category marks the end.
    void drain() {
        // The marker needs no model, no category and no automatic filing, so drain also works in
        // the states where the tests expect silence, and it leaves requests() unchanged.
        auto parent = add("marker parent");
        // Filing the parent under no category but by "ai" is enough: the cut copies both values,
        // so its category_by turns from "" to "ai" while its category stays empty.
        lib().set_category({parent}, std::nullopt, "ai");
        library::NewAsset cut;
        cut.title = "marker";
        cut.parent_id = parent;
        auto marker = add(std::move(cut));
        categorize::on_added(c(), marker);
        ASSERT_TRUE(eventually([&] { return get(marker).category_by == "ai"; }));
    }
};

TEST_F(CategorizeHookE2E, CutsTakeTheirParentsCategory) {
    auto travel = category("Travel");
    // Any request would be answered and counted, so the zero checked further down shows that cuts
    // are filed from their parent without asking.
    model("parent", Value{R"({"items":[]})"});
    (void)c().patch_settings(Value{{"aiAutoCategorize", false}});
    auto parent = add("parent");
    // The parent is filed by "user", and the cut must copy that word too, not "ai". Automatic
    // filing is off at this point, which does not stop a cut from following its parent.
    lib().set_category({parent}, travel, "user");
    library::NewAsset cut;
    cut.title = "cut";
    cut.parent_id = parent;
    auto child = add(std::move(cut));
    categorize::on_added(c(), child);
    // This waits for any non-empty value, so a wrong one shows up in the two checks below and not
    // as a timeout.
    ASSERT_TRUE(eventually([&] { return !get(child).category_by.empty(); }));
    EXPECT_EQ(get(child).category_id, travel);
    EXPECT_EQ(get(child).category_by, "user");

    // A cut of an unfiled parent waits for the catch-up, even with automatic filing on.
    (void)c().patch_settings(Value{{"aiAutoCategorize", true}});
    auto unfiled = add("unfiled parent");
    library::NewAsset cut2;
    cut2.title = "cut of unfiled";
    cut2.parent_id = unfiled;
    auto child2 = add(std::move(cut2));
    categorize::on_added(c(), child2);
    // The expected result is that nothing happens to child2, which cannot be polled for. Once the
    // marker behind it is filed, the worker has passed child2.
    drain();
    EXPECT_EQ(get(child2).category_by, "");
    EXPECT_EQ(requests(), 0u);

    // A cut whose parent is gone is filed like any new item.
    library::NewAsset cut3;
    cut3.title = "orphan cut";
    cut3.parent_id = unfiled;
    auto child3 = add(std::move(cut3));
    // The parent has to go before child3 is handed over. If it were still there, child3 would be
    // left waiting like child2.
    lib().remove(unfiled);
    model("orphan", Value{Value{{"file_all", "c" + std::to_string(travel)}}});
    categorize::on_added(c(), child3);
    ASSERT_TRUE(eventually([&] { return get(child3).category_by == "ai"; }));
    EXPECT_EQ(get(child3).category_id, travel);
    // Only the orphan cut reached the model. requests() keeps counting across model() calls, so
    // this total covers the whole test.
    EXPECT_EQ(requests(), 1u);
}

// One item is handed over in three states that each lack one condition: a category, the automatic
// filing switch, a model name. The drain after each step matters, because the next settings change
// could otherwise reach the worker before the item does.
TEST_F(CategorizeHookE2E, NothingIsAskedUnlessReady) {
    auto item = add("new");
    // No category yet.
    model("ready", Value{R"({"items":[]})"});
    categorize::on_added(c(), item);
    drain();
    auto travel = category("Travel");
    // Automatic filing off.
    (void)c().patch_settings(Value{{"aiAutoCategorize", false}});
    categorize::on_added(c(), item);
    drain();
    // No model.
    (void)c().patch_settings(Value{{"aiAutoCategorize", true}, {"llmModel", " "}});
    // The model name is a single space here, which has to count as no model at all.
    categorize::on_added(c(), item);
    drain();
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(get(item).category_by, "");

    // Ready: a failure is logged and leaves the item for the catch-up.
    model("fails", Value{Value{{"status", 500}, {"text", "boom"}}});
    LogCapture log;
    categorize::on_added(c(), item);
    // Besides waiting, this shows that a failed request does not end the worker: the marker behind
    // the failing item still gets its category.
    drain();
    // An empty category_by is what keeps the item open for a later run. Had the failure stored
    // "ai" with no category, the item would look as if it had been dealt with.
    EXPECT_EQ(get(item).category_by, "");
    EXPECT_NE(log.text().find("新下载的这条没有自动归类（下次启动时再试）："), std::string::npos) << log.text();
    (void)travel;
}

TEST_F(CategorizeHookE2E, ABurstOfImportsIsFiledOneRunAtATime) {
    auto travel = category("Travel");
    // Each reply is held for 0.3 seconds, long enough for requests sent side by side to overlap
    // and show up in most_at_once.
    model("burst", Value{Value{{"file_all", "c" + std::to_string(travel)}, {"delay", 0.3}}});
    std::vector<fs::path> files;
    for (int i = 0; i < 10; ++i) {
        files.push_back(data.path() / ("import-" + std::to_string(i) + ".mp4"));
        fs::copy_file(video(), files.back());
    }
    std::vector<std::future<std::int64_t>> imports;
    // Ten threads import at the same time, so the items arrive at the worker together. Each lambda
    // copies its path but uses the fixture by reference; the get() calls below end all the imports
    // before the test goes on.
    for (const auto& file : files)
        imports.push_back(std::async(std::launch::async, [&, file] { return c().import_file(file); }));
    std::vector<std::int64_t> ids;
    for (auto& f : imports) ids.push_back(f.get());
    ASSERT_TRUE(eventually([&] {
        for (auto id : ids)
            if (get(id).category_by != "ai") return false;
        return true;
    }));
    for (auto id : ids) EXPECT_EQ(get(id).category_id, travel);
    // Ten items make ten requests: the worker files each new item in a run of its own and does not
    // gather waiting items into one batch.
    EXPECT_EQ(requests(), 10u);
    EXPECT_EQ(most_at_once("burst"), "1");

    // While the worker waits for the model, handing it another item returns at once.
    model("held", Value{Value{{"content", R"({"items":[]})"}, {"delay", 5}}});
    auto first = add("held first"), second = add("held second");
    categorize::on_added(c(), first);
    // The eleventh request, after the ten of the burst, shows that the worker is now inside its
    // five-second wait for the model. Handing over the second item earlier would not test a busy
    // worker.
    ASSERT_TRUE(eventually([&] { return requests() == 11u; }));
    auto handed = std::chrono::steady_clock::now();
    categorize::on_added(c(), second);
    // The limit is far below the five-second reply, so on_added would miss it if it waited for the
    // model, yet it leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - handed, std::chrono::milliseconds(500));
}

TEST_F(CategorizeHookE2E, CatchUpAfterItsWait) {
    auto travel = category("Travel");
    std::vector<std::int64_t> ids{add("a"), add("b")};
    model("catchfail", Value{Value{{"status", 500}, {"text", "boom"}}});
    {
        LogCapture log;
        // sweep runs on the test's own thread and returns when its wait and its run are over, so
        // the log and the items can be checked directly, without polling.
        categorize::sweep(c(), std::chrono::milliseconds(10));
        EXPECT_NE(log.text().find("启动时补归类没有完成："), std::string::npos) << log.text();
    }
    // The failed sweep logged its error instead of throwing and left both items unfiled, which is
    // why the next sweep can pick them up.
    for (auto id : ids) EXPECT_EQ(get(id).category_by, "");

    model("catchup", Value{Value{{"file_all", "c" + std::to_string(travel)}}});
    // The subscription has to exist before the sweep, or the library event it sends would be
    // missed.
    auto events = c().subscribe();
    auto started = std::chrono::steady_clock::now();
    categorize::sweep(c(), std::chrono::milliseconds(300));
    // Only the lower bound is checked. The run after the wait takes time of its own, so an upper
    // bound would depend on the machine.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    for (auto id : ids) EXPECT_EQ(get(id).category_id, travel);
    bool library_event = false;
    // try_recv returns nothing once the queue is empty, which ends the loop. Entries that hold
    // something other than an event are skipped.
    while (auto item = events.try_recv())
        if (auto* event = std::get_if<queue::EventRef>(&*item))
            library_event = library_event || (*event)->type() == "library";
    EXPECT_TRUE(library_event);

    // Nothing when automatic filing is off; a stop ends the wait at once.
    const auto asked = requests();
    auto never = add("never");
    (void)c().patch_settings(Value{{"aiAutoCategorize", false}});
    categorize::sweep(c(), std::chrono::milliseconds(0));
    std::stop_source stop;
    stop.request_stop();
    (void)c().patch_settings(Value{{"aiAutoCategorize", true}});
    // Automatic filing is on again and an item is waiting, so only the stop can explain that
    // nothing is asked. The stop is requested before the call; a sweep that ignored it would hold
    // the test for an hour.
    categorize::sweep(c(), std::chrono::hours(1), stop.get_token());
    EXPECT_EQ(requests(), asked);
    EXPECT_EQ(get(never).category_by, "");
}

// ---- proposals ----

TEST(CategorizeProposal, RangesAndSamples) {
    struct Range {
        std::int64_t n, fewest, most;
    };
    // The rows sit on the edges. The lower bound goes from 2 to 3 between 13 and 14 items. The
    // upper bound fits n / 7 held between 3 and 8: 14 gives 2 and is raised to 3, 35 gives 5, 50
    // gives 7, 56 gives 8, and 1000 stays at 8.
    for (auto [n, fewest, most] : {Range{10, 2, 3}, Range{13, 2, 3}, Range{14, 3, 3}, Range{35, 3, 5}, Range{50, 3, 7},
                                   Range{56, 3, 8}, Range{1000, 3, 8}}) {
        auto range = categorize::category_range(n);
        EXPECT_EQ(range.first, fewest) << n;
        EXPECT_EQ(range.second, most) << n;
    }

    // Each id equals the item's position in the list, so the ids of a sample show directly which
    // positions were taken.
    const auto items = [](std::int64_t n) {
        std::vector<library::Asset> out(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)].id = i;  // newest first
        return out;
    };
    const auto ids = [](const std::vector<library::Asset>& list) {
        std::vector<std::int64_t> out;
        for (const auto& a : list) out.push_back(a.id);
        return out;
    };
    const auto range = [](std::int64_t from, std::int64_t to) {
        std::vector<std::int64_t> out;
        for (auto i = from; i < to; ++i) out.push_back(i);
        return out;
    };
    EXPECT_EQ(ids(categorize::sample(items(400))), range(0, 400));
    // One item above the limit of 400 drops just the last, oldest one. The newest 250 are taken
    // whole, and 150 picks over the other 151 move on by little more than one position each,
    // ending at 399.
    EXPECT_EQ(ids(categorize::sample(items(401))), range(0, 400));
    // Of 1000 items the newest 250 are all taken and the other 750 are thinned to 150, a step of
    // 5: positions 250, 255 and so on up to 995. That is why 999 is absent.
    auto big = ids(categorize::sample(items(1000)));
    ASSERT_EQ(big.size(), 400u);
    EXPECT_EQ(std::vector<std::int64_t>(big.begin(), big.begin() + 250), range(0, 250));
    // A set as large as the list means no item was picked twice.
    EXPECT_EQ(std::set<std::int64_t>(big.begin(), big.end()).size(), 400u);
    EXPECT_EQ(std::count(big.begin(), big.end(), 999), 0);
    EXPECT_EQ(big[250], 250);
    EXPECT_EQ(big[251], 255);
}

TEST(CategorizeProposal, RepliesBecomeProposedCategories) {
    // Category 1 is in the fixed set and category 2 is not, so "e1" must come out with its stored
    // name and description whatever the reply says, while "e2" may be renamed.
    const std::vector<library::Category> existing{{1, "Mine", "my own", 1, "user", 2}, {2, "Old", "old one", 2, "ai", 3}};
    const std::set<std::int64_t> fixed{1};
    // Both strings are longer than what is kept: a name is cut to 24 characters and a description
    // to 120.
    const std::string long_name(30, 'N'), long_desc(130, 'd');
    struct Case {
        std::string reply;
        std::vector<std::string> expected;  // key|name|desc|id|fixed
    };
    // The limit is 3 and fixed categories do not count towards it. In the first reply "CATS" falls
    // out as a repeat of "Cats" in other letter case, "e99" stays as a new category without an id,
    // and "Birds" would be the fourth. In the last reply "e2" falls out too, so an existing
    // category that is not fixed has no reserved place. A fixed category the reply leaves out is
    // added at the end.
    const Case cases[] = {
        {R"([{"key":"e1","name":"Renamed","desc":"x"},{"key":"n1","name":"Cats","desc":" c "},{"key":"n2","name":"CATS"},
            {"key":"e99","name":"Ninety"},{"key":"n3","name":"Dogs"},{"key":"n4","name":"Birds"}])",
         {"e1|Mine|my own|1|fixed", "n1|Cats|c||", "e99|Ninety|||", "n3|Dogs|||"}},
        {R"([{"key":"e2","name":" Older ","desc":"better"},{"key":"n1","name":")" + long_name + R"(","desc":")" + long_desc +
             R"("}])",
         {"e2|Older|better|2|", "n1|" + long_name.substr(0, 24) + "|" + long_desc.substr(0, 120) + "||",
          "e1|Mine|my own|1|fixed"}},
        {R"([{"key":"n1","name":"A"},{"key":"n1","name":"B"},{"key":" ","name":"C"},{"key":"n2","name":"  "},
            {"key":5,"name":"D"},{"key":"e+2","name":"Two"},{"key":"e2","name":"Again"},"x"])",
         {"n1|A|||", "e2|Two||2|", "e1|Mine|my own|1|fixed"}},
        {R"([{"key":"n1","name":"a"},{"key":"e1","name":"x"},{"key":"n2","name":"b"},{"key":"n3","name":"c"},
            {"key":"n4","name":"d"},{"key":"e2","name":"Old"}])",
         {"n1|a|||", "e1|Mine|my own|1|fixed", "n2|b|||", "n3|c|||"}},
    };
    for (const auto& c : cases) {
        // The third reply covers unusable elements: a repeated key, a blank key or name, a key
        // that is a number, and a bare string are all skipped. "e+2" is read as id 2 and comes out
        // as "e2", so the later "e2" counts as a repeat.
        auto got = categorize::read_design(Value{{"categories", json::parse(c.reply)}}, 3, existing, fixed);
        std::vector<std::string> shown;
        for (const auto& p : got)
            shown.push_back(p.key + "|" + p.name + "|" + p.desc + "|" + (p.id ? std::to_string(*p.id) : "") + "|" +
                            (p.fixed ? "fixed" : ""));
        EXPECT_EQ(shown, c.expected) << c.reply;
    }
    EXPECT_EQ(error_text([&] { (void)categorize::read_design(Value{{"categories", Value::object()}}, 3, existing, fixed); }),
              "AI 模型回的不是要的格式");
    // The shape is right here but no element is usable. This is an error of its own, and the fixed
    // category that would be added to a usable reply does not turn it into a result.
    EXPECT_EQ(error_text([&] {
                  (void)categorize::read_design(json::parse(R"({"categories":[{"key":"","name":"x"}]})"), 3, existing, fixed);
              }),
              "AI 模型没有给出分类，再试一次");
}

class CategorizeProposalE2E : public CategorizeCore {
protected:
    // Returns a copy taken under the slot's lock, so the checks do not hold the lock. The pointer
    // form of any_cast gives null for an empty slot or another type, which becomes nullopt and not
    // an exception.
    [[nodiscard]] std::optional<categorize::Pending> pending() {
        auto& slot = queue::categorizing(c());
        std::lock_guard lock(slot.pending_lock);
        if (auto* p = std::any_cast<categorize::Pending>(&slot.pending)) return *p;
        return std::nullopt;
    }
};

TEST_F(CategorizeProposalE2E, Estimate) {
    model("estimate", Value{R"({"items":[]})"}, true);
    auto mine = category("Mine", "user", "my things");
    category("Old");
    auto user = add("filed by the user");
    lib().set_category({user}, mine, "user");
    (void)add_thin("thin with a cover");
    auto spoken = add("thin with speech");
    lib().set_transcript(spoken, "woof");
    // A description of 45 characters is above the 40 from which an item is no longer thin, so its
    // transcript must not add to the estimate, unlike the one of the thin item above.
    auto full = add("full", std::string(45, 'x'));
    lib().set_transcript(full, "not counted");
    EXPECT_EQ(json::dump(categorize::to_json(categorize::estimate(c()))) + "\n", golden("categorize.estimate.golden.json"));

    (void)c().patch_settings(Value{{"aiSendCovers", false}, {"llmBaseUrl", ""}});
    auto bare = categorize::estimate(c());
    EXPECT_FALSE(bare.has_model);
    EXPECT_EQ(bare.host, "");
    EXPECT_EQ(bare.model, "");
    EXPECT_EQ(bare.covers, 0);
    EXPECT_EQ(bare.tokens, 3800 - 350);
    // Both estimates come from local data alone: the model was set up for the first one and still
    // saw no request.
    EXPECT_EQ(requests(), 0u);
}

TEST_F(CategorizeProposalE2E, ProposeKeepsOnePendingProposal) {
    auto mine = category("Mine", "user", "my things");
    auto old = category("Old");
    auto user = add("filed by the user");
    lib().set_category({user}, mine, "user");
    auto cat = add("Cat video", "A long description of a cat playing with a ball");
    auto dog = add("Dog clip");
    lib().set_transcript(dog, "woof  woof");
    lib().cache_set_indexed(dog, "ai_caption", "a dog on grass");
    std::vector<std::int64_t> pets;
    for (int i = 0; i < 5; ++i) pets.push_back(add("pet " + std::to_string(i)));

    Value design = {{"categories",
                     {{{"key", "n1"}, {"name", "Pets"}, {"desc", "Animals"}},
                      {{"key", "e" + std::to_string(old)}, {"name", "Old"}, {"desc", ""}}}}};
    // The dog's empty "cat" is an answer that no category fits. It still becomes one of the kept
    // decisions.
    Value items = Value::array({{{"id", cat}, {"cat", "n1"}}, {{"id", dog}, {"cat", ""}}});
    for (auto id : pets) items.push_back({{"id", id}, {"cat", "n1"}, {"tags", {"pet"}}});
    // The replies are used in order: the first answers the question for a design, the second the
    // filing of the items into it.
    model("design", Value{json::dump(design), json::dump(Value{{"items", items}})});
    EXPECT_EQ(error_text([&] {
                  auto saved = c().settings().llm_model;
                  (void)c().patch_settings(Value{{"llmModel", ""}});
                  // The model name is put back before the error goes on to error_text, so the rest
                  // of the test has a model again whatever propose throws.
                  try {
                      (void)categorize::propose(c());
                  } catch (...) {
                      (void)c().patch_settings(Value{{"llmModel", saved}});
                      throw;
                  }
              }),
              "NO_MODEL: 还没有设置 AI 模型：在设置 › AI 模型里填上地址和模型名");

    Notes notes;
    auto proposal = categorize::propose(c(), notes.progress());
    auto sent = bodies();
    // One request for the design and one for all seven items. The attempt without a model sent
    // nothing, or there would be more.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json::pretty(sent[0]) + "\n", golden("categorize.design.golden.json"));
    EXPECT_EQ(json::dump(categorize::to_json(proposal)) + "\n", golden("categorize.proposal.golden.json"));
    ASSERT_FALSE(notes.seen.empty());
    EXPECT_EQ(notes.seen[0], (std::pair<std::string, double>{"正在想怎么分", 0.3}));
    EXPECT_EQ(notes.seen[1].first, "正在归类 0 / 7");
    EXPECT_DOUBLE_EQ(notes.seen[1].second, 0.4);
    auto kept = pending();
    ASSERT_TRUE(kept);
    // The seven are the cat, the dog and the five pets. The item filed by the user is not part of
    // the proposal and gets no decision.
    EXPECT_EQ(kept->decisions.size(), 7u);
    EXPECT_FALSE(kept->decisions.contains(user));
    EXPECT_EQ(kept->decisions[pets[0]].tags, std::vector<std::string>{"pet"});
    EXPECT_EQ(get(cat).category_by, "") << "nothing is stored";

    // A failed run leaves the proposal; a new one replaces it; discard empties the slot.
    model("designfail", Value{Value{{"status", 500}, {"text", "boom"}}});
    // The slot still holds "Pets" afterwards, so propose replaces the old proposal only when a new
    // one is complete.
    EXPECT_THROW((void)categorize::propose(c()), std::exception);
    EXPECT_EQ(pending()->categories[0].name, "Pets");
    model("design2", Value{R"({"categories":[{"key":"n1","name":"Animals"}]})", R"({"items":[]})"});
    (void)categorize::propose(c());
    EXPECT_EQ(pending()->categories[0].name, "Animals");
    // The second filing reply names no items, so all seven count as without a category.
    EXPECT_EQ(pending()->none, 7);
    categorize::discard(c());
    EXPECT_FALSE(pending());

    // Nothing to organise.
    for (auto id : std::vector<std::int64_t>{cat, dog}) lib().set_category({id}, mine, "user");
    for (auto id : pets) lib().set_category({id}, mine, "user");
    // Every item is now filed by the user. propose leaves such items alone, so it has nothing to
    // work on and says so before asking the model.
    EXPECT_EQ(error_text([&] { (void)categorize::propose(c()); }), "没有要整理的素材");
}

// ---- applying ----

class CategorizeApplyE2E : public CategorizeCore {};

namespace {

// One row of the table below: the library before, the proposal in the slot, the user's edits, and
// what must be left afterwards. Ids exist only once the rows are stored, so existing categories
// are written as "e:Name" and turned into "e" plus the id later.
struct ApplyCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> existing;  // name, by
    // title, category name ("" for none), by
    std::vector<std::tuple<std::string, std::string, std::string>> items;
    // key ("e:Name" for an existing category), name, fixed
    std::vector<std::tuple<std::string, std::string, bool>> proposed;
    std::map<std::string, std::string> decisions;  // title → key ("" for none)
    // The order of the edits matters: edited categories come first, in that order, and the others
    // follow as proposed. With edits for n3 and then e:Old the result is Zed, Mine, A, B.
    std::string edits;
    // Runs after the proposal is in the slot and before it is applied, to stand for changes made
    // while the user looks at it. May be empty.
    std::function<void(library::Library&, const std::map<std::string, std::int64_t>&)> meanwhile;
    std::vector<std::string> categories_after;       // name/by/desc in sort order
    // "/ai" means looked at and left without a category, "/" means never touched.
    std::map<std::string, std::string> items_after;  // title → category name/by
    std::string answer;                              // {"categories",...} or the error
};

}  // namespace

TEST_F(CategorizeApplyE2E, ProposalsBecomeCategories) {
    // Merges are followed to their end, so n1 into n2 into n3 files all under C. A cycle or an
    // unknown target loses the category, and its items count under "none". Renaming makes a
    // category the user's; changing only its description does not. A model-made category outside
    // the proposal is removed unless the user filed something in it, as with Held, which stays but
    // is not counted in the answer.
    const std::vector<ApplyCase> cases = {
        {"merge chain", {}, {{"a", "", ""}, {"b", "", ""}, {"c", "", ""}},
         {{"n1", "A", false}, {"n2", "B", false}, {"n3", "C", false}}, {{"a", "n1"}, {"b", "n2"}, {"c", "n3"}},
         R"([{"key":"n1","into":"n2"},{"key":"n2","into":"n3"}])", {}, {"C/ai/"},
         {{"a", "C/ai"}, {"b", "C/ai"}, {"c", "C/ai"}}, R"({"categories":1,"filed":3,"none":0})"},
        {"cycle", {}, {{"a", "", ""}, {"b", "", ""}, {"c", "", ""}},
         {{"n1", "A", false}, {"n2", "B", false}, {"n3", "C", false}}, {{"a", "n1"}, {"b", "n2"}, {"c", "n3"}},
         R"([{"key":"n1","into":"n2"},{"key":"n2","into":"n1"}])", {}, {"C/ai/"},
         {{"a", "/ai"}, {"b", "/ai"}, {"c", "C/ai"}}, R"({"categories":1,"filed":1,"none":2})"},
        {"unknown into", {}, {{"a", "", ""}, {"b", "", ""}}, {{"n1", "A", false}, {"n2", "B", false}},
         {{"a", "n1"}, {"b", "n2"}}, R"([{"key":"n1","into":"zz"},{"key":"zz","name":"nothing"}])", {}, {"B/ai/"},
         {{"a", "/ai"}, {"b", "B/ai"}}, R"({"categories":1,"filed":1,"none":1})"},
        {"fixed ignores edits", {{"Mine", "user"}}, {{"a", "", ""}, {"m", "", ""}},
         {{"n1", "A", false}, {"e:Mine", "Mine", true}}, {{"a", "n1"}, {"m", "e:Mine"}},
         R"([{"key":"e:Mine","name":"Yours","drop":true,"into":"n1"}])", {}, {"Mine/user/", "A/ai/"},
         {{"a", "A/ai"}, {"m", "Mine/ai"}}, R"({"categories":2,"filed":2,"none":0})"},
        {"case-only clash", {{"Keep", "ai"}}, {{"a", "", ""}}, {{"n1", "A", false}, {"n2", "B", false}}, {{"a", "n1"}},
         R"([{"key":"n2","name":"a"}])", {}, {"Keep/ai/"}, {{"a", "/"}}, "已经有叫「A」的分类了"},
        {"stale model-made categories", {{"Stale", "ai"}, {"Held", "ai"}, {"Reused", "ai"}, {"Users", "user"}},
         {{"s", "Stale", "ai"}, {"h", "Held", "user"}, {"x", "", ""}},
         {{"n1", "reused", false}, {"n2", "B", false}, {"e:Users", "Users", true}}, {{"x", "n1"}}, "[]", {},
         {"Reused/ai/", "B/ai/", "Users/user/", "Held/ai/"}, {{"s", "/ai"}, {"h", "Held/user"}, {"x", "Reused/ai"}},
         R"({"categories":3,"filed":1,"none":0})"},
        {"filed by the user meanwhile", {}, {{"a", "", ""}, {"b", "", ""}}, {{"n1", "A", false}}, {{"a", "n1"}, {"b", "n1"}},
         "[]", [](library::Library& lib, const std::map<std::string, std::int64_t>& ids) {
             // The user files "b" under no category on purpose. Applying must keep that, and "b"
             // is counted neither as filed nor as none.
             lib.set_category({ids.at("b")}, std::nullopt, "user");
         },
         {"A/ai/"}, {{"a", "A/ai"}, {"b", "/user"}}, R"({"categories":1,"filed":1,"none":0})"},
        {"a name of spaces", {}, {{"a", "", ""}}, {{"n1", "A", false}}, {{"a", "n1"}},
         R"([{"key":"n1","name":"   ","desc":"new words"}])", {}, {"A/ai/new words"}, {{"a", "A/ai"}},
         R"({"categories":1,"filed":1,"none":0})"},
        {"order and renames", {{"Old", "ai"}}, {{"a", "", ""}, {"o", "Old", "ai"}},
         {{"n1", "A", false}, {"n2", "B", false}, {"n3", "C", false}, {"e:Old", "Older", false}},
         {{"a", "n1"}, {"o", "e:Old"}}, R"([{"key":"n3","name":" Zed "},{"key":"e:Old","name":"Mine"}])", {},
         {"Zed/user/", "Mine/user/", "A/ai/", "B/ai/"}, {{"a", "A/ai"}, {"o", "Mine/ai"}},
         R"({"categories":4,"filed":2,"none":0})"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each row gets its own directory and core, so ids and categories of one row cannot affect
        // the next. The directory is declared first and so outlives the core that uses it.
        testing_support::TempDir dir;
        auto o = testing_support::core_options(dir.path());
        auto core = queue::Core::open(std::move(o));
        auto& lib = core.library();
        std::map<std::string, std::int64_t> cat_ids, item_ids;
        for (const auto& [name, by] : k.existing) cat_ids[name] = lib.add_category(name, "", by);
        int n = 0;
        for (const auto& [title, cat, by] : k.items) {
            library::NewAsset a;
            a.kind = "video";
            a.title = title;
            a.path = dir.path() / ("i" + std::to_string(++n));
            item_ids[title] = lib.add(a);
            if (!by.empty())
                lib.set_category({item_ids[title]}, cat.empty() ? std::nullopt : std::optional(cat_ids.at(cat)), by);
        }
        const auto key_of = [&](const std::string& key) {
            return key.starts_with("e:") ? "e" + std::to_string(cat_ids.at(key.substr(2))) : key;
        };
        categorize::Pending pending;
        for (const auto& [key, name, fixed] : k.proposed) {
            categorize::PCat p{.key = key_of(key), .name = name, .desc = ""};
            if (key.starts_with("e:")) p.id = cat_ids.at(key.substr(2));
            p.fixed = fixed;
            pending.categories.push_back(p);
        }
        for (const auto& [title, key] : k.decisions) {
            library::Filing f;
            if (!key.empty()) f.category = key_of(key);
            pending.decisions[item_ids.at(title)] = f;
        }
        {
            // The inner block gives the lock back before apply is called below.
            std::lock_guard lock(queue::categorizing(core).pending_lock);
            queue::categorizing(core).pending = pending;
        }
        if (k.meanwhile) k.meanwhile(lib, item_ids);
        std::string edits = k.edits;
        // The names are replaced in the JSON text before it is parsed, so "e:Mine" becomes "e4" if
        // Mine has id 4, the same form key_of gives the proposal's keys.
        for (const auto& [name, id] : cat_ids) edits = testing_support::replace_all(edits, "e:" + name, "e" + std::to_string(id));
        auto list = categorize::read_edits(json::Reader(json::parse(edits)));

        std::string answer;
        try {
            // A result and an error message end up in the same string. A row therefore states one
            // expected answer, and a leading "{" tells success from failure.
            answer = json::dump(categorize::to_json(categorize::apply(core, list)));
        } catch (const std::exception& e) {
            answer = e.what();
        }
        EXPECT_EQ(answer, k.answer);
        std::vector<std::string> shown;
        for (const auto& cat : lib.categories().first) shown.push_back(cat.name + "/" + cat.by + "/" + cat.desc);
        EXPECT_EQ(shown, k.categories_after);
        for (const auto& [title, expected] : k.items_after) {
            auto item = *lib.get(item_ids.at(title));
            std::string name;
            for (const auto& cat : lib.categories().first)
                if (item.category_id == cat.id) name = cat.name;
            // The name stays empty when the item has no category, which gives the "/ai", "/user"
            // and "/" forms of the table.
            EXPECT_EQ(name + "/" + item.category_by, expected) << title;
        }
        std::lock_guard lock(queue::categorizing(core).pending_lock);
        EXPECT_EQ(queue::categorizing(core).pending.has_value(), !k.answer.starts_with("{")) << "consumed only on success";
        core.shutdown();
    }
}

TEST_F(CategorizeApplyE2E, FailuresKeepTheProposal) {
    EXPECT_EQ(error_text([&] { (void)categorize::apply(c(), {}); }), "整理的结果已经不在了，再整理一次");
    auto item = add("a");
    categorize::Pending pending;
    pending.categories.push_back(categorize::PCat{.key = "n1", .name = "A"});
    pending.decisions[item] = library::Filing{"n1", {"t"}};
    {
        std::lock_guard lock(queue::categorizing(c()).pending_lock);
        queue::categorizing(c()).pending = pending;
    }
    library::with_db(lib(), [](library::Db& db) {
        // The trigger makes the first insert of a category fail, so applying breaks off inside the
        // database and not in a check made beforehand.
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON categories BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    EXPECT_NE(error_text([&] { (void)categorize::apply(c(), {}); }).find("refused"), std::string::npos);
    EXPECT_TRUE(lib().categories().first.empty());
    EXPECT_EQ(get(item).category_by, "");
    library::with_db(lib(), [](library::Db& db) { db.exec("DROP TRIGGER refuse"); });
    // The slot was not filled again, so success here shows that the failed attempt left the
    // proposal in place. The last check of the test shows that this success used it up.
    EXPECT_EQ(json::dump(categorize::to_json(categorize::apply(c(), {}))), R"({"categories":1,"filed":1,"none":0})");
    EXPECT_EQ(get(item).ai_tags, std::vector<std::string>{"t"});
    EXPECT_EQ(error_text([&] { (void)categorize::apply(c(), {}); }), "整理的结果已经不在了，再整理一次");
}

TEST(CategorizeEdits, ReadingRefusesWhatItCannotUse) {
    auto read = [](const std::string& text) { return categorize::read_edits(json::Reader(json::parse(text))); };
    // A null name or target counts as not given, and the unknown field "other" is ignored.
    auto edits = read(R"([{"key":"n1","name":null,"desc":"d","into":null,"drop":false,"other":1},{"key":"n2","drop":true}])");
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(edits[0].key, "n1");
    EXPECT_EQ(edits[0].name, std::nullopt);
    EXPECT_EQ(edits[0].desc, "d");
    EXPECT_TRUE(edits[1].drop);
    // In turn: no key, a drop that is not a boolean, a key and a name that are numbers, and an
    // object where the list should be. One bad element refuses the whole list.
    for (const char* bad : {R"([{"name":"x"}])", R"([{"key":"n1","drop":"yes"}])", R"([{"key":5}])",
                            R"([{"key":"n1","name":3}])", R"({"key":"n1"})"})
        EXPECT_THROW((void)read(bad), json::DataError) << bad;
}

}  // namespace categorize_test
