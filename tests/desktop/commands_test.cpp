// The door's table as it is built from the groups' rows: the program's own groups make one
// table, and each fault a group file can hold stops the table with a text naming the command.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/commands/door.hpp"

namespace commands_test {

using klipso_desktop::Args;
using klipso_desktop::Group;
using klipso_desktop::Mode;
using klipso_desktop::shell::Invocation;

// Two separate bodies exist because the table refuses one body bound to two names; a case that
// needs two healthy rows has to use both. The returned numbers play no part in the checks, which
// look at the rows.
json::Value one(const Invocation&, const Args&) { return 1; }
json::Value two(const Invocation&, const Args&) { return 2; }

// The table's refusal of these groups; empty when it builds.
std::string refusal(const std::vector<Group>& groups) {
    // The pointers lead into the caller's `groups`, which outlives the call, so nothing is copied
    // here.
    std::vector<const Group*> all;
    for (const auto& group : groups) all.push_back(&group);
    try {
        klipso_desktop::check_table(all);
    } catch (const std::logic_error& fault) {
        // An exception that is not a logic_error escapes this helper and fails the test that
        // called it.
        return fault.what();
    }
    return {};
}

TEST(DesktopCommandTable, TheProgramsGroupsMakeOneTable) {
    EXPECT_NO_THROW(klipso_desktop::check_table(klipso_desktop::groups()));
}

TEST(DesktopCommandTable, RefusesEachFaultOfAGroupByItsCommand) {
    using enum Mode;
    struct Case {
        std::string what;
        std::vector<Group> groups;
        std::string refusal;
    };
    // An empty `refusal` means the table has to build. A broken rule is quoted alone, without its
    // healthy neighbours: "x:u64 ids:[i64" is refused with `ids:[i64` and the command's name. The
    // duplicate cases use different bodies, so the doubled name is their single fault.
    const std::vector<Case> cases = {
        {"rules of every shape",
         {{{"a", Main, "id:i64? ids:[text] req:AddRequest edits:[Edit]? patch:any", one}}, {{"b", Async, "", two}}},
         ""},
        {"a name in two groups", {{{"a", Main, "", one}}, {{"a", Async, "", two}}}, "command bound twice: a"},
        {"a name twice in one group", {{{"a", Main, "", one}, {"a", Main, "", two}}}, "command bound twice: a"},
        {"one body under two names", {{{"a", Main, "", one}}, {{"b", Main, "", one}}},
         "one body bound to two commands: a and b"},
        {"a row without a body", {{{"a", Main, "", one}, {"b", Main, "id:u64", nullptr}}}, "command without a body: b"},
        {"a row without a name", {{{"", Main, "", one}}}, "command without a name"},
        {"a rule without its kind", {{{"a", Main, "id", one}}}, "argument rule `id` of command a cannot be read"},
        {"a rule without its key", {{{"a", Main, ":u64", one}}}, "argument rule `:u64` of command a cannot be read"},
        {"an empty kind", {{{"a", Main, "id:?", one}}}, "argument rule `id:?` of command a cannot be read"},
        {"a list left open", {{{"a", Main, "x:u64 ids:[i64", one}}}, "argument rule `ids:[i64` of command a cannot be read"},
        {"a list never opened", {{{"a", Main, "ids:i64]", one}}}, "argument rule `ids:i64]` of command a cannot be read"},
        {"a kind twice optional", {{{"a", Main, "id:u64??", one}}}, "argument rule `id:u64??` of command a cannot be read"},
    };
    // The text is compared whole, so a reworded refusal in the table needs the same change here.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.groups), c.refusal) << c.what;
}

}  // namespace commands_test
