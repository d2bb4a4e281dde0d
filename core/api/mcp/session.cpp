/*
 * Keeps one client session's presence record and writes it to disk as a JSON file per process.
 * start fills the record from the client's details; touch updates it and rewrites the file, and
 * does nothing before start. Separately, listed stores a list of tool names and tools_changed
 * compares it with what the current settings allow. Name, record and list each have their own
 * lock, and no method here holds two of them at once.
 */
#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/ai/agent.hpp"
#include "core/api/mcp.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"

namespace fs = std::filesystem;

namespace mcp {

// read_client_record looks up these same keys, so both must change together. lastCall and lastTool
// stay null until a tool has been called.
json::Value to_json(const ClientRecord& r) {
    json::Value out = json::Value::object();
    out["pid"] = r.pid;
    out["name"] = r.name;
    out["rawName"] = r.raw_name;
    out["version"] = r.version;
    out["protocol"] = r.protocol;
    out["started"] = r.started;
    out["seen"] = r.seen;
    out["lastCall"] = r.last_call ? json::Value(*r.last_call) : json::Value(nullptr);
    out["lastTool"] = r.last_tool ? json::Value(*r.last_tool) : json::Value(nullptr);
    out["calls"] = r.calls;
    out["ended"] = r.ended;
    return out;
}

ClientRecord read_client_record(const json::Value& value) {
    json::Reader reader(value);
    reader.object("struct ClientRecord");
    ClientRecord r;
    auto text = [&](std::string_view key, std::string& into) {
        if (auto m = reader.get(key)) into = m->str();
    };
    if (auto m = reader.get("pid")) r.pid = m->u32();
    text("name", r.name);
    text("rawName", r.raw_name);
    text("version", r.version);
    text("protocol", r.protocol);
    if (auto m = reader.get("started")) r.started = m->i64();
    if (auto m = reader.get("seen")) r.seen = m->i64();
    if (auto m = reader.opt("lastCall")) r.last_call = m->i64();
    if (auto m = reader.opt("lastTool")) r.last_tool = m->str();
    if (auto m = reader.get("calls")) r.calls = m->u64();
    if (auto m = reader.get("ended")) r.ended = m->boolean();
    return r;
}

// The process id names the file, so a process replaces its own record on each write: pid 412 goes
// to 412.json.
void write_record(const fs::path& dir, const ClientRecord& record) {
    fs::create_directories(dir);
    // A unique temporary file renamed over the record: a reader never sees half a record, and
    // a link planted under a fixed temporary name cannot redirect the write.
    platform::write_atomic(dir / (std::to_string(record.pid) + ".json"), json::dump(to_json(record)));
}

std::string pretty_client(std::string_view raw) {
    const std::string lower = text::ascii_lower(raw);
    auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
    // Must come before the next test: "claude-code" holds "claude" too and would otherwise become
    // "Claude Desktop".
    if (has("claude") && has("code")) return "Claude Code";
    if (has("claude")) return "Claude Desktop";
    if (has("cursor")) return "Cursor";
    if (has("pi")) return "Pi Agent";
    return std::string(raw);
}

Session::Session(const fs::path& data_dir) : records_dir_(data_dir / "mcp_clients") {}

void Session::start(std::string_view raw_name, std::string_view version, std::string_view protocol) {
    std::string name = raw_name.empty() ? std::string(DEFAULT_CLIENT) : pretty_client(raw_name);
    {
        std::lock_guard guard(name_lock_);
        client_name_ = name;
    }
    {
        std::lock_guard guard(record_lock_);
        const auto now = util::now_ms();
        ClientRecord r;
        r.pid = static_cast<std::uint32_t>(platform::self());
        r.name = std::move(name);
        r.raw_name = std::string(raw_name);
        r.version = std::string(version);
        r.protocol = std::string(protocol);
        r.started = r.seen = now;
        record_ = std::move(r);
    }
    // touch takes record_lock_ itself, so this call stays outside the block above.
    touch({});
}

void Session::touch(const Change& change) {
    // Held while the file is written, so that parallel calls never write an older state last.
    std::lock_guard guard(record_lock_);
    if (!record_) return;
    const auto now = util::now_ms();
    if (change.seen) record_->seen = now;
    if (change.tool) {
        record_->last_call = now;
        // A tool that is not in the table is recorded under the name it was called by.
        const auto* row = agent::tool(*change.tool);
        record_->last_tool = row ? agent::display_name(row->name) : *change.tool;
        ++record_->calls;
    }
    if (change.end) record_->ended = true;
    try {
        // The whole record is written each time, so after a failed write the next successful one
        // also carries the missed change.
        write_record(records_dir_, *record_);
    } catch (const std::exception& e) {
        SPDLOG_DEBUG("MCP 在线记录没写成：{}", e.what());
    }
}

std::string Session::client_name() const {
    std::lock_guard guard(name_lock_);
    return client_name_;
}

std::optional<ClientRecord> Session::record() const {
    std::lock_guard guard(record_lock_);
    return record_;
}

void Session::listed(std::vector<std::string> names) {
    std::lock_guard guard(listed_lock_);
    listed_ = std::move(names);
}

// False while no list has been stored. If [a, b] was stored and the settings now leave [a], the
// first call stores [a] and answers true, and the next answers false, so one change is reported
// once.
bool Session::tools_changed(const config::Settings& settings) {
    auto now = visible_tools(settings);
    std::lock_guard guard(listed_lock_);
    if (!listed_ || *listed_ == now) return false;
    listed_ = std::move(now);
    return true;
}

}  // namespace mcp
