/*
 * Turns the phone server's record into JSON text and back, and carries that text to and from disk.
 * Saving runs to_text, which hands each phone to device_json, and passes the result to
 * write_private; loading reads the file under a size cap and lets from_text rebuild the phones
 * through read_device. Parse errors travel up as exceptions until load turns them into defaults.
 * No lock is taken here, so whoever shares a Store between threads must hold one.
 */
#include "remote/server/store.hpp"

#include <system_error>

#include <spdlog/spdlog.h>

#include "core/base/json.hpp"
#include "core/platform/files.hpp"

namespace klipso_remote::server::store {

namespace {

constexpr std::string_view FILE_NAME = "state.json";
// A paired phone is a short record (name, key, token digest, times); even a few hundred fill
// well under a mebibyte, and a larger (or sparse) file is refused from its size.
constexpr std::size_t FILE_MAX = 1024 * 1024;

json::Value device_json(const Device& d) {
    json::Value v = json::Value::object();
    v["id"] = d.id;
    v["name"] = d.name;
    v["platform"] = d.platform;
    v["tokenHash"] = d.token_hash;
    v["pairedAt"] = d.paired_at;
    // Presence is tested, not the number: a time of 0 is written as 0, and only an empty optional
    // becomes null.
    v["lastSeen"] = d.last_seen ? json::Value(*d.last_seen) : json::Value(nullptr);
    return v;
}

// The keys must stay in step with device_json: renaming a needed one here makes load set aside
// files that were saved before.
Device read_device(const json::Reader& r) {
    r.object("struct Device");
    Device d;
    d.id = r.need("id").str();
    d.name = r.need("name").str();
    d.platform = r.need("platform").str();
    d.token_hash = r.need("tokenHash").str();
    d.paired_at = r.need("pairedAt").i64();
    if (auto seen = r.opt("lastSeen")) d.last_seen = seen->i64();
    return d;
}

}  // namespace

std::string to_text(const Store& store) {
    json::Value v = json::Value::object();
    v["enabled"] = store.enabled;
    v["port"] = store.port ? json::Value(*store.port) : json::Value(nullptr);
    v["devices"] = json::Value::array();
    for (const auto& d : store.devices) v["devices"].push_back(device_json(d));
    return json::pretty(v);
}

Store from_text(std::string_view text) {
    json::Value value = json::parse_strict(text);
    json::Reader r(value);
    r.object("struct Store");
    Store store;
    // A missing key leaves the member's default, so {} reads as a server turned off, with no port
    // and no phones.
    if (auto v = r.get("enabled")) store.enabled = v->boolean();
    if (auto v = r.opt("port")) store.port = v->integer<std::uint16_t>();
    if (auto v = r.get("devices")) {
        std::size_t n = v->size();
        // One bad device throws out of the loop and the half-filled Store is dropped, so a
        // shortened list is never returned.
        for (std::size_t i = 0; i < n; ++i) store.devices.push_back(read_device(v->at(i)));
    }
    return store;
}

Store Store::load(const std::filesystem::path& dir) noexcept {
    const auto path = dir / FILE_NAME;
    std::string text;
    try {
        text = platform::read_regular(path, FILE_MAX, {.no_follow = true});
    } catch (const std::exception& e) {
        // The cast gives null for exceptions of other types, which then count as damage; only a
        // file that does not exist skips the move.
        const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&e);
        // Kept aside like a damaged one, so that the next save cannot replace its devices.
        if (!fs || fs->code() != std::errc::no_such_file_or_directory) (void)platform::move_aside(path, e.what());
        return {};
    }
    try {
        return from_text(text);
    } catch (const std::exception& e) {
        (void)platform::move_aside(path, e.what());
        return {};
    }
}

void Store::save(const Store& store, const std::filesystem::path& dir) {
    platform::create_private_dir(dir);
    write_private(dir / FILE_NAME, to_text(store));
}

void write_private(const std::filesystem::path& path, std::string_view bytes) {
    platform::write_atomic(path, bytes, platform::WriteOptions{.secret = true});
}

}  // namespace klipso_remote::server::store

namespace klipso_remote::server {

nlohmann::ordered_json to_json(const DeviceView& view) {
    json::Value v = json::Value::object();
    v["id"] = view.id;
    v["name"] = view.name;
    v["platform"] = view.platform;
    v["pairedAt"] = view.paired_at;
    if (view.last_seen) v["lastSeen"] = *view.last_seen;
    v["online"] = view.online;
    return v;
}

}  // namespace klipso_remote::server
