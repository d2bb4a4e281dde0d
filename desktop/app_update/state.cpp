// The self-update object, its state file and the status the interface reads.
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "core/base/util.hpp"
#include "core/platform/files.hpp"
#include "desktop/app_update/app_update.hpp"

namespace klipso_desktop::app_update {

namespace {

std::mutex CURRENT_LOCK;
std::shared_ptr<AppUpdate> CURRENT;

// Writes a missing value as null, so the key is present either way.
json::Value or_null(const std::optional<std::string>& value) { return value ? json::Value(*value) : json::Value(); }

json::Value to_json(const Problem& p) {
    json::Value out = json::Value::object();
    out["step"] = p.step;
    out["message"] = p.message;
    out["at"] = p.at;
    return out;
}

// A version the feed or the file may name: digits and dots after an optional "v".
bool offered_version(std::string_view version) {
    if (version.starts_with('v')) version.remove_prefix(1);
    return updater::valid_version(version);
}

// Absent and null both mean no value, while another type sets bad. The flag is never cleared here,
// so several fields can share it and the caller can test it once at the end.
std::optional<std::string> text_field(const json::Value& object, std::string_view key, bool& bad) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        bad = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

// The counterpart of parse_saved, and the two must change together: a top-level key renamed on one
// side reads as absent, and a changed type makes the whole file be refused.
json::Value to_json(const Saved& saved) {
    json::Value out = json::Value::object();
    out["lastCheck"] = saved.last_check ? json::Value(*saved.last_check) : json::Value();
    out["error"] = saved.error ? to_json(*saved.error) : json::Value();
    json::Value fails = json::Value::object();
    for (const auto& [version, count] : saved.fails) fails[version] = count;
    out["fails"] = std::move(fails);
    out["lastRun"] = or_null(saved.last_run);
    if (saved.ready) {
        json::Value ready = json::Value::object();
        ready["version"] = saved.ready->version;
        ready["file"] = saved.ready->file;
        ready["raw"] = saved.ready->raw;
        out["ready"] = std::move(ready);
    } else {
        out["ready"] = nullptr;
    }
    return out;
}

// Absent or null fields keep their defaults, unknown keys are ignored, and a known field of the
// wrong type refuses the whole text. kind is needed to work out which package name the record may
// hold.
std::optional<Saved> parse_saved(std::string_view text, std::string_view kind) {
    json::Value value;
    try {
        value = json::parse_strict(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    Saved out;
    bool bad = false;
    if (auto it = value.find("lastCheck"); it != value.end() && !it->is_null()) {
        if (!it->is_number_integer()) return std::nullopt;
        out.last_check = it->get<std::int64_t>();
    }
    if (auto it = value.find("error"); it != value.end() && !it->is_null()) {
        if (!it->is_object()) return std::nullopt;
        auto step = it->find("step"), message = it->find("message"), at = it->find("at");
        if (step == it->end() || message == it->end() || at == it->end() || !step->is_string() ||
            !message->is_string() || !at->is_number_integer())
            return std::nullopt;
        out.error = Problem{step->get<std::string>(), message->get<std::string>(), at->get<std::int64_t>()};
    }
    if (auto it = value.find("fails"); it != value.end() && !it->is_null()) {
        if (!it->is_object()) return std::nullopt;
        for (const auto& [version, count] : it->items()) {
            // The range is tested before narrowing: 4294967295 is the largest count accepted, and
            // 4294967296 would otherwise wrap to 0. Negative and fractional numbers are refused as
            // well.
            if (!count.is_number_unsigned() || count.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
            out.fails[version] = count.get<std::uint32_t>();
        }
    }
    out.last_run = text_field(value, "lastRun", bad);
    if (auto it = value.find("ready"); it != value.end() && !it->is_null()) {
        if (!it->is_object()) return std::nullopt;
        auto version = it->find("version"), file = it->find("file"), raw = it->find("raw");
        if (version == it->end() || file == it->end() || raw == it->end() || !version->is_string() ||
            !file->is_string())
            return std::nullopt;
        // The file name is later joined to the update folder and may be deleted there, so a value
        // such as "../other" must not get through. For kind "deb" and version "1.5.0" only
        // "Klipso_1.5.0.deb" passes, and a record written under another kind is refused too. raw
        // is taken with any type, so its readers must test what they find in it.
        Ready ready{version->get<std::string>(), file->get<std::string>(), *raw};
        // Whatever the file says, the package is our own name in our own folder.
        if (!offered_version(ready.version) || ready.file != file_name(kind, ready.version)) return std::nullopt;
        out.ready = std::move(ready);
    }
    // Reports a wrong type that text_field noted for lastRun.
    if (bad) return std::nullopt;
    return out;
}

// The version goes into the name unchanged, including a leading "v", so it must have been checked
// before the name is used as a path. An unknown kind gets "bin".
std::string file_name(std::string_view kind, std::string_view version) {
    std::string_view ext = "bin";
    if (kind == "app") ext = "app.tar.gz";
    else if (kind == "deb") ext = "deb";
    else if (kind == "nsis") ext = "exe";
    else if (kind == "appimage") ext = "AppImage";
    return "Klipso_" + std::string(version) + "." + std::string(ext);
}

// Carries the same keys as AppUpdate::status, so the interface reads one shape before and after
// init; a key added to one belongs in the other.
json::Value default_status(std::string_view version) {
    json::Value out = json::Value::object();
    out["current"] = std::string(version);
    out["state"] = "idle";
    out["latest"] = nullptr;
    out["notes"] = nullptr;
    out["progress"] = nullptr;
    out["lastCheck"] = nullptr;
    out["error"] = nullptr;
    out["blocked"] = "unsupported";
    out["kind"] = "unknown";
    out["updatedFrom"] = nullptr;
    out["installOnQuit"] = false;
    out["auto"] = false;
    return out;
}

AppUpdate::AppUpdate(Config config, config::Paths paths, Inner inner)
    : config_(std::move(config)), paths_(std::move(paths)), inner_(std::move(inner)) {}

json::Value AppUpdate::status() const {
    // Reads the settings file, so it runs before the lock is taken and no other thread waits on
    // the disk.
    const bool automatic = auto_update();
    std::lock_guard guard(mutex_);
    json::Value out = json::Value::object();
    out["current"] = config_.version;
    out["state"] = inner_.state;
    out["latest"] = or_null(inner_.latest);
    out["notes"] = or_null(inner_.notes);
    out["progress"] = inner_.progress ? json::number(*inner_.progress) : json::Value();
    out["lastCheck"] = inner_.saved.last_check ? json::Value(*inner_.saved.last_check) : json::Value();
    out["error"] = inner_.saved.error ? to_json(*inner_.saved.error) : json::Value();
    out["blocked"] = or_null(inner_.blocked);
    out["kind"] = inner_.kind;
    out["updatedFrom"] = or_null(inner_.updated_from);
    // False wherever installing has to ask for a password: for "deb" in every case, for the other
    // kinds when needs_password is set.
    out["installOnQuit"] = inner_.kind != "deb" && !inner_.needs_password;
    out["auto"] = automatic;
    return out;
}

// The inner block must end before emit, because emit calls status, which takes mutex_ itself. The
// state lives in memory only; save does not write it.
void AppUpdate::set_state(std::string state) {
    {
        std::lock_guard guard(mutex_);
        inner_.state = std::move(state);
    }
    emit();
}

// An exception from building the status or from the receiver ends here, so reporting cannot break
// off the work being reported.
void AppUpdate::emit() const {
    try {
        json::Value event = json::Value::object();
        event["type"] = "app_update";
        event["status"] = status();
        if (config_.emit) config_.emit(event);
    } catch (const std::exception& error) {
        SPDLOG_DEBUG("Klipso 更新：没能发出状态：{}", error.what());
    }
}

// Works on a copy handed in, so the disk is written without holding mutex_. A failed write is
// logged and the update goes on with what is in memory.
void AppUpdate::save(const Saved& copy) const {
    try {
        std::error_code ec;
        // The error is not examined here: if the folder is still missing, the write below is what
        // fails.
        fs::create_directories(folder(), ec);
        platform::write_atomic(folder() / "state.json", json::pretty(to_json(copy)));
    } catch (const std::exception& error) {
        SPDLOG_WARN("Klipso 更新：没能保存 state.json：{}", error.what());
    }
}

void AppUpdate::fail(std::string step, std::string message, std::optional<std::string> version, std::string next) {
    // Must come before change, whose edit moves step and message away.
    SPDLOG_WARN("Klipso 更新：{} 失败：{}", step, message);
    auto copy = change([&](Inner& in) {
        in.saved.error = Problem{std::move(step), std::move(message), config_.clock->now_ms()};
        // Without a version the failure is recorded but not counted. A version not seen before
        // starts at 0 and becomes 1.
        if (version) ++in.saved.fails[*version];
        in.state = std::move(next);
        in.progress.reset();
    });
    // change has released the lock by now, which both the file write and emit rely on.
    save(copy);
    emit();
}

std::uint32_t AppUpdate::fails(std::string_view version) const {
    std::lock_guard guard(mutex_);
    auto it = inner_.saved.fails.find(std::string(version));
    // Looks up with find, so asking about an unknown version gives 0 and adds no entry.
    return it == inner_.saved.fails.end() ? 0 : it->second;
}

// Loads the settings anew at each call, so a changed choice takes effect without a restart.
bool AppUpdate::auto_update() const { return config::Settings::load(paths_.settings()).app_auto_update; }

bool AppUpdate::just_updated() const {
    std::lock_guard guard(mutex_);
    return inner_.updated_from.has_value();
}

// Copies the record under the lock and looks at the disk after releasing it. A missing file or a
// link gives no path but leaves the record in place; clearing it is the job of drop_ready.
std::optional<std::pair<Ready, fs::path>> AppUpdate::ready_path() const {
    std::optional<Ready> ready;
    {
        std::lock_guard guard(mutex_);
        ready = inner_.saved.ready;
    }
    if (!ready) return std::nullopt;
    auto path = folder() / ready->file;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    return std::pair{std::move(*ready), path};
}

void AppUpdate::drop_ready() {
    std::optional<Ready> dropped;
    auto copy = change([&](Inner& in) {
        dropped = std::move(in.saved.ready);
        // Moving out of an optional leaves it holding a moved-from value, so it has to be emptied
        // explicitly.
        in.saved.ready.reset();
    });
    if (dropped) {
        std::error_code ec;
        // The file goes before the record is saved. If the program ends in between, the next start
        // finds no file and drops the record itself.
        fs::remove(folder() / dropped->file, ec);
    }
    save(copy);
}

// The edit runs with mutex_ held, so it must not call methods that lock it, such as status, fails
// or snapshot. It runs exactly once before the return, so it may capture the caller's locals by
// reference. The copy returned belongs to the same moment and is ready for save.
Saved AppUpdate::change(const std::function<void(Inner&)>& edit) {
    std::lock_guard guard(mutex_);
    edit(inner_);
    return inner_.saved;
}

// All fields of the copy come from one moment, but it can be out of date as soon as it is
// returned.
Inner AppUpdate::snapshot() const {
    std::lock_guard guard(mutex_);
    return inner_;
}

// Hands out a shared pointer, so a caller can finish with the object even if set_current replaces
// it meanwhile.
std::shared_ptr<AppUpdate> current() noexcept {
    std::lock_guard guard(CURRENT_LOCK);
    return CURRENT;
}

void set_current(std::shared_ptr<AppUpdate> update) noexcept {
    std::lock_guard guard(CURRENT_LOCK);
    CURRENT = std::move(update);
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv.
    return std::string(value);
}

json::Value status_now(std::string_view version) {
    if (auto update = current()) return update->status();
    return default_status(version);
}

}  // namespace klipso_desktop::app_update
