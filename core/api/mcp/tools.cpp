/*
 * Turns the tool table and tool results into the JSON an MCP client receives. visible_tools
 * decides from the settings which tools are offered, and tools_list describes exactly those. After
 * a call, to_content wraps a result and error_content a failure in the same three-member shape,
 * told apart by isError. Results of share_video get extra treatment: their text and frames become
 * blocks of their own.
 */
#include <limits>

#include "core/ai/agent.hpp"
#include "core/api/mcp.hpp"
#include "core/base/i18n.hpp"
#include "core/base/digest.hpp"
#include "core/platform/files.hpp"

namespace mcp {
namespace {

// share_video answers can name many frames; a client is shown the first ones only.
constexpr std::size_t MAX_FRAMES = 20;

json::Value text_block(std::string text) {
    json::Value block = json::Value::object();
    block["type"] = "text";
    block["text"] = std::move(text);
    return block;
}

// The hints rest on read_only alone: a tool that is not read-only is announced as neither
// idempotent nor closed-world, but still as not destructive.
json::Value entry(const agent::Tool& row) {
    const auto title = i18n::dynamic(row.title);
    json::Value annotations = json::Value::object();
    annotations["title"] = title;
    annotations["readOnlyHint"] = row.read_only;
    annotations["destructiveHint"] = false;
    annotations["idempotentHint"] = row.read_only;
    annotations["openWorldHint"] = !row.read_only;
    json::Value out = json::Value::object();
    out["name"] = std::string(row.name);
    out["title"] = title;
    out["description"] = std::string(row.description);
    out["inputSchema"] = row.schema();
    out["annotations"] = std::move(annotations);
    return out;
}

// The key frames as image blocks. Every file is called a JPEG, which is what share_video makes.
void add_frames(json::Value& content, const json::Value& frames) {
    std::size_t taken = 0;
    for (const auto& frame : frames) {
        if (!frame.is_string()) continue;
        // Entries that are not strings are skipped before this count, while files that cannot be
        // read use up a place. Of 25 paths the first 20 are tried; if 3 of those fail, 17 images
        // are sent.
        if (taken++ == MAX_FRAMES) break;
        std::string bytes;
        try {
            // A regular file only: a FIFO named as a frame would never finish reading.
            bytes = platform::read_regular(frame.get<std::string>(), std::numeric_limits<std::size_t>::max());
        } catch (...) {
            continue;
        }
        json::Value block = json::Value::object();
        block["type"] = "image";
        block["mimeType"] = "image/jpeg";
        block["data"] = digest::base64(bytes);
        content.push_back(std::move(block));
    }
}

// The object without "markdown", its last member moved into that place.
json::Value without_markdown(const json::Value& result) {
    // This early return is needed: the loop below copies the last member only on reaching
    // "markdown", so without that key the last member would be lost.
    if (!result.is_object() || !result.contains("markdown")) return result;
    json::Value out = json::Value::object();
    const json::Value* last = nullptr;
    std::string last_key;
    for (auto it = result.begin(); it != result.end(); ++it) {
        last = &it.value();
        last_key = it.key();
    }
    for (auto it = result.begin(); it != result.end(); ++it) {
        if (it.key() == "markdown") {
            // With members a, markdown, x, y the keys go in as a, y, x. When "markdown" is itself
            // last, nothing takes its place.
            if (last_key != "markdown") out[last_key] = *last;
        } else if (it.key() != last_key) {
            out[it.key()] = it.value();
        }
    }
    return out;
}

}  // namespace

// Names keep the table's order, which tools_list needs for its pairing and Session::tools_changed
// for its plain comparison. With mcp_on off the list is empty.
std::vector<std::string> visible_tools(const config::Settings& settings) {
    std::vector<std::string> names;
    if (!settings.mcp_on) return names;
    for (const auto& row : agent::TOOLS)
        if (!agent::tool_off(settings, row.name)) names.emplace_back(row.name);
    return names;
}

json::Value tools_list(const config::Settings& settings) {
    const auto visible = visible_tools(settings);
    json::Value tools = json::Value::array();
    std::size_t next = 0;
    // Both lists are in table order, so one pass pairs them.
    for (const auto& row : agent::TOOLS)
        if (next < visible.size() && visible[next] == row.name) {
            // With rows A, B, C and visible A, C, row B does not match the awaited C and is passed
            // over without moving next.
            tools.push_back(entry(row));
            ++next;
        }
    json::Value out = json::Value::object();
    out["tools"] = std::move(tools);
    return out;
}

json::Value to_content(std::string_view tool, const json::Value& result) {
    json::Value content = json::Value::array();
    if (tool != "share_video") {
        content.push_back(text_block(json::pretty(result)));
    } else {
        if (auto md = json::at(result, {"markdown"}); md && md->is_string()) content.push_back(text_block(md->get<std::string>()));
        if (auto frames = json::at(result, {"frames"}); frames && frames->is_array()) add_frames(content, *frames);
        // The markdown already has its own block, so it is left out of this text;
        // structuredContent below still carries the full result.
        content.push_back(text_block(json::pretty(without_markdown(result))));
    }
    json::Value out = json::Value::object();
    out["content"] = std::move(content);
    out["structuredContent"] = result;
    out["isError"] = false;
    return out;
}

json::Value error_content(std::exception_ptr error) {
    auto body = agent::error_json(error);
    json::Value content = json::Value::array();
    content.push_back(text_block(json::pretty(body)));
    json::Value out = json::Value::object();
    out["content"] = std::move(content);
    // Moved only now, because the text block above had to be printed from body first.
    out["structuredContent"] = std::move(body);
    out["isError"] = true;
    return out;
}

}  // namespace mcp
