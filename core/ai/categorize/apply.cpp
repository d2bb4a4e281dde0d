// Applying the pending proposal with the user's review edits: the surviving categories are
// made, renamed or kept, stale model-made ones go, and the run's decisions are filed, all in
// one library transaction. Lock order: the pending slot, then the library.
#include <fmt/format.h>

#include "core/ai/categorize.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/queue/queue.hpp"

namespace categorize {

namespace {

// Turns the pending proposal and the review edits into stored categories and filed items. apply
// first works out, under the pending lock, which proposed keys survive and under what names, and
// only then opens the library transaction that deletes, updates, adds, files and reorders. resolve
// is used twice, to pick the survivors and later to route each item's decision, and both uses must
// see the same edits and categories so that merged items land in a surviving category. An
// exception on the way leaves the proposal in its slot.
constexpr int MAX_HOPS = 16;

// The first edit for a key wins; later ones for the same key have no effect.
const Edit* edit_for(const std::vector<Edit>& edits, std::string_view key) {
    for (const auto& e : edits)
        if (e.key == key) return &e;
    return nullptr;
}

const PCat* proposed(const std::vector<PCat>& categories, std::string_view key) {
    for (const auto& c : categories)
        if (c.key == key) return &c;
    return nullptr;
}

// An absent field stays none, which apply takes as "keep the proposed value".
std::optional<std::string> text_or_null(const json::Reader& object, std::string_view key) {
    if (auto field = object.opt(key)) return field->str();
    return std::nullopt;
}

// One surviving category of the proposal after the edits.
struct Target {
    // Points into the pending proposal, so it is valid only while the lock is held and the slot
    // has not been reset.
    const PCat* cat = nullptr;
    std::string name;
    std::string desc;
    // Compared with the proposed name, not with the name now in the library.
    bool renamed = false;
    // Filled inside the transaction when the proposed category's id still exists in the library;
    // empty means it has to be added.
    std::optional<library::Category> current;
};

}  // namespace

Edit Edit::read(const json::Reader& reader) {
    reader.object("struct Edit");
    Edit edit;
    auto key = reader.need("key");
    edit.key = key.str();
    edit.name = text_or_null(reader, "name");
    edit.desc = text_or_null(reader, "desc");
    edit.into = text_or_null(reader, "into");
    if (auto drop = reader.opt("drop")) edit.drop = drop->boolean();
    return edit;
}

std::vector<Edit> read_edits(const json::Reader& reader) {
    std::vector<Edit> out;
    const auto n = reader.size();
    for (std::size_t i = 0; i < n; ++i) out.push_back(Edit::read(reader.at(i)));
    return out;
}

json::Value to_json(const Applied& a) {
    json::Value out = json::Value::object();
    out["categories"] = a.categories;
    out["filed"] = a.filed;
    out["none"] = a.none;
    return out;
}

// Follows merges from key to key: with n1 into n2 and n2 into e3, n1 ends at e3 provided e3 is
// proposed and has no further edit. A merge into an unknown key gives none.
std::optional<std::string> resolve(const std::vector<Edit>& edits, const std::vector<PCat>& categories,
                                   std::string key) {
    for (int hops = 0;;) {
        const Edit* edit = edit_for(edits, key);
        if (!edit) break;
        // Tested before drop and merge, so edits to a fixed category are ignored and a chain that
        // reaches one ends there.
        if (const PCat* c = proposed(categories, key); c && c->fixed) break;
        if (edit->drop) return std::nullopt;
        if (!edit->into || *edit->into == key) break;
        key = *edit->into;
        // Bounds cycles such as n1 into n2 and n2 into n1, which would otherwise loop forever.
        // Fifteen hops still resolve; the sixteenth gives none.
        if (++hops == MAX_HOPS) return std::nullopt;
    }
    if (proposed(categories, key)) return key;
    return std::nullopt;
}

Applied apply(const queue::Core& core, const std::vector<Edit>& edits) {
    auto& slot = queue::categorizing(core);
    // Held until the function returns, because pending, cats and the targets all refer to data
    // inside the slot.
    std::lock_guard pending_lock(slot.pending_lock);
    // The pointer form of any_cast gives null for an empty slot instead of throwing.
    auto* pending = std::any_cast<Pending>(&slot.pending);
    if (!pending) throw errors::Error(i18n::text("整理的结果已经不在了，再整理一次"));
    const auto& cats = pending->categories;

    // Edited keys come first in the order of the edits, then the rest in proposal order: n1, n2,
    // n3 with one edit for n3 gives n3, n1, n2. This also becomes the order of the stored
    // categories.
    std::vector<std::string> order;
    const auto add_key = [&](const std::string& key) {
        if (std::find(order.begin(), order.end(), key) == order.end()) order.push_back(key);
    };
    for (const auto& e : edits)
        if (proposed(cats, e.key)) add_key(e.key);
    for (const auto& c : cats) add_key(c.key);

    std::vector<Target> targets;
    for (const auto& key : order) {
        // Only a key that resolves to itself survives; dropped and merged ones are skipped here.
        if (resolve(edits, cats, key) != key) continue;
        const PCat* cat = proposed(cats, key);
        const Edit* edit = cat->fixed ? nullptr : edit_for(edits, key);
        Target t{.cat = cat, .name = cat->name, .desc = cat->desc};
        if (edit && edit->name) {
            // A blank name keeps the proposed one, whereas an empty description is taken as given.
            auto name = text::trim(*edit->name);
            if (!name.empty()) t.name = std::string(name);
        }
        if (edit && edit->desc) t.desc = *edit->desc;
        t.renamed = t.name != cat->name;
        // Names that differ only in ASCII case, such as "Music" and "music", count as the same.
        // The check runs before the transaction, so a clash changes nothing in the library.
        for (const auto& earlier : targets)
            if (text::ascii_lower(earlier.name) == text::ascii_lower(t.name))
                throw errors::Error(i18n::fill("已经有叫「{name}」的分类了", {{"name", t.name}}));
        targets.push_back(std::move(t));
    }

    auto applied = core.library().write([&](library::Tx& tx) {
        auto current = tx.categories().first;
        const auto held = tx.user_held();
        for (auto& t : targets)
            if (t.cat->id)
                for (const auto& c : current)
                    if (c.id == *t.cat->id) t.current = c;

        std::set<std::string> new_names;
        std::set<std::int64_t> kept;
        for (const auto& t : targets) {
            if (t.current) kept.insert(t.current->id);
            else new_names.insert(text::ascii_lower(t.name));
        }
        // Only model-made categories can go, and not when they survive, hold an item the user
        // filed, or share a name with one about to be added. The last kind is left for the adding
        // pass to pick up.
        for (const auto& c : current)
            if (c.by == "ai" && !kept.contains(c.id) && !held.contains(c.id) &&
                !new_names.contains(text::ascii_lower(c.name)))
                tx.delete_category(c.id);

        std::map<std::string, std::int64_t> ids;  // proposal key → category id
        for (const auto& t : targets) {
            if (!t.current) continue;
            if (!t.cat->fixed) {
                std::optional<std::string_view> name;
                if (t.name != t.current->name) name = t.name;
                std::optional<std::string_view> by;
                // Only a rename makes the category the user's; an edited description alone does
                // not.
                if (t.renamed) by = "user";
                tx.update_category(t.current->id, name, t.desc, by);
            }
            ids[t.cat->key] = t.current->id;
        }
        // Runs after the updates, so a name that an existing category has just given up is free
        // for a new one.
        for (const auto& t : targets) {
            if (t.current) continue;
            // A fixed category that has vanished from the library since the proposal is added
            // again as the user's.
            const bool user = t.renamed || t.cat->fixed;
            auto id = tx.add_category(t.name, t.desc, user ? "user" : "ai");
            // current was read before the changes, so finding the id there means add_category
            // returned an existing category. A model-made one takes the new description; one the
            // user made is left as it is.
            for (const auto& c : current)
                if (c.id == id && c.by == "ai")
                    tx.update_category(id, std::nullopt, t.desc,
                                       t.renamed ? std::optional<std::string_view>("user") : std::nullopt);
            ids[t.cat->key] = id;
        }

        Applied out;
        out.categories = static_cast<std::int64_t>(targets.size());
        for (const auto& [item, filing] : pending->decisions) {
            std::optional<std::int64_t> category;
            // The category stays empty when the model chose none or its choice was dropped. A
            // merged key leads to the category it was merged into.
            if (filing.category)
                if (auto key = resolve(edits, cats, *filing.category))
                    if (auto it = ids.find(*key); it != ids.end()) category = it->second;
            // An item for which file_ai returns false is counted neither as filed nor as none.
            if (!tx.file_ai(item, category, filing.tags)) continue;
            if (category) ++out.filed;
            else ++out.none;
        }

        std::vector<std::int64_t> sorted;
        // Two targets can share an id when adding returned an existing category, so repeats are
        // skipped. The two passes above have set an id for every target.
        for (const auto& t : targets)
            if (auto id = ids[t.cat->key]; std::find(sorted.begin(), sorted.end(), id) == sorted.end())
                sorted.push_back(id);
        // Read again to include this transaction's changes; categories outside the proposal follow
        // the targets in their present order.
        for (const auto& c : tx.categories().first)
            if (std::find(sorted.begin(), sorted.end(), c.id) == sorted.end()) sorted.push_back(c.id);
        tx.reorder_categories(sorted);
        return out;
    });
    // Reached only once the write has returned without throwing. From here on pending, cats and
    // the targets' pointers must not be used.
    slot.pending.reset();
    core.emit_library();
    return applied;
}

}  // namespace categorize
