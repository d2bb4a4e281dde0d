// The phone server's one persistent record, state.json in its state folder: whether the user
// turned the server on, the port it last listened on and the paired phones, each known by the
// SHA-256 of its bearer token (the token itself is never kept). Also the private-file writer
// that the certificate files share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace klipso_remote::server::store {

struct Device {
    std::string id;
    std::string name;
    std::string platform;
    std::string token_hash;  // 64 lower-case hex digits
    std::int64_t paired_at = 0;
    std::optional<std::int64_t> last_seen;

    [[nodiscard]] Device clone() const { return *this; }
};

struct Store {
    bool enabled = false;
    std::optional<std::uint16_t> port;
    std::vector<Device> devices;  // in pairing order

    // The record in `dir`/state.json. A missing or unreadable file gives the defaults; a file
    // that does not hold the record is moved aside to state.json.bad and logged, so that the
    // defaults written at the next save never erase its devices silently. Never throws.
    [[nodiscard]] static Store load(const std::filesystem::path& dir) noexcept;
    // Writes the record to `dir`/state.json (folder 0700, file 0600) in one step. Throws
    // std::filesystem::filesystem_error; the old file then stays whole.
    static void save(const Store& store, const std::filesystem::path& dir);
};

// The file's text: two-space indented JSON, absent values as null, no final line break.
[[nodiscard]] std::string to_text(const Store& store);
// Reads the file's text; throws json::SyntaxError or json::DataError.
[[nodiscard]] Store from_text(std::string_view text);

// Replaces the file at `path` with `bytes`, mode 0600, through a private temporary file and a
// rename: a link planted at the path is replaced, never written through. Throws
// std::filesystem::filesystem_error; the old file then stays.
void write_private(const std::filesystem::path& path, std::string_view bytes);

}  // namespace klipso_remote::server::store

namespace klipso_remote::server {

// A paired phone as the desktop's status shows it (no token hash).
struct DeviceView {
    std::string id;
    std::string name;
    std::string platform;
    std::int64_t paired_at = 0;
    std::optional<std::int64_t> last_seen;  // the key is left out when none
    bool online = false;
};

[[nodiscard]] nlohmann::ordered_json to_json(const DeviceView& view);

}  // namespace klipso_remote::server
