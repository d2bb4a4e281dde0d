/*
 * Turns the presence records left by MCP servers into the list of assistants. It collects the
 * record names, reads each one, judges from its times whether the client is connected, and removes
 * records that are both unconnected and long stale. The rest are sorted and then folded to one
 * entry per name, which depends on that sort.
 */
#include "core/api/mcp.hpp"

#include <algorithm>

#include "core/platform/beneath.hpp"

namespace fs = std::filesystem;

namespace mcp {
namespace {

// A record is a few hundred bytes; a larger file is not one.
constexpr std::uint64_t MAX_RECORD = 64 * 1024;

std::optional<ClientRecord> read_record(const fs::path& dir, const std::string& name) {
    try {
        // A FIFO or a device named like a record is refused without waiting on it.
        auto file = platform::open_beneath_sized(dir, name);
        // The size is checked before reading, which bounds both the memory used and the cast
        // below.
        if (file.size > MAX_RECORD) return std::nullopt;
        return read_client_record(
            json::parse_strict(platform::read_at(file.fd, 0, static_cast<std::size_t>(file.size))));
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
        // A missing folder sets the error code at once, so the loop does not run and the list is
        // empty. Names are gathered first so that deleting records later cannot disturb the walk.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            if (p.extension() == ".json") names.push_back(p.filename().string());
        }
        // Directory order is unspecified; with names sorted here and a stable sort below, full
        // ties always come out in the same order.
        std::sort(names.begin(), names.end());

        for (const auto& name : names) {
            auto r = read_record(dir, name);
            if (!r) continue;
            const std::int64_t last = std::max(r->last_call.value_or(0), r->seen);
            // Only the last sign of life counts, not the last call: one 64,999 ms old is
            // connected, one 65,000 ms old is not.
            const bool connected = !r->ended && now_ms - r->seen < CONNECTED_MS;
            if (!connected && now_ms - last > STALE_MS) {
                fs::remove(dir / name, ec);
                continue;
            }
            list.push_back({r->name, r->version, last, r->last_call, r->last_tool, static_cast<std::int64_t>(r->calls), connected});
        }

        std::stable_sort(list.begin(), list.end(), [](const ClientStatus& a, const ClientStatus& b) {
            if (a.connected != b.connected) return a.connected;
            // A record without a call compares as time 0 and so falls behind those that have one.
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
            // The first entry of a name keeps its place and version, while the times take the
            // latest value. A first entry seen at 900 without a call, followed by one seen at 600
            // with a call at 500, shows 900 and 500.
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
