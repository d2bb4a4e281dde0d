/*
 * Checks how a language is chosen, how a Chinese source key becomes text in that language, and how
 * placeholders, plurals, lists and decimals are written. The current language is state shared by
 * the whole program, so tests that change it hold a LangGuard and set the language before they
 * look anything up. The last tests compare the built-in catalogue with the JSON module files and
 * with the keys that a script finds in the source tree, so they need that tree and Python at run
 * time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <limits>
#include <set>

#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/platform/languages.hpp"
#include "support/test_support.hpp"

using i18n::Lang;
using testing_support::ScopedEnv;

namespace {

using testing_support::LangGuard;

}  // namespace

TEST(I18n, ParseLanguageNames) {
    struct Case {
        const char* text;
        std::optional<Lang> want;
    };
    // Case, surrounding Unicode white space, and an encoding or modifier after a dot or @ do not
    // matter, and _ counts as -. In zh-Hans-HK the region decides over the script. The whole
    // language part must match, so "english" is not taken for en.
    const Case cases[] = {
        {"zh_TW.UTF-8", Lang::ZhTW}, {"zh-Hans-HK", Lang::ZhTW}, {"zh-CN", Lang::ZhCN}, {"zh", Lang::ZhCN},
        {"  EN-gb ", Lang::En},      {"de_DE.UTF-8", Lang::De},  {"fr@euro", Lang::Fr},   {"pt-BR", std::nullopt},
        {"english", std::nullopt},   {"", std::nullopt},         {"C", std::nullopt},
        {"\u00A0ja_JP\u3000", Lang::Ja},
    };
    for (const auto& c : cases) EXPECT_EQ(Lang::parse(c.text), c.want) << c.text;
}

TEST(I18n, ChoosingFollowsEnvironmentThenSettingThenSystem) {
    LangGuard guard;
    // KLIPSO_LANG outranks everything else, as the last case shows, so a value set on the
    // developer's machine would decide the earlier cases too.
    ScopedEnv no_override("KLIPSO_LANG", nullptr);
    {
        // The list is tried in order: pt_BR has no match, so fr_FR is taken. An empty setting
        // leaves the choice to this list, while "ja" overrides it.
        ScopedEnv lang_list("LANGUAGE", "pt_BR:fr_FR");
        EXPECT_EQ(i18n::apply("", platform::preferred_languages()), Lang::Fr);
        EXPECT_EQ(i18n::current(), Lang::Fr);
        EXPECT_EQ(i18n::apply("ja", platform::preferred_languages()), Lang::Ja);
    }
    {
        // Neither pt_BR nor C parses as a language, so English is what remains.
        ScopedEnv lang_list("LANGUAGE", "pt_BR");
        ScopedEnv all("LC_ALL", "C");
        EXPECT_EQ(i18n::apply("", platform::preferred_languages()), Lang::En);
    }
    ScopedEnv override_("KLIPSO_LANG", "ko");
    EXPECT_EQ(i18n::apply("de", platform::preferred_languages()), Lang::Ko);
}

TEST(I18n, LookupFallsBackToEnglishThenToTheSource) {
    LangGuard guard;
    i18n::set_current(Lang::ZhCN);
    // The part from § on is a note within the key and is not shown. An unknown key loses its note
    // as well and is returned as the text.
    EXPECT_EQ(i18n::text("开§命令行输出里设置项的状态"), "开");
    EXPECT_EQ(i18n::text("没有的词§注"), "没有的词");
    i18n::set_current(Lang::Ja);
    EXPECT_EQ(i18n::text("刚刚"), "たった今");
    // The source field tells which language the text really came from; here it is the key itself,
    // which is Simplified Chinese.
    EXPECT_EQ(i18n::lookup(Lang::Ja, "没有的词").source, Lang::ZhCN);
    // A key only English has is shown in English, except in Traditional Chinese.
    auto& ja = const_cast<i18n::Catalog&>(i18n::catalog(Lang::Ja));
    // This edits the very catalogue that lookup reads. The entry has to go back in before the test
    // ends, or later tests in the same process would miss the key; the checks in between are
    // EXPECT, not ASSERT, so a failure does not skip that.
    auto saved = ja.extract("刚刚");
    EXPECT_EQ(i18n::lookup(Lang::Ja, "刚刚").text, "Just now");
    EXPECT_EQ(i18n::lookup(Lang::Ja, "刚刚").source, Lang::En);
    ja.insert(std::move(saved));
    auto& tw = const_cast<i18n::Catalog&>(i18n::catalog(Lang::ZhTW));
    auto saved_tw = tw.extract("刚刚");
    EXPECT_EQ(i18n::lookup(Lang::ZhTW, "刚刚").text, "刚刚");
    tw.insert(std::move(saved_tw));
}

TEST(I18n, FillPluralsAndSpacing) {
    LangGuard guard;
    struct Case {
        Lang lang;
        const char* key;
        // A name may be given twice: with a as x and then as y, the first one fills both places
        // and gives xx.
        std::vector<i18n::Arg> args;
        const char* want;
    };
    // The plural form follows the number the value reads as, while the value itself is inserted
    // unchanged: " 1 " and "+1" pick the singular, "+-1", true and "x" do not. French uses the
    // singular for 0. In Chinese a space separates a Latin value from the Chinese text next to it,
    // but none is added for a Chinese or empty value. A placeholder without an argument, or a
    // brace that is never closed, stays as written.
    const std::vector<Case> cases = {
        {Lang::En, "{n} 天前", {{"n", 1}}, "1 day ago"},
        {Lang::En, "{n} 天前", {{"n", 2}}, "2 days ago"},
        {Lang::En, "{n} 天前", {{"n", 1.0}}, "1 day ago"},
        {Lang::En, "{n} 天前", {{"n", " 1 "}}, " 1  day ago"},
        {Lang::En, "{n} 天前", {{"n", "\u30001"}}, "\u30001 day ago"},
        {Lang::En, "{n} 天前", {{"n", "+1"}}, "+1 day ago"},
        {Lang::En, "{n} 天前", {{"n", "+-1"}}, "+-1 days ago"},
        {Lang::En, "{n} 天前", {{"n", true}}, "true days ago"},
        {Lang::Fr, "{n} 天前", {{"n", 0}}, "Il y a 0 jour"},
        {Lang::Fr, "{n} 天前", {{"n", 2}}, "Il y a 2 jours"},
        {Lang::De, "{n} 天前", {{"n", "x"}}, "Vor x Tagen"},
        {Lang::ZhCN, "移动到{dir}", {{"dir", "Movies"}}, "移动到 Movies"},
        {Lang::ZhCN, "移动到{dir}", {{"dir", "影片"}}, "移动到影片"},
        {Lang::ZhCN, "{dir}里", {{"dir", "Movies"}}, "Movies 里"},
        {Lang::ZhCN, "移动到{dir}", {{"dir", ""}}, "移动到"},
        {Lang::En, "{start}–结尾", {{"start", "1:05"}}, "1:05–end"},
        {Lang::ZhCN, "缺{name}和{", {}, "缺{name}和{"},
        {Lang::ZhCN, "{a}{a}", {{"a", "x"}, {"a", "y"}}, "xx"},
    };
    for (const auto& c : cases) {
        i18n::set_current(c.lang);
        EXPECT_EQ(i18n::fill(c.key, c.args), c.want) << c.key;
    }
}

// Numbers fill placeholders in plain notation, as a reader expects them in a sentence.
TEST(I18n, NumberValuesAreWrittenPlainly) {
    // No exponent appears at either end of the scale. The digits are the fewest that read back to
    // the same double, so 0.1 + 0.2 shows its 17 digits and 2.5 only two.
    const std::pair<double, const char*> cases[] = {
        {3, "3"},        {2.5, "2.5"},         {-0.5, "-0.5"}, {0.0001, "0.0001"},
        {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"}, {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [number, text] : cases) EXPECT_EQ(i18n::Arg("x", number).value, text) << text;
    // The smallest double has the short form 5e-324, written out as 323 zeros after the point and
    // then the 5.
    EXPECT_EQ(i18n::Arg("x", std::numeric_limits<double>::denorm_min()).value.size(), 326u);  // "0." and 324 decimals
}

TEST(I18n, JoinAndDecimal) {
    LangGuard guard;
    i18n::set_current(Lang::ZhCN);
    // The separator comes from the current language, so the same call gives "a, b, c" once English
    // is set.
    EXPECT_EQ(i18n::join(std::vector<std::string>{"a", "b", "c"}), "a、b、c");
    EXPECT_EQ(i18n::join(std::vector<std::string>{}), "");
    i18n::set_current(Lang::En);
    EXPECT_EQ(i18n::join(std::vector<std::string_view>{"a", "b", "c"}), "a, b, c");
    EXPECT_EQ(i18n::decimal(1, 2.5), "2.5");
    // 0.125 is exact in binary and lies halfway between 0.12 and 0.13; the tie goes to the even
    // digit.
    EXPECT_EQ(i18n::decimal(2, 0.125), "0.12");
    // No thousands separators are added.
    EXPECT_EQ(i18n::decimal(0, 1234567.0), "1234567");
    i18n::set_current(Lang::De);
    EXPECT_EQ(i18n::decimal(1, 2.5), "2,5");
}

TEST(I18n, PluralFormsPerLanguage) {
    // French counts 1.5 as singular, English only 1 itself, and Japanese has the other form for
    // every number. Without a number the other form is used.
    i18n::Entry e{.text = {}, .forms = {{"one", "1"}, {"other", "N"}}, .plural = true};
    EXPECT_EQ(e.form(Lang::Fr, 1.5), "1");
    EXPECT_EQ(e.form(Lang::En, 1.5), "N");
    EXPECT_EQ(e.form(Lang::Ja, 1), "N");
    EXPECT_EQ(e.form(Lang::En, std::nullopt), "N");
    // 2 needs the other form, which this entry lacks; the result is empty rather than the
    // singular.
    i18n::Entry only_one{.text = {}, .forms = {{"one", "1"}}, .plural = true};
    EXPECT_EQ(only_one.form(Lang::En, 2), "");
}

// The catalogue built into the program holds every text of the module files as written, in
// every language: quotes, line breaks and plural forms included.
TEST(I18n, BuiltInCatalogueHoldsTheModuleFilesTexts) {
    // Counts the comparisons, so that a directory without module files fails the test instead of
    // passing with nothing checked.
    std::size_t compared = 0;
    for (const auto& file : std::filesystem::directory_iterator(testing_support::source_dir() / "core/base/i18n")) {
        if (file.path().extension() != ".json") continue;
        std::ifstream in(file.path());
        const auto module = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
        // The nesting is document, then key, then language code; the value is a string, or an
        // object of plural forms.
        for (const auto& [doc, entries] : module.items())
            for (const auto& [key, entry] : entries.items())
                for (const auto& [code, value] : entry.items()) {
                    const auto lang = Lang::parse(code);
                    ASSERT_TRUE(lang) << code;
                    const auto& catalog = i18n::catalog(*lang);
                    const auto found = catalog.find(key);
                    // Must stop the test here, because found is dereferenced below.
                    ASSERT_NE(found, catalog.end()) << key << " [" << code << "]";
                    if (value.is_string()) {
                        EXPECT_FALSE(found->second.plural) << key << " [" << code << "]";
                        EXPECT_EQ(found->second.text, value.get<std::string>()) << key << " [" << code << "]";
                    } else {
                        std::map<std::string, std::string, std::less<>> forms;
                        for (const auto& [form, text] : value.items()) forms.emplace(form, text.get<std::string>());
                        EXPECT_TRUE(found->second.plural) << key << " [" << code << "]";
                        EXPECT_EQ(found->second.forms, forms) << key << " [" << code << "]";
                    }
                    ++compared;
                }
    }
    EXPECT_GT(compared, 0U);
}

// A site name the code hands to `dynamic` is a key of its own, so no language shows the
// Simplified Chinese name.
TEST(I18n, SiteNamesReadInEveryLanguage) {
    LangGuard guard;
    const std::pair<Lang, const char*> cases[] = {
        {Lang::ZhCN, "微信视频号"},       {Lang::En, "WeChat Channels"}, {Lang::ZhTW, "微信視頻號"},
        {Lang::Ja, "WeChat チャンネル"}, {Lang::Ko, "위챗 채널"},        {Lang::Es, "WeChat Channels"},
        {Lang::Fr, "WeChat Channels"},   {Lang::De, "WeChat Channels"},
    };
    for (const auto& [lang, name] : cases) {
        i18n::set_current(lang);
        EXPECT_EQ(i18n::dynamic("微信视频号"), name) << lang.code();
    }
}

// Every language holds the same keys, and every key the code translates is in the catalogue.
TEST(I18n, CatalogueCoversEveryKeyTheCodeUses) {
    // English is the reference set. Once the other languages are known to match it, the checks
    // against the code need to look at English alone.
    std::set<std::string> english;
    for (auto& [k, v] : i18n::catalog(Lang::En)) english.insert(k);
    // Plain integers are cast to language ids, so the ids have to run without gaps up to COUNT; a
    // language added before COUNT is then checked with no change here.
    for (int l = 2; l < Lang::COUNT; ++l) {
        std::set<std::string> keys;
        for (auto& [k, v] : i18n::catalog(static_cast<Lang::Id>(l))) keys.insert(k);
        EXPECT_EQ(keys, english) << Lang(static_cast<Lang::Id>(l)).code();
    }
    // Every key the program code uses, however it reaches a lookup (written in the call, in a
    // branch of a condition, through a name or a parameter), as scripts/i18n_keys.py reads the
    // tree: each must be in the catalogue, and the catalogue holds no key that only tests use.
    auto scanned = testing_support::run({testing_support::python(),
                                         (testing_support::source_dir() / "scripts/i18n_keys.py").string(),
                                         testing_support::source_dir().string()});
    // A failed script may leave no valid JSON to parse, so the test ends here.
    ASSERT_EQ(scanned.status, 0) << "scripts/i18n_keys.py failed";
    const auto found = json::parse(scanned.out);
    std::vector<std::string> missing;
    std::set<std::string> used;
    // Each place is a pair of file and key; the file is kept only to say where a missing key is
    // used.
    for (const auto& place : found["used"]) {
        const auto file = place[0].get<std::string>(), key = place[1].get<std::string>();
        used.insert(key);
        if (!english.contains(key)) missing.push_back(file + ": " + key);
    }
    // Whatever the script reports as a fault fails the test together with the missing keys.
    for (const auto& fault : found["faults"]) missing.push_back(fault.get<std::string>());
    EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
    std::vector<std::string> unused;
    // The reverse check: a key left behind after its last use in the code was removed fails here.
    for (const auto& key : english)
        if (!used.contains(key)) unused.push_back(key);
    EXPECT_TRUE(unused.empty()) << "keys no program code uses: " << ::testing::PrintToString(unused);
}
