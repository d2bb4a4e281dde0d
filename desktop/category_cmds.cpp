// The library page's category commands: the list, a category made or edited by the user, items
// filed by the user, the estimate of an organising run and the user's review of its proposal.
#include "core/ai/categorize.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "desktop/commands/door.hpp"
#include "desktop/library_cmds.hpp"

namespace klipso_desktop {

namespace {

// Passed to the library as the origin of what these commands store; category_save leaves it out
// when an edit is no rename.
constexpr std::string_view BY_USER = "user";

json::Value library_categories(const shell::Invocation&, const Args&) {
    auto [items, none] = core_of().library().categories();
    json::Value list = json::Value::array();
    for (const auto& c : items) list.push_back(library::to_json(c));
    json::Value out = json::Value::object();
    out["items"] = std::move(list);
    out["none"] = none;
    return out;
}

json::Value category_save(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    auto& lib = core.library();
    const auto name = a.text("name");
    const auto desc = a.opt_text("desc");
    std::int64_t id = 0;
    // Without an id the category is new. read_args leaves a null id out, so null creates one just
    // as a missing id does.
    if (!a.get("id")) {
        id = lib.add_category(name, desc.value_or(""), BY_USER);
    } else {
        id = a.i64("id");
        auto [all, none] = lib.categories();
        auto it = std::ranges::find(all, id, &library::Category::id);
        if (it == all.end()) throw Refusal(i18n::text("这个分类已经不在了"));
        // The same name, blanks aside, is no rename: an AI-made category stays the AI's.
        const bool renamed = text::trim(name) != it->name;
        // Name and origin go together: with "Cats" stored, " Cats " trims to the same text and
        // both are passed as none, while a given desc still goes through, even an empty one.
        lib.update_category(id, renamed ? std::optional<std::string_view>(name) : std::nullopt,
                            desc ? std::optional<std::string_view>(*desc) : std::nullopt,
                            renamed ? std::optional<std::string_view>(BY_USER) : std::nullopt);
    }
    core.emit_library();
    return id;
}

json::Value asset_set_category(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    std::optional<std::int64_t> cat;
    // A missing or null `cat` stays none and is passed on as such for the whole list of ids.
    if (a.get("cat")) cat = a.i64("cat");
    core.library().set_category(a.ids("ids"), cat, BY_USER);
    core.emit_library();
    return nullptr;
}

json::Value categorize_apply(const shell::Invocation&, const Args& a) {
    // "edits" is required in the command table, so it is there to dereference. read_args checked
    // only that each entry is an object; its fields are read here.
    auto edits = categorize::read_edits(json::Reader(*a.get("edits")));
    return categorize::to_json(categorize::apply(core_of(), edits));
}

json::Value categorize_estimate(const shell::Invocation&, const Args&) {
    return categorize::to_json(categorize::estimate(core_of()));
}

json::Value categorize_discard(const shell::Invocation&, const Args&) {
    categorize::discard(core_of());
    return nullptr;
}

}  // namespace

// Each name must match a row of the command table that has no body of its own: table() throws for
// a body bound twice or to no row.
const std::vector<Bound>& category_bodies() {
    static const std::vector<Bound> BODIES = {
        {"library_categories", library_categories},
        {"category_save", category_save},
        {"asset_set_category", asset_set_category},
        {"categorize_apply", categorize_apply},
        {"categorize_estimate", categorize_estimate},
        {"categorize_discard", categorize_discard},
    };
    return BODIES;
}

}  // namespace klipso_desktop
