#include "core/api/mcp.hpp"

#include <algorithm>

#include "core/platform/beneath.hpp"

namespace fs = std::filesystem;

namespace mcp {
namespace {

// A record is a few hundred bytes; a larger file is not one.
constexpr std::uint64_t MAX_RECORD = 64 * 1024;

struct Record {
    std::string name, version;
    std::int64_t seen = 0;
    std::optional<std::int64_t> last_call;
    std::optional<std::string> last_tool;
    std::int64_t calls = 0;
    bool ended = false;
};

// Whether a member is absent or of the type the record gives it.
bool member_ok(const json::Value& doc, const char* key, bool (*ok)(const json::Value&)) {
    auto it = doc.find(key);
    return it == doc.end() || ok(*it);
}

bool is_int(const json::Value& v) { return v.is_number_integer(); }
bool is_text(const json::Value& v) { return v.is_string(); }
bool is_int_or_null(const json::Value& v) { return v.is_null() || v.is_number_integer(); }
bool is_text_or_null(const json::Value& v) { return v.is_null() || v.is_string(); }
bool is_flag(const json::Value& v) { return v.is_boolean(); }

std::optional<Record> read_record(const fs::path& dir, const std::string& name) {
    try {
        // A FIFO or a device named like a record is refused without waiting on it.
        auto file = platform::open_beneath_sized(dir, name);
        if (file.size > MAX_RECORD) return std::nullopt;
        const json::Value doc = json::parse_strict(platform::read_at(file.fd, 0, static_cast<std::size_t>(file.size)));
        if (!doc.is_object()) return std::nullopt;
        if (!member_ok(doc, "pid", is_int) || !member_ok(doc, "name", is_text) || !member_ok(doc, "rawName", is_text) ||
            !member_ok(doc, "version", is_text) || !member_ok(doc, "protocol", is_text) ||
            !member_ok(doc, "started", is_int) || !member_ok(doc, "seen", is_int) ||
            !member_ok(doc, "lastCall", is_int_or_null) || !member_ok(doc, "lastTool", is_text_or_null) ||
            !member_ok(doc, "calls", is_int) || !member_ok(doc, "ended", is_flag))
            return std::nullopt;
        Record r;
        r.name = doc.value("name", "");
        r.version = doc.value("version", "");
        r.seen = doc.value("seen", std::int64_t{0});
        if (auto it = doc.find("lastCall"); it != doc.end() && !it->is_null()) r.last_call = it->get<std::int64_t>();
        if (auto it = doc.find("lastTool"); it != doc.end() && !it->is_null()) r.last_tool = it->get<std::string>();
        r.calls = doc.value("calls", std::int64_t{0});
        r.ended = doc.value("ended", false);
        return r;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

json::Value to_json(const ClientStatus& s) {
    json::Value out = json::Value::object();
    out["name"] = s.name;
    out["version"] = s.version;
    out["lastSeen"] = s.last_seen;
    out["lastCall"] = s.last_call ? json::Value(*s.last_call) : json::Value(nullptr);
    out["lastTool"] = s.last_tool ? json::Value(*s.last_tool) : json::Value(nullptr);
    out["calls"] = s.calls;
    out["connected"] = s.connected;
    return out;
}

std::vector<ClientStatus> client_status(const fs::path& data_dir, std::int64_t now_ms) noexcept {
    std::vector<ClientStatus> list;
    try {
        const fs::path dir = data_dir / "mcp_clients";
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            if (p.extension() == ".json") names.push_back(p.filename().string());
        }
        std::sort(names.begin(), names.end());

        for (const auto& name : names) {
            auto r = read_record(dir, name);
            if (!r) continue;
            const std::int64_t last = std::max(r->last_call.value_or(0), r->seen);
            const bool connected = !r->ended && now_ms - r->seen < CONNECTED_MS;
            if (!connected && now_ms - last > STALE_MS) {
                fs::remove(dir / name, ec);
                continue;
            }
            list.push_back({r->name, r->version, last, r->last_call, r->last_tool, r->calls, connected});
        }

        std::stable_sort(list.begin(), list.end(), [](const ClientStatus& a, const ClientStatus& b) {
            if (a.connected != b.connected) return a.connected;
            if (a.last_call.value_or(0) != b.last_call.value_or(0)) return a.last_call.value_or(0) > b.last_call.value_or(0);
            return a.last_seen > b.last_seen;
        });

        std::vector<ClientStatus> folded;
        for (auto& s : list) {
            auto first = std::find_if(folded.begin(), folded.end(), [&](const ClientStatus& f) { return f.name == s.name; });
            if (first == folded.end()) {
                folded.push_back(std::move(s));
                continue;
            }
            first->connected = first->connected || s.connected;
            if (s.last_call && (!first->last_call || *s.last_call > *first->last_call)) first->last_call = s.last_call;
            first->last_seen = std::max(first->last_seen, s.last_seen);
        }
        return folded;
    } catch (...) {
        return {};
    }
}

}  // namespace mcp
