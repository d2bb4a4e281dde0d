// The library page's category commands: the list, a category made, edited, deleted, merged or
// moved by the user, items filed by the user, and the AI tags cleared.
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/store/library.hpp"
#include "desktop/commands/door.hpp"

namespace klipso_desktop {

namespace {

// Passed to the library as the origin of a new category, a rename or a filing made through these
// commands.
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

// Without an id a category is added, with one it is edited; both ways answer the id. The door
// drops a null optional argument, so a null id also means a new category.
json::Value category_save(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    auto& lib = core.library();
    const auto name = a.text("name");
    const auto desc = a.opt_text("desc");
    std::int64_t id = 0;
    if (!a.get("id")) {
        id = lib.add_category(name, desc.value_or(""), BY_USER);
    } else {
        id = a.i64("id");
        // The stored category is needed for its present name, and its absence shows that the id is
        // gone, which is refused before anything is updated.
        auto [all, none] = lib.categories();
        auto it = std::ranges::find(all, id, &library::Category::id);
        if (it == all.end()) throw Refusal(i18n::text("这个分类已经不在了"));
        // The same name, blanks aside, is no rename: an AI-made category stays the AI's.
        const bool renamed = text::trim(name) != it->name;
        // An empty optional stands for a part not being edited. With "Music" stored, " Music "
        // passes neither name nor origin, only a given description; "Songs" passes both the name
        // and "user". The views point into `name` and `desc`, which outlive the call.
        lib.update_category(id, renamed ? std::optional<std::string_view>(name) : std::nullopt,
                            desc ? std::optional<std::string_view>(*desc) : std::nullopt,
                            renamed ? std::optional<std::string_view>(BY_USER) : std::nullopt);
    }
    // Sent only after the library call has returned; if that throws, no change is announced. The
    // other editing commands here keep the same order.
    core.emit_library();
    return id;
}

json::Value asset_set_category(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    std::optional<std::int64_t> cat;
    // An absent or null `cat` reaches the library as no category rather than as an id.
    if (a.get("cat")) cat = a.i64("cat");
    core.library().set_category(a.ids("ids"), cat, BY_USER);
    core.emit_library();
    return nullptr;
}

json::Value category_delete(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    core.library().delete_category(a.i64("id"));
    core.emit_library();
    return nullptr;
}

json::Value category_merge(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    // Both ids have the same type, so the compiler cannot catch a swap: `from` goes first, `into`
    // second.
    core.library().merge_category(a.i64("from"), a.i64("into"));
    core.emit_library();
    return nullptr;
}

json::Value category_reorder(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    // The ids are passed on in the page's order; this body checks neither for duplicates nor for
    // missing categories.
    core.library().reorder_categories(a.ids("ids"));
    core.emit_library();
    return nullptr;
}

json::Value ai_tags_clear(const shell::Invocation&, const Args&) {
    auto core = core_of();
    auto removed = core.library().clear_ai_tags();
    core.emit_library();
    return removed;
}

}  // namespace

const Group& categories_rows() {
    using enum Mode;
    // The "?" marks must match the bodies: `id`, `desc` and `cat` are tested for absence, while
    // the other keys are read straight through a pointer that is null when the argument is
    // missing. Making one of those optional needs a test in its body first.
    static const Group ROWS = {
        {"library_categories", Main, "", library_categories},
        {"category_save", Main, "id:i64? name:text desc:text?", category_save},
        {"category_delete", Main, "id:i64", category_delete},
        {"category_merge", Main, "from:i64 into:i64", category_merge},
        {"category_reorder", Main, "ids:[i64]", category_reorder},
        {"asset_set_category", Main, "ids:[i64] cat:i64?", asset_set_category},
        {"ai_tags_clear", Main, "", ai_tags_clear},
    };
    return ROWS;
}

}  // namespace klipso_desktop
