/*
 * Pins the exact JSON text, defaults, limits and error messages of the job model: the job and its
 * member records, time sections, actions, events and add requests. Most tests are tables whose
 * rows go through one writer or reader. Jobs go through job_text, which compares the two writing
 * paths before a test looks at the text; failed reads go through data_error_of, which turns the
 * exception into a string a row can hold. Key order and number form count, because whole strings
 * are compared. The interface language is shared state, so a test that depends on it holds a
 * LangScope.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/i18n.hpp"
#include "core/model/model.hpp"
#include "support/test_support.hpp"

// Records are built with designated initializers that name only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using model::Job;
using model::Section;

// JSON has no spelling for infinity or NaN, so these two values check that writers put null in
// their place and that Section::check refuses them.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Runs one test body in a given interface language and puts the old one back.
class LangScope {
public:
    // The old language is read in the initializer list, before the body changes it; the other
    // order would save the new language. Scopes may nest in one test: they are destroyed in
    // reverse, so each puts back what it found.
    explicit LangScope(i18n::Lang lang) : old_(i18n::current()) { i18n::set_current(lang); }
    ~LangScope() { i18n::set_current(old_); }

private:
    i18n::Lang old_;
};

// Keeps the order in which the value iterates, so callers can check key order and not just which
// keys exist.
std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Both forms of a job must be the same text, and that text must parse to the same object.
std::string job_text(const Job& job) {
    // EXPECT is used because gtest's ASSERT macros need a function returning void. A mismatch is
    // recorded as a failure and the text is still returned, so the caller's own checks go on.
    auto text = model::to_text(job);
    EXPECT_EQ(text, json::dump(model::to_json(job)));
    return text;
}

// Returns the value itself, not a Reader. Where a call wraps the result in a Reader on the spot,
// the temporary lives to the end of the full expression, which covers the whole read.
json::Value parse_json(std::string_view text) { return json::parse_strict(text); }

// Maps a passing check to the empty string, so a table row can state "no error" and an expected
// message in the same column.
std::string check_error(const Section& section) {
    auto checked = section.check();
    return checked ? std::string() : checked.error();
}

// The message of the data error a reader ends with; empty when it reads.
std::string data_error_of(auto&& read) { return testing_support::error_message<json::DataError>(read); }

// A job with every member set, as the queue would hold it mid-download.
Job full_job() {
    // The log and req members stay empty here; the tests that need them fill them in. A member
    // added to the written form should be set here too, or the full-form and round-trip tests will
    // not cover it.
    Job j;
    j.id = 42;
    // The quotes make the writers escape something in the title.
    j.title = "Clip \"one\"";
    j.src = "youtube.com/watch";
    j.url = "https://www.youtube.com/watch?v=x";
    j.plat = "youtube";
    j.eng = model::Engine::M3u8;
    j.fmt = "MP4";
    j.dur = "3:05";
    j.thumb = "https://i.example/t.jpg";
    j.audio = true;
    j.size = 12.5;
    j.got = 3.25;
    j.speed = 1.5;
    j.state = model::JobState::Run;
    j.phase = model::Phase::Dl;
    j.pri = -3;
    j.boost = true;
    j.err = "boom";
    j.fail = errors::Failure::make(errors::ErrorCode::Network, "网络不通", "raw text");
    j.choose = true;
    // The two entries complement each other: the first has a duration but no thumbnail or item,
    // the second has a thumbnail and item but no duration and an empty url. Between them they show
    // which absent members become null and which lose their key.
    j.entries = {{"a", "First", 61.5, std::nullopt, "https://e/1", 1, std::nullopt},
                 {"2", "Second", std::nullopt, "https://e/t.jpg", "", 2, 2}};
    j.playlist = model::PlaylistRef{"PL1", "https://e/list", 10, 3};
    j.retryAt = 1700000000000;
    j.live = true;
    j.rec = model::Rec{.since = 5, .until = 9, .raw = "/r/raw.ts", .out = "/r/out.mp4", .secs = 4.5,
                       .stopping = true, .interrupted = true, .max = 3600, .full = true};
    j.when = "today";
    j.untitled = true;
    j.probeAt = 1;
    // Set but empty, which differs from not set: the key is still written, as "from":"".
    j.from = "";
    j.doneAt = 2;
    j.segs = {2, 2, 4};
    j.tries = {1, 1, 3};
    // The url is set although the written form leaves it out, so the full-form test would show it
    // if it ever appeared in the text.
    j.vars = {{.r = "1920×1080", .p = "1080p", .b = 4.5, .mb = 120, .url = "https://e/v.m3u8"}};
    j.vIdx = 0;
    j.pickUntil = 3;
    j.merge = 50;
    j.path = "/m/clip.mp4";
    j.assetId = -7;
    j.section = Section{90, 150.5, true};
    j.gallery = model::GalleryState{4, 2, 1, 1};
    j.listKind = "playlist";
    return j;
}

}  // namespace

// ---- Job record ----------------------------------------------------------------------------

TEST(ModelJob, FreshJobWritesOnlyTheAlwaysWrittenKeys) {
    // Each key in this text is written even at its default value, including the empty log;
    // optional members that are unset have no key at all. Floating-point members print as 0.0 and
    // integer ones as 0, so changing a member's type changes the text.
    EXPECT_EQ(job_text(Job{}),
              R"({"id":0,"title":"","src":"","url":"","eng":"yt-dlp","fmt":"","dur":"","audio":false,)"
              R"("size":0.0,"got":0.0,"speed":0.0,"state":"queue","phase":"probe","pri":0,"boost":false,)"
              R"("log":[],"vIdx":0,"merge":0.0})");
}

// Checks two things in turn: the cap on the log while lines are added, then the complete text of a
// filled job, with every key in its fixed place.
TEST(ModelJob, FullJobWritesTheDocumentedFormWithTheNewest200LogLines) {
    Job j = full_job();
    for (int i = 1; i <= 250; ++i) j.log_lv("line " + std::to_string(i), i % 2 ? "" : "warn");
    ASSERT_EQ(j.log.size(), 200u);
    EXPECT_EQ(j.log.front().text, "line 51");
    EXPECT_EQ(j.log.back().text, "line 250");
    // log_lv is given no time and fills it in itself, so only a lower bound can be checked, and
    // only before the loop below overwrites the stamps.
    EXPECT_GT(j.log.front().time, 1600000000000);
    std::string log;
    for (auto& line : j.log) {
        line.time = 7;  // a fixed stamp so the text can be spelled out
        log += (log.empty() ? "" : ",") + fmt::format(R"([7,"{}","{}"])", line.text, line.level);
    }
    // The "next" text is taken from errors::next_of, so rewording that advice does not break this
    // test. Whole numbers held as doubles keep a decimal part: the variant's 120 prints as 120.0
    // and the section's start of 90 as 90.0.
    EXPECT_EQ(job_text(j),
              R"({"id":42,"title":"Clip \"one\"","src":"youtube.com/watch","url":"https://www.youtube.com/watch?v=x",)"
              R"("plat":"youtube","eng":"M3U8","fmt":"MP4","dur":"3:05","thumb":"https://i.example/t.jpg","audio":true,)"
              R"("size":12.5,"got":3.25,"speed":1.5,"state":"run","phase":"dl","pri":-3,"boost":true,"err":"boom",)"
              R"("fail":{"code":"network","message":"网络不通","raw":"raw text","action":"retry",)"
              R"("next":)" + json::dump(json::Value(std::string(errors::next_of(errors::ErrorCode::Network)))) + "},"
              R"("choose":true,"entries":[{"id":"a","title":"First","dur":61.5,"thumb":null,"url":"https://e/1","n":1},)"
              R"({"id":"2","title":"Second","dur":null,"thumb":"https://e/t.jpg","url":"","n":2,"item":2}],)"
              R"("playlist":{"id":"PL1","url":"https://e/list","count":10,"index":3},"retryAt":1700000000000,"live":true,)"
              R"("rec":{"since":5,"until":9,"raw":"/r/raw.ts","out":"/r/out.mp4","secs":4.5,"stopping":true,)"
              R"("interrupted":true,"max":3600,"full":true},"when":"today","untitled":true,"probeAt":1,"from":"",)"
              R"("doneAt":2,"log":[)" + log + R"(],"segs":[2,2,4],"tries":[1,1,3],)"
              R"("vars":[{"r":"1920×1080","p":"1080p","b":4.5,"mb":120.0}],"vIdx":0,"pickUntil":3,"merge":50.0,)"
              R"("path":"/m/clip.mp4","assetId":-7,"section":{"start":90.0,"end":150.5,"precise":true},)"
              R"("gallery":{"n":4,"done":2,"live":1,"failed":1},"listKind":"playlist"})");
}

// Each row changes one member of a fresh job, then looks for a fragment that must appear and a key
// that must not, so a row shows one rule without spelling out the whole job.
TEST(ModelJob, OptionalKeysAndNumbers) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*set)(Job&);
        const char* has;      // a fragment the text must hold
        const char* lacks;    // a key that must be missing, or ""
    };
    // An optional text set to "" keeps its key, while an unset one has none. A false "choose" is
    // left out, unlike "boost", which is written either way. The large id is the highest 64-bit
    // value, 18446744073709551615, which a detour through a double would round.
    const Case cases[] = {
        {"empty plat is present", [](Job& j) { j.plat = ""; }, R"("plat":"")", ""},
        {"absent plat", [](Job&) {}, R"("url":"")", "\"plat\""},
        {"choose false", [](Job& j) { j.choose = false; }, R"("boost":false)", "\"choose\""},
        {"choose true", [](Job& j) { j.choose = true; }, R"("choose":true)", ""},
        {"infinite size", [](Job& j) { j.size = INF; }, R"("size":null)", ""},
        {"NaN merge", [](Job& j) { j.merge = NaN; }, R"("merge":null)", ""},
        {"segs", [](Job& j) { j.segs = {2, 2, 4}; }, R"("segs":[2,2,4])", "\"tries\""},
        {"empty segs", [](Job&) {}, R"("log":[])", "\"segs\""},
        {"err without fail", [](Job& j) { j.err = "x"; }, R"("err":"x")", "\"fail\""},
        {"plain log line", [](Job& j) { j.log.push_back({5, "hi", ""}); }, R"("log":[[5,"hi",""]])", ""},
        {"large id", [](Job& j) { j.id = UINT64_MAX; }, R"("id":18446744073709551615)", ""},
    };
    for (const auto& c : cases) {
        Job j;
        c.set(j);
        auto text = job_text(j);
        EXPECT_NE(text.find(c.has), std::string::npos) << c.what << ": " << text;
        // An empty string is found at position 0 of any text, so without this guard the rows that
        // have no forbidden key would fail.
        if (*c.lacks) {
            EXPECT_EQ(text.find(c.lacks), std::string::npos) << c.what << ": " << text;
        }
    }
}

// Paths are written lossily rather than making the whole job unwritable; every other text
// with ill-formed UTF-8 or control characters comes out exactly as the JSON library writes it.
TEST(ModelJob, TextsAndPathsAreWrittenSafelyAndAlikeInBothForms) {
    Job j;
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the b
    // of "b.mp4" would become part of the escape. The stray byte should come out as EF BF BD, the
    // UTF-8 form of the replacement character U+FFFD.
    j.path = std::filesystem::path("/m/a\xFF" "b.mp4");
    // C3 opens a two-byte sequence that the end of the path cuts off; it too becomes a single
    // replacement character.
    j.rec = model::Rec{.raw = std::filesystem::path("/r/\xC3"), .out = std::filesystem::path("/r/ok.mp4")};
    auto v = parse_json(job_text(j));
    EXPECT_EQ(v["path"], "/m/a\xEF\xBF\xBD" "b.mp4");
    EXPECT_EQ(v["rec"]["raw"], "/r/\xEF\xBF\xBD");
    EXPECT_EQ(model::to_json(j)["path"], "/m/a\xEF\xBF\xBD" "b.mp4");

    // After the well-formed texts come the ways UTF-8 can be broken: an overlong form, a
    // surrogate, a code point above U+10FFFF, an overlong slash, sequences cut short by a letter
    // or by the end, lone continuation bytes, and the bytes F5 and FF, which are never valid.
    const char* texts[] = {
        "plain", "quote \" back \\ slash", "\b\f\n\r\t\x01\x1f\x7f", "中文 ✓ 😀",
        "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "\xE2\x82x", "a\xF0\x9F\x98",
        "\x80\x80", "ok\xF5\xFF",
    };
    for (const char* t : texts) {
        j.title = t;
        // The comparison of the two forms happens inside job_text. What is added here is that the
        // result parses at all; the ill-formed titles are not expected to come back unchanged.
        auto text = job_text(j);
        EXPECT_NO_THROW((void)parse_json(text)) << text;
    }
    // The length is passed because a constructor taking only the pointer would stop at the
    // embedded zero byte and keep just "nul".
    j.title = std::string("nul\0byte", 8);
    EXPECT_EQ(parse_json(job_text(j))["title"], std::string("nul\0byte", 8));
}

TEST(ModelJob, NumbersPrintAsTheJsonLibraryPrintsThem) {
    // Includes the smallest subnormal and the largest finite double, and powers of ten at sizes
    // where a printer may switch between plain and exponent notation.
    const double values[] = {0.1, 1e20, 1e16, 1e15, 1e-5, 1e-4, -0.0, 123456789.125, 5e-324, 1.7976931348623157e308, -2.5};
    for (double d : values) {
        Job j;
        j.got = d;
        auto text = job_text(j);
        // Compares exactly, so the printed digits must be enough to restore the same double. The
        // sign of -0.0 does not count here, since it equals 0.0; it shows only in the text
        // comparison in job_text.
        EXPECT_EQ(parse_json(text)["got"].get<double>(), d) << text;
    }
}

// Changes the copy in nested containers and optional members, then checks that the source still
// holds its old values. Any storage shared between the two would show up there.
TEST(ModelJob, CloneIsADeepCopy) {
    Job j = full_job();
    // The req member has no key in the job's JSON, so the text comparison at the end cannot notice
    // when a clone loses or shares it. It has to be checked directly.
    j.req.url = "https://x";
    j.req.headers["Referer"] = "r";
    j.log_lv("one", "");
    Job c = j.clone();
    c.entries[0].title = "changed";
    c.log.front().text = "changed";
    c.req.headers["Referer"] = "changed";
    c.rec->raw = "/elsewhere";
    c.vars[0].url = "changed";
    EXPECT_EQ(j.entries[0].title, "First");
    EXPECT_EQ(j.log.front().text, "one");
    EXPECT_EQ(j.req.headers["Referer"], "r");
    EXPECT_EQ(j.rec->raw, std::filesystem::path("/r/raw.ts"));
    EXPECT_EQ(j.vars[0].url, "https://e/v.m3u8");
    EXPECT_EQ(model::to_text(j.clone()), model::to_text(j));
}

// ---- Member records ------------------------------------------------------------------------

TEST(ModelMembers, WriteRules) {
    // Members left at their default mostly lose their key, but not by one rule for all records: an
    // entry writes null for a missing duration and thumbnail and drops only item, and a variant
    // keeps an empty r. A gallery's zero live and failed counts are left out.
    EXPECT_EQ(json::dump(model::to_json(model::Rec{.since = 12})), R"({"since":12})");
    EXPECT_EQ(json::dump(model::to_json(model::Entry{.id = "1", .title = "t", .url = "u", .n = 1})),
              R"({"id":"1","title":"t","dur":null,"thumb":null,"url":"u","n":1})");
    EXPECT_EQ(json::dump(model::to_json(model::GalleryState{.n = 12, .done = 12})), R"({"n":12,"done":12})");
    EXPECT_EQ(json::dump(model::to_json(model::PlaylistRef{.id = "p", .url = "u"})), R"({"id":"p","url":"u"})");
    EXPECT_EQ(json::dump(model::to_json(model::Variant{.r = "", .p = "800 kbps", .b = 0.8, .mb = NaN})),
              R"({"r":"","p":"800 kbps","b":0.8,"mb":null})");
    EXPECT_EQ(model::to_str(model::Engine::M3u8), "M3U8");
    EXPECT_EQ(model::to_str(model::Engine::Aria2), "aria2");
    EXPECT_EQ(model::to_str(model::JobState::Failed), "failed");
    EXPECT_EQ(model::to_str(model::Phase::Merge), "merge");
}

TEST(ModelMembers, ReadersTakeDefaultsAndRefuseBadShapes) {
    // Missing keys fall back to the record's defaults, unknown keys such as "extra" are skipped,
    // and null counts as absent for optional members. The refusals below show where null or a
    // missing key is not accepted.
    auto rec = model::read_rec(json::Reader(parse_json("{}")));
    EXPECT_EQ(rec, model::Rec{});
    auto ref = model::read_playlist_ref(json::Reader(parse_json(R"({"id":"p","url":"u","extra":[1]})")));
    EXPECT_EQ(ref, (model::PlaylistRef{"p", "u", std::nullopt, std::nullopt}));
    auto entry = model::read_entry(json::Reader(parse_json(R"({"id":"1","title":"t","url":"","n":3,"dur":null,"item":null})")));
    EXPECT_EQ(entry, (model::Entry{"1", "t", std::nullopt, std::nullopt, "", 3, std::nullopt}));
    EXPECT_EQ(model::read_gallery_state(json::Reader(parse_json(R"({"done":3})"))), (model::GalleryState{0, 3, 0, 0}));

    struct Case {
        std::function<void()> read;
        const char* error;
    };
    // Wraps a reader and its input in a closure, so the read runs later, inside data_error_of, and
    // not while the table is being built. Capturing the bare pointer is fine because the texts are
    // string literals.
    auto rd = [](auto fn, const char* text) {
        return [fn, text] { (void)fn(json::Reader(parse_json(text))); };
    };
    // A message starts with the path to the bad value, such as "[1].id", but has no path when the
    // record itself has the wrong shape or lacks a key. 4294967296 is one more than a u32 can
    // hold. For "since", null is refused although a missing key is accepted.
    const Case cases[] = {
        {rd(model::read_entry, R"({"id":"1","url":"u"})"), "missing field `title`"},
        {rd(model::read_entry, R"({"title":"t","url":"u","n":1})"), "missing field `id`"},
        {rd(model::read_entry, R"({"id":"1","title":"t","url":"u","n":-1})"), "n: invalid value: integer `-1`, expected u32"},
        {rd(model::read_entry, R"({"id":"1","title":"t","url":"u","n":4294967296})"), "n: invalid value: integer `4294967296`, expected u32"},
        {rd(model::read_entry, "[]"), "invalid type: a sequence, expected struct Entry"},
        {rd(model::read_entries, R"([{"id":"1","title":"t","url":"u","n":1},{"id":2}])"), "[1].id: invalid type: integer `2`, expected a string"},
        {rd(model::read_playlist_ref, R"({"url":"u"})"), "missing field `id`"},
        {rd(model::read_playlist_ref, "null"), "invalid type: null, expected struct PlaylistRef"},
        {rd(model::read_rec, R"({"since":null})"), "since: invalid type: null, expected i64"},
        {rd(model::read_rec, "1"), "invalid type: integer `1`, expected struct Rec"},
        {rd(model::read_gallery_state, R"({"n":-1})"), "n: invalid value: integer `-1`, expected u64"},
        {rd(model::read_gallery_state, "\"x\""), "invalid type: string \"x\", expected struct GalleryState"},
    };
    for (const auto& c : cases) EXPECT_EQ(data_error_of(c.read), c.error);
}

// A phase can be read from its lower-case name or from an object whose single key is that name and
// whose value is null. Another value, a second key or an empty object is refused.
TEST(ModelMembers, PhaseReader) {
    struct Case {
        const char* text;
        std::optional<model::Phase> want;
    };
    const Case cases[] = {
        {R"("merge")", model::Phase::Merge}, {R"("done")", model::Phase::Done},
        {R"({"pick":null})", model::Phase::Pick}, {R"("Merge")", std::nullopt},
        {R"({"pick":true})", std::nullopt},   {R"({"pick":null,"dl":null})", std::nullopt},
        {"{}", std::nullopt},                 {"3", std::nullopt},
    };
    for (const auto& c : cases) {
        // Parsed outside the checks below, so that inside EXPECT_THROW only the reading step can
        // throw.
        auto v = parse_json(c.text);
        if (c.want) {
            EXPECT_EQ(model::read_phase(json::Reader(v)), *c.want) << c.text;
        } else {
            EXPECT_THROW((void)model::read_phase(json::Reader(v)), json::DataError) << c.text;
        }
    }
    EXPECT_EQ(data_error_of([] { (void)model::read_phase(json::Reader(parse_json(R"("Merge")"))); }),
              "unknown variant `Merge`, expected one of `probe`, `pick`, `dl`, `merge`, `post`, `done`");
}

// Every record with a reader reads back what it wrote, and writes it again the same.
TEST(ModelMembers, WriteReadWriteIsStable) {
    Job j = full_job();
    // Takes the written value once through its reader and writer and returns the text, to be
    // compared with the text of the value it started from.
    auto again = [](const json::Value& v, auto read) { return json::dump(model::to_json(read(json::Reader(v)))); };
    auto entries = json::Value::array();
    for (const auto& e : j.entries) entries.push_back(model::to_json(e));
    // The reader handles a whole list while entries are written one at a time, so the array has to
    // be put together by hand on both sides.
    auto read_entries = [](const json::Reader& r) {
        auto list = model::read_entries(r);
        auto out = json::Value::array();
        for (const auto& e : list) out.push_back(model::to_json(e));
        return out;
    };
    EXPECT_EQ(json::dump(read_entries(json::Reader(entries))), json::dump(entries));
    // Tries the record both filled and nearly empty, since the keys left out in the second case
    // must read back as absent and stay out of the next text.
    for (const json::Value& v : {model::to_json(*j.playlist), model::to_json(model::PlaylistRef{"p", "u"})})
        EXPECT_EQ(again(v, model::read_playlist_ref), json::dump(v));
    for (const json::Value& v : {model::to_json(*j.rec), model::to_json(model::Rec{})})
        EXPECT_EQ(again(v, model::read_rec), json::dump(v));
    EXPECT_EQ(again(model::to_json(*j.gallery), model::read_gallery_state), json::dump(model::to_json(*j.gallery)));
    EXPECT_EQ(again(model::to_json(*j.section), model::read_section), json::dump(model::to_json(*j.section)));
    // Relies on the phases being numbered from 0 without gaps and on Done being the last. A phase
    // placed after Done would not be tried until this bound is moved.
    for (int p = 0; p <= static_cast<int>(model::Phase::Done); ++p) {
        auto phase = static_cast<model::Phase>(p);
        EXPECT_EQ(model::read_phase(json::Reader(json::Value(std::string(model::to_str(phase))))), phase);
    }
    // The job's own members, read from the job's JSON as the queue restores them.
    auto v = parse_json(model::to_text(j));
    EXPECT_EQ(model::read_rec(json::Reader(v["rec"])), *j.rec);
    EXPECT_EQ(model::read_entries(json::Reader(v["entries"])), j.entries);
    EXPECT_EQ(model::read_playlist_ref(json::Reader(v["playlist"])), *j.playlist);
    EXPECT_EQ(model::read_gallery_state(json::Reader(v["gallery"])), *j.gallery);
    EXPECT_EQ(model::read_phase(json::Reader(v["phase"])), j.phase);
    EXPECT_EQ(errors::read_failure(json::Reader(v["fail"])), *j.fail);
}

// ---- Time sections -------------------------------------------------------------------------

TEST(ModelSection, ParseTime) {
    // 400 digits are beyond a double, whose largest value has 309, so the text must be refused
    // rather than turned into infinity.
    static const std::string huge(400, '9');
    struct Case {
        const char* text;
        std::optional<double> want;
    };
    // Up to three parts are read as hours, minutes and seconds: 1:02:03.5 is 3600 + 120 + 3.5 =
    // 3723.5. The first part may pass 59, so 100:00 is 6000, but a later one may not, so 1:60
    // fails. Only the last part may have a fraction. A full-width colon is accepted, a full-width
    // digit is not. Signs, exponents and empty parts are refused.
    const Case cases[] = {
        {"90", 90},
        {"1:30", 90},
        {"1：30", 90},
        {"1:02:03.5", 3723.5},
        {"100:00", 6000},
        {"  1 : 30  ", 90},
        {"\xE3\x80\x80" "1\t:\xC2\xA0" "30\n", 90},  // ideographic and no-break spaces
        {"01:05", 65},
        {"0:59.9", 59.9},
        {"59.9", 59.9},
        {".5", 0.5},
        {"2:5.", 125},
        {"1:60", std::nullopt},
        {"1.5:30", std::nullopt},
        {"-5", std::nullopt},
        {"1:2:3:4", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1:59.9:00", std::nullopt},
        {".", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1::30", std::nullopt},
        {":30", std::nullopt},
        {"1:", std::nullopt},
        {"1e3", std::nullopt},
        {"+5", std::nullopt},
        {"１:30", std::nullopt},  // full-width digit
        {huge.c_str(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = Section::parse_time(c.text);
        // ASSERT, because the lines below read both optionals: once they agree on having a value,
        // a set result means a set expectation.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.want) << c.text;
        }
    }
}

TEST(ModelSection, CheckLabelAndYtdlpText) {
    // Error messages and the word for an open end depend on the interface language, so it is fixed
    // before the table is checked.
    LangScope zh(i18n::Lang::ZhCN);
    struct Case {
        Section section;
        const char* error;  // "" when the check passes
        const char* label;
        // A null pointer marks rows whose text is not compared; these are sections with a negative
        // or non-finite time.
        const char* ytdlp;
    };
    // Labels round to whole seconds with halves going up: 150.5 shows as 2:31, 0.4 as 0:00, and
    // 3599.5 as 1:00:00, where the hour first appears. The yt-dlp text keeps fractions such as
    // 0.125 but writes 12.0004 as 12, and an open end as inf. Starting at 0 is refused only with
    // an open end. A bad start is reported before a bad end, and a label exists even for refused
    // sections, with a non-finite time left blank.
    const Case cases[] = {
        {{90, 150.5}, "", "1:30–2:31", "*90-150.5"},
        {{90, 165}, "", "1:30–2:45", "*90-165"},
        {{600, std::nullopt}, "", "10:00–结尾", "*600-inf"},
        {{0.5, 10}, "", "0:01–0:10", "*0.5-10"},
        {{0.4, 10}, "", "0:00–0:10", "*0.4-10"},
        {{0, 30}, "", "0:00–0:30", "*0-30"},
        {{0.125, 12.0004}, "", "0:00–0:12", "*0.125-12"},
        {{3599.4, 3599.5}, "", "59:59–1:00:00", "*3599.4-3599.5"},
        {{0, std::nullopt}, "从头下到尾就是整个视频，不用选一段", "0:00–结尾", "*0-inf"},
        {{30, 30}, "结束时间要晚于开始时间", "0:30–0:30", "*30-30"},
        {{30, INF}, "结束时间要晚于开始时间", "0:30–", nullptr},
        {{30, NaN}, "结束时间要晚于开始时间", "0:30–", nullptr},
        {{-1, 30}, "开始时间不对", "0:00–0:30", nullptr},
        {{NaN, std::nullopt}, "开始时间不对", "–结尾", nullptr},
        {{INF, 5}, "开始时间不对", "–0:05", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_error(c.section), c.error) << c.label;
        EXPECT_EQ(c.section.label(), c.label);
        if (c.ytdlp) {
            EXPECT_EQ(c.section.ytdlp(), c.ytdlp) << c.label;
        }
    }
    // Nested inside the Chinese scope. It ends first and restores Chinese, then the outer scope
    // restores the language from before the test.
    LangScope en(i18n::Lang::En);
    EXPECT_EQ(Section{600}.label(), "10:00–end");
    EXPECT_EQ(check_error(Section{30, 30}), "The end time must be later than the start time");
}

TEST(ModelSection, Json) {
    // An open end and a false precise leave no key. An end that is set but not finite writes null,
    // which the reader takes as an open end, so that case does not survive a round trip.
    EXPECT_EQ(json::dump(model::to_json(Section{90})), R"({"start":90.0})");
    EXPECT_EQ(json::dump(model::to_json(Section{1, 2, true})), R"({"start":1.0,"end":2.0,"precise":true})");
    EXPECT_EQ(json::dump(model::to_json(Section{INF, NaN})), R"({"start":null,"end":null})");
    EXPECT_EQ(model::read_section(json::Reader(parse_json(R"({"end":30,"x":1})"))), (Section{0, 30, false}));
    EXPECT_EQ(model::read_section(json::Reader(parse_json(R"({"start":1.5,"end":null,"precise":true})"))),
              (Section{1.5, std::nullopt, true}));
    EXPECT_EQ(data_error_of([] { (void)model::read_section(json::Reader(parse_json("[1]"))); }),
              "invalid type: a sequence, expected struct Section");
    // The reader takes numbers of seconds only. A clock text like "1:30" is for
    // Section::parse_time and is refused here.
    EXPECT_EQ(data_error_of([] { (void)model::read_section(json::Reader(parse_json(R"({"start":"1:30"})"))); }),
              "start: invalid type: string \"1:30\", expected f64");
}

// ---- Job actions ---------------------------------------------------------------------------

TEST(ModelAction, ReadAndWrite) {
    // Listed in enumerator order, because the loop casts the index to an action. A new action
    // needs its word at the matching place and a higher loop bound.
    const char* words[] = {"toggle", "pause", "resume", "now", "up", "down",
                           "cancel", "remove", "retry", "segretry", "pickgo", "stop"};
    for (int i = 0; i < 12; ++i) {
        auto action = static_cast<model::JobAction>(i);
        EXPECT_EQ(model::to_str(action), words[i]);
        EXPECT_EQ(model::to_json(action), json::Value(words[i]));
        EXPECT_EQ(model::read_action(json::Reader(model::to_json(action))), action);
        EXPECT_EQ(model::parse_action(words[i]), action);
    }
    // Like a phase, an action may also come as an object with one key and a null value. Names are
    // matched exactly, so "Pause" is not an action.
    EXPECT_EQ(model::read_action(json::Reader(parse_json(R"({"stop":null})"))), model::JobAction::Stop);
    EXPECT_FALSE(model::parse_action("Pause"));
    struct Case {
        const char* text;
        const char* error;
    };
    // The three ways to get the object form or the name wrong give different messages: an unknown
    // name lists all valid ones, a value other than null is reported under its key, and a second
    // key is refused as a map of the wrong size.
    const Case cases[] = {
        {R"("Pause")", "unknown variant `Pause`, expected one of `toggle`, `pause`, `resume`, `now`, `up`, `down`, "
                       "`cancel`, `remove`, `retry`, `segretry`, `pickgo`, `stop`"},
        {R"({"stop":true})", "stop: invalid type: boolean `true`, expected unit variant"},
        {R"({"stop":null,"pause":null})", "invalid value: map, expected map with a single key"},
        {"7", "invalid type: integer `7`, expected enum JobAction"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(data_error_of([&] { (void)model::read_action(json::Reader(parse_json(c.text))); }), c.error) << c.text;
}

// ---- Events --------------------------------------------------------------------------------

TEST(ModelEvent, EveryVariantWritesItsTypeThenItsKeysAlikeInBothForms) {
    auto job = std::make_shared<const Job>(Job{});
    namespace ev = model::event;
    struct Case {
        model::Event event;
        std::string text;
    };
    // The job row splices in the job's own text, so the event must embed it unchanged. The first
    // finished row uses an ordinary literal because a raw string would not turn the hex escapes
    // into bytes; its broken path byte is replaced as in a job. A missing asset id is written as
    // null, not left out.
    const Case cases[] = {
        {{ev::Job{job}}, R"({"type":"job","job":)" + model::to_text(*job) + "}"},
        {{ev::JobRemoved{7}}, R"({"type":"job_removed","id":7})"},
        {{ev::Subs{2, json::Value::array({json::Value{{"id", 1}}})}}, R"({"type":"subs","fresh":2,"news":[{"id":1}]})"},
        {{ev::Finished{3, "t", "/m/a\xFF.mp4", std::nullopt}},
         "{\"type\":\"finished\",\"id\":3,\"title\":\"t\",\"path\":\"/m/a\xEF\xBF\xBD.mp4\",\"asset_id\":null}"},
        {{ev::Finished{3, "t", "/m/a.mp4", 9}}, R"({"type":"finished","id":3,"title":"t","path":"/m/a.mp4","asset_id":9})"},
        {{ev::Library{}}, R"({"type":"library"})"},
        {{ev::AgentCall{json::Value{{"tool", "x"}}}}, R"({"type":"agent_call","call":{"tool":"x"}})"},
        {{ev::Sniffed{json::Value{{"url", "u"}}}}, R"({"type":"sniffed","item":{"url":"u"}})"},
        {{ev::Clipboard{"https://x"}}, R"({"type":"clipboard","url":"https://x"})"},
        {{ev::Task{json::Value{{"id", 1}}}}, R"({"type":"task","task":{"id":1}})"},
        {{ev::Settings{json::Value{{"lang", "en"}}}}, R"({"type":"settings","settings":{"lang":"en"}})"},
        {{ev::Notice{"rec_interrupted_4", "标题", "正文"}}, R"({"type":"notice","key":"rec_interrupted_4","title":"标题","text":"正文"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(model::to_text(c.event), c.text);
        EXPECT_EQ(json::dump(model::to_json(c.event)), c.text);
        EXPECT_EQ(keys_of(model::to_json(c.event)).front(), "type");
    }
    // The job's snapshot is shared, not copied, by every copy of the event.
    model::Event e{ev::Job{job}};
    // Comparing the raw pointers proves that both events point to one job object; comparing
    // contents would also pass for a copy.
    model::Event copy = e;
    EXPECT_EQ(std::get<ev::Job>(copy.payload).job.get(), job.get());
}

// ---- Add request ---------------------------------------------------------------------------

TEST(ModelAddRequest, EmptyObjectReadsDefaultsAndWritesSixteenKeys) {
    auto r = model::AddRequest::from_json(parse_json("{}"));
    EXPECT_EQ(r, model::AddRequest{});
    // These sixteen keys are written even when unset, mostly as null. The remaining four, cookies,
    // user_agent, section and sub_item, appear only when they hold something.
    EXPECT_EQ(json::dump(model::to_json(r)),
              R"({"url":"","quality":null,"format":null,"audio_only":false,"preset":null,"output_dir":null,)"
              R"("page_url":null,"page_title":null,"headers":{},"from_sniff":false,"origin":null,"raw_args":null,)"
              R"("threads":null,"playlist_item":null,"record_live":false,"record_max_secs":null})");
}

TEST(ModelAddRequest, ReadingRules) {
    struct Case {
        const char* text;
        const char* error;  // "" when the request reads
    };
    // Null is fine for optional members but refused for url, audio_only, headers and cookies,
    // which must be left out instead. The limits are tried on both sides where it matters: threads
    // accepts 4294967295 and refuses one more. A fraction is a wrong type, while a negative number
    // is a wrong value. Unknown keys are ignored.
    const Case cases[] = {
        {R"({"audio_only":null})", "audio_only: invalid type: null, expected a boolean"},
        {R"({"quality":null,"format":null,"raw_args":null,"section":null,"sub_item":null})", ""},
        {R"({"threads":-1})", "threads: invalid value: integer `-1`, expected u32"},
        {R"({"threads":4294967296})", "threads: invalid value: integer `4294967296`, expected u32"},
        {R"({"threads":1.5})", "threads: invalid type: floating point `1.5`, expected u32"},
        {R"({"threads":4294967295})", ""},
        {R"({"playlist_item":4294967295})", ""},
        {R"({"sub_item":-5})", ""},
        {R"({"sub_item":-9223372036854775808})", ""},
        {R"({"record_max_secs":18446744073709551615})", ""},
        {R"({"record_max_secs":-1})", "record_max_secs: invalid value: integer `-1`, expected u64"},
        {R"({"url":"u","foo":1,"URL":"x"})", ""},
        {R"({"url":null})", "url: invalid type: null, expected a string"},
        {R"({"headers":null})", "headers: invalid type: null, expected a map"},
        {R"({"headers":{"A":1}})", "headers.A: invalid type: integer `1`, expected a string"},
        {R"({"cookies":null})", "cookies: invalid type: null, expected a sequence"},
        {R"({"raw_args":["-f",2]})", "raw_args[1]: invalid type: integer `2`, expected a string"},
        {R"({"section":{"start":"x"}})", "section.start: invalid type: string \"x\", expected f64"},
        {R"({"record_live":"yes"})", "record_live: invalid type: string \"yes\", expected a boolean"},
        {"[]", "invalid type: a sequence, expected struct AddRequest"},
    };
    for (const auto& c : cases) {
        auto got = data_error_of([&] { (void)model::AddRequest::from_json(parse_json(c.text)); });
        EXPECT_EQ(got, c.error) << c.text;
    }
    // Reading without an error is not enough: "URL" must count as an unknown key and not replace
    // the value of "url".
    auto r = model::AddRequest::from_json(parse_json(R"({"url":"u","foo":1,"URL":"x","quality":null,"sub_item":-5})"));
    EXPECT_EQ(r.url, "u");
    EXPECT_FALSE(r.quality);
    EXPECT_EQ(r.sub_item, -5);
}

TEST(ModelAddRequest, WithoutSecretsAndOptionalTail) {
    model::AddRequest r;
    r.url = "https://x";
    // The header map is case-sensitive, so Cookie and cookie are two entries and both must go.
    // Names are matched whole and without regard to case: AUTHORIZATION is removed, while Cookie2
    // and Set-Cookie stay because they only contain the word.
    r.headers = {{"Referer", "r"}, {"Cookie", "a=1"}, {"cookie", "b=2"}, {"Set-Cookie", "s"},
                 {"AUTHORIZATION", "t"}, {"Proxy-Authorization", "p"}, {"Cookie2", "c"}};
    r.cookies = {login::Cookie{.name = "sid", .value = "secret", .domain = "x"}};
    r.user_agent = "UA";
    auto stored = r.without_secrets();
    EXPECT_EQ(stored.headers, (std::map<std::string, std::string>{{"Cookie2", "c"}, {"Referer", "r"}, {"Set-Cookie", "s"}}));
    EXPECT_TRUE(stored.cookies.empty());
    EXPECT_EQ(stored.user_agent, "UA");
    EXPECT_EQ(r.cookies.size(), 1u);  // the original keeps its credentials
    auto v = model::to_json(stored);
    EXPECT_FALSE(v.contains("cookies"));
    EXPECT_EQ(v["user_agent"], "UA");
    // Writing strips nothing by itself: the cookie value is in the text of the original request.
    // Code that must not store credentials has to call without_secrets before to_json.
    EXPECT_EQ(json::dump(model::to_json(r)).find("secret") != std::string::npos, true);

    model::AddRequest empty_ua;
    // An empty user agent is a set value and keeps its key; only an unset one is left out.
    empty_ua.user_agent = "";
    EXPECT_EQ(model::to_json(empty_ua)["user_agent"], "");
    EXPECT_FALSE(model::to_json(model::AddRequest{}).contains("user_agent"));
}

TEST(ModelAddRequest, WriteReadWriteIsStableAndSortsHeaders) {
    // The input has its keys in another order than the writer uses and a whole number for the
    // section's start, so the first written text differs from it. That is why stability is checked
    // between the first and second written texts.
    auto text = R"({"url":"https://x","headers":{"b":"2","B":"1","a":"0"},"quality":"1080p","format":"MP4",)"
                R"("audio_only":true,"preset":"p","output_dir":"/out","page_url":"https://p","page_title":"T",)"
                R"("from_sniff":true,"origin":"remote:phone","raw_args":["-f","best"],"threads":4,"playlist_item":3,)"
                R"("record_live":true,"record_max_secs":60,"cookies":[{"name":"a","value":"1","domain":".x.com"}],)"
                R"("user_agent":"UA","section":{"start":1,"end":2.5,"precise":true},"sub_item":-2})";
    auto r = model::AddRequest::from_json(parse_json(text));
    auto written = json::dump(model::to_json(r));
    auto again = model::AddRequest::from_json(parse_json(written));
    EXPECT_EQ(again, r);
    EXPECT_EQ(json::dump(model::to_json(again)), written);
    // Headers sort by byte value, which puts the upper-case B before a and b.
    EXPECT_EQ(keys_of(parse_json(written)["headers"]), (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(keys_of(parse_json(written)),
              (std::vector<std::string>{"url", "quality", "format", "audio_only", "preset", "output_dir", "page_url",
                                        "page_title", "headers", "from_sniff", "origin", "raw_args", "threads",
                                        "playlist_item", "record_live", "record_max_secs", "cookies", "user_agent",
                                        "section", "sub_item"}));
}

// The answer tells which step failed: 415 for the content type, 400 for text that is not JSON, and
// 422 for valid JSON that does not fit the request.
TEST(ModelAddRequest, HttpBodyAnswers) {
    struct Case {
        const char* type;
        const char* body;
        int status;      // 0 when the body reads
        std::string text;  // the whole answer, or its beginning when it ends with "…"
    };
    const std::string bad = "Failed to deserialize the JSON body into the target type: ";
    const Case cases[] = {
        {"application/json", R"({"url":"x"})", 0, ""},
        {"Application/JSON; charset=utf-8", R"({"url":"x"})", 0, ""},
        {"application/vnd.api+json", R"({"url":"x"})", 0, ""},
        {"text/plain", R"({"url":"x"})", 415, "Expected request with `Content-Type: application/json`"},
        {"", R"({"url":"x"})", 415, "Expected request with `Content-Type: application/json`"},
        {"application/jsonx", R"({"url":"x"})", 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", R"({"url":"a","url":"b"})", 422, bad + "duplicate field `url` at line 1 column 16"},
        {"application/json", "{\"url\":\"x\",\n \"cookies\":[{\"name\":\"a\",\"n\\u0061me\":\"b\"}]}", 422,
         bad + "cookies[0]: duplicate field `name` at line 2 column 35"},
        {"application/json", R"({"url":"a","cookies":[{"name":5,"domain":"d"}]})", 422,
         bad + "cookies[0].name: invalid type: integer `5`, expected a string at line 1 column 31"},
        {"application/json", R"({"threads":1.5})", 422,
         bad + "threads: invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
        {"application/json", "{\n  \"threads\": \"x\"\n}", 422,
         bad + "threads: invalid type: string \"x\", expected u32 at line 2 column 16"},
        {"application/json", R"({"threads":4294967296})", 422,
         bad + "threads: invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {"application/json", "[1]", 422, bad + "invalid type: a sequence, expected struct AddRequest at line 1 column 3"},
        {"application/json", "\n [\n]", 422, bad + "invalid type: a sequence, expected struct AddRequest at line 3 column 1"},
        {"application/json", "{\"url\":", 400, "Failed to parse the request body as JSON: …"},
        {"application/json", "", 400, "Failed to parse the request body as JSON: …"},
    };
    for (const auto& c : cases) {
        try {
            auto r = model::AddRequest::from_body(c.type, c.body);
            // Reached only when the body was read, so a row that expects an error fails here if
            // none is thrown.
            EXPECT_EQ(c.status, 0) << c.body;
            EXPECT_EQ(r.url, "x");
        } catch (const errors::HttpError& e) {
            EXPECT_EQ(e.status, c.status) << c.body;
            std::string what = e.what();
            if (c.text.ends_with("…")) {
                // The mark takes several bytes in UTF-8, so its byte length is removed rather than
                // one character. Only the beginning is compared because the rest is the parser's
                // own wording; the next check still requires it to name the line.
                auto prefix = c.text.substr(0, c.text.size() - std::string("…").size());
                EXPECT_TRUE(what.starts_with(prefix)) << what;
                EXPECT_NE(what.find("line 1"), std::string::npos) << what;
            } else {
                EXPECT_EQ(what, c.text);
            }
        }
    }
}
