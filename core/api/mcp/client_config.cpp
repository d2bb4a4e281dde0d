/*
 * Plans and writes one server entry in an AI client's JSON configuration file. Planning reads and
 * parses the file, then reports the current entry, the other servers and whether anything would
 * change. Writing starts from that plan and stops if the entry is already there; otherwise it
 * merges the entry into the text, backs up the old bytes and replaces the file. Text that is not a
 * JSON object raises an error before anything is written to disk. The small helpers above the
 * public functions supply the blank check, the parse error text and the backup.
 */
#include "core/api/mcp.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/platform/files.hpp"

namespace fs = std::filesystem;

namespace mcp {
namespace {

// Client configuration files are small; one far larger is not what we think it is.
constexpr std::size_t MAX_CONFIG = 8 * 1024 * 1024;

// Empty text is blank too, since the search then finds no character either.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The reader's own description, without the library's bracketed error number.
std::string reader_error(const json::SyntaxError& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

// The backup keeps the original's permission bits: these files often hold other servers' keys.
fs::path write_backup(const fs::path& file, std::string_view bytes, unsigned bits) {
    // The suffix is appended to the whole name, so "mcp.json" gives "mcp.json.bak" in the same
    // folder.
    fs::path want = file;
    want += ".bak";
    const fs::path backup = util::unique_path(want);  // reserved by creating it empty
    platform::write_atomic(backup, bytes, {.mode = bits});
    return backup;
}

}  // namespace

json::Value to_json(const ConfigPlan& plan) {
    json::Value out = json::Value::object();
    out["path"] = plan.path.string();
    out["exists"] = plan.exists;
    out["snippet"] = plan.snippet;
    out["previous"] = plan.previous;
    out["unchanged"] = plan.unchanged;
    out["others"] = plan.others;
    return out;
}

json::Value to_json(const ConfigWritten& written) {
    json::Value out = json::Value::object();
    out["path"] = written.path.string();
    // The key is written even without a backup, as null, so a reader can tell the two cases apart
    // without testing for the member.
    out["backup"] = written.backup ? json::Value(written.backup->string()) : json::Value(nullptr);
    out["unchanged"] = written.unchanged;
    return out;
}

std::optional<fs::path> client_config_path(std::string_view client, const fs::path& home) {
    if (client == "claude") return home / ".config" / "Claude" / "claude_desktop_config.json";
    if (client == "cursor") return home / ".cursor" / "mcp.json";
    return std::nullopt;
}

json::Value server_entry(const fs::path& program) {
    json::Value out = json::Value::object();
    out["command"] = program.string();
    out["args"] = json::Value::array({"mcp", "--stdio"});
    return out;
}

json::Value parse_config(std::string_view text) {
    // A file that does not exist arrives here as empty text, and the empty object lets
    // merge_config build a new document from it.
    if (is_blank(text)) return json::Value::object();
    json::Value doc;
    try {
        doc = json::parse(text);
    } catch (const json::SyntaxError& e) {
        throw errors::Error(i18n::fill("这个配置文件不是有效的 JSON（{error}），Klipso 没有改动它。请先手动修好，或者用「复制」自己粘贴",
                                       {{"error", reader_error(e)}}));
    }
    if (!doc.is_object()) throw errors::Error(i18n::text("这个配置文件的内容不是 JSON 对象，Klipso 没有改动它"));
    return doc;
}

std::string merge_config(std::string_view text, const json::Value& entry) {
    json::Value doc = parse_config(text);
    if (!doc.contains("mcpServers")) doc["mcpServers"] = json::Value::object();
    json::Value& servers = doc["mcpServers"];
    // Only an absent member is created above. One that is present with another type, null
    // included, is refused here rather than overwritten.
    if (!servers.is_object()) throw errors::Error(i18n::text("配置文件里的 mcpServers 不是对象，Klipso 没有改动它"));
    servers["klipso"] = entry;  // an existing member keeps its place
    return json::pretty(doc) + "\n";
}

ConfigPlan plan_config(const fs::path& file, const json::Value& entry) {
    ConfigPlan plan;
    plan.path = file;
    std::error_code ec;
    (void)fs::status(file, ec);
    // The status call follows links, so a link whose target is gone counts as not existing;
    // write_config relies on this to refuse such a link.
    plan.exists = !ec;
    const std::string text = plan.exists ? platform::read_regular(file, MAX_CONFIG) : std::string();
    const json::Value doc = parse_config(text);

    json::Value snippet = json::Value::object();
    snippet["mcpServers"]["klipso"] = entry;
    plan.snippet = json::pretty(snippet);

    // An "mcpServers" that is not an object is passed over here without an error, leaving no
    // previous entry and no other names; merge_config is what refuses it. An entry that is
    // literally null looks the same as an absent one, and so is not "unchanged".
    if (const json::Value* servers = json::at(doc, {"mcpServers"}); servers && servers->is_object()) {
        for (const auto& [name, value] : servers->items()) {
            if (name == "klipso") plan.previous = value;
            else plan.others.push_back(name);
        }
    }
    // Equal as values: the order of an object's members does not matter.
    plan.unchanged = !plan.previous.is_null() && nlohmann::json(plan.previous) == nlohmann::json(entry);
    return plan;
}

ConfigWritten write_config(const fs::path& file, const json::Value& entry) {
    const ConfigPlan plan = plan_config(file, entry);
    // Repeating a write with the same entry ends here, with no new backup and the file's bytes
    // untouched.
    if (plan.unchanged) return {file, std::nullopt, true};

    std::string text;
    unsigned bits = 0600;  // a new file may come to hold other servers' keys too
    if (plan.exists) {
        text = platform::read_regular(file, MAX_CONFIG);
        // Both the backup and the replaced file get these bits, so a file at 0640 stays at 0640
        // instead of falling to the 0600 default.
        bits = static_cast<unsigned>(fs::status(file).permissions() & fs::perms::mask);
    }
    // Merging comes before any folder or file is created, so a text that cannot be parsed or
    // merged throws with the disk unchanged.
    const std::string merged = merge_config(text, entry);

    const fs::path dir = file.parent_path();
    if (dir.empty() || file.filename().empty()) throw errors::Error(i18n::text("配置文件路径不对"));
    fs::create_directories(dir);

    // Dotfiles kept elsewhere are linked into place: the entry goes into the file the link
    // names, and the link stays as the user made it.
    fs::path target = file;
    std::error_code link_ec;
    if (fs::is_symlink(fs::symlink_status(file, link_ec))) {
        target = fs::canonical(file, link_ec);
        if (link_ec || !plan.exists)
            throw errors::Error(i18n::fill("配置文件「{path}」是个链接，找不到它指向的文件，Klipso 没有改动它",
                                           {{"path", file.string()}}));
    }

    ConfigWritten out{file, std::nullopt, false};
    // The backup is named after the path that was asked for, so for a link it lies beside the link
    // and not beside its target. It is complete before the replacement begins, and holds the same
    // bytes the merge started from.
    if (plan.exists) out.backup = write_backup(file, text, bits);
    platform::write_atomic(target, merged, {.mode = bits});
    return out;
}

}  // namespace mcp
