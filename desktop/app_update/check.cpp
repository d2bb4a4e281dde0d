// Asking the release feed for a newer version and fetching its signed package into the update
// folder.
#include <fcntl.h>

#include <spdlog/spdlog.h>

#include <ranges>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/net/http.hpp"
#include "core/net/net.hpp"
#include "core/platform/io.hpp"
#include "desktop/app_update/app_update.hpp"
#include "desktop/error_text.hpp"

namespace klipso_desktop::app_update {

namespace {

// Turns the feed's JSON into a release record, and that record into a signed package file the
// installer can pick up. A check or a download command asks the endpoints, then either keeps a
// waiting package of that version or goes on to the transfer, the signature check and the rename.
// State is shared through AppUpdate: download_update takes the busy mark itself, so check and
// download must release it before handing over. Feed errors come back from check as a status, but
// leave download as an exception after being recorded.
std::string strip_v(std::string_view version) {
    if (version.starts_with('v')) version.remove_prefix(1);
    return std::string(version);
}

// The settings are loaded on each call, so a changed proxy applies from the next request on
// without a restart.
std::shared_ptr<const http::Client> client_of(const AppUpdate& update) {
    auto settings = config::Settings::load(update.paths().settings());
    return net::build_with(net::effective_from(settings.proxy_mode, settings.proxy_url));
}

// Whether the waiting package is the release's and still verifies against its signature.
bool ready_matches(const AppUpdate& update, const Update& release) {
    auto ready = update.ready_path();
    if (!ready || ready->first.version != release.version) return false;
    try {
        // The signature is checked again although the download passed it once: the file has been
        // lying on disk since and may have changed.
        verify_package(update.config(), ready->second, release);
        return true;
    } catch (const std::exception& error) {
        SPDLOG_WARN("Klipso 更新：等着装的 {} 验不过签：{}", release.version, error.what());
        return false;
    }
}

// Step 10a of a check and of the download command: a waiting package of this very release is
// taken as it is; any other one goes.
bool keep_waiting_package(AppUpdate& update, const Update& release) {
    // On true the busy mark is already released and the caller has to return at once. On false it
    // is still held, and the caller goes on with it.
    if (ready_matches(update, release)) {
        update.clear_busy();
        update.set_state("ready");
        return true;
    }
    if (update.snapshot().saved.ready) update.drop_ready();
    return false;
}

// Only an error of the "check" step is cleared. A failed download or install stays on show, since
// an answering feed says nothing about those.
void clear_check_error(Inner& in) {
    if (in.saved.error && in.saved.error->step == "check") in.saved.error.reset();
}

}  // namespace

bool fetchable(std::string_view url, const Config& config) {
    if (url.starts_with("https://")) return true;
    constexpr std::string_view PLAIN = "http://";
    if (!config.loopback_http || !url.starts_with(PLAIN)) return false;
    std::string_view host = url.substr(PLAIN.size());
    host = host.substr(0, host.find_first_of("/?#"));
    if (host.find('@') != std::string_view::npos) return false;
    // The IPv6 form holds colons itself, so it is judged before the cut at the first colon. Only
    // the bare "[::1]" or one followed by a port passes, and the equality test comes first so that
    // index 5 is read only when it exists.
    if (host.starts_with("[::1]")) return host == "[::1]" || host[5] == ':';
    host = host.substr(0, host.find(':'));
    return host == "127.0.0.1" || host == "localhost";
}

std::vector<std::string> package_names(std::string_view kind, std::string_view version) {
    std::vector<std::string> out{file_name(kind, version)};
    if (kind == "deb") out.push_back("klipso-desktop_" + std::string(version) + "_amd64.deb");
    return out;
}

// The signature alone proves who signed the file, not which release it is. The signed comment must
// therefore also name the package of this version and kind, so a genuine older package offered
// under a newer version number is refused. Returning means success; every failure is an exception.
void verify_package(const Config& config, const fs::path& file, const Update& release) {
    const std::string trusted = updater::verify_minisign(file, release.signature, config.public_key);
    const auto names = package_names(config.kind, release.version);
    // Words of the comment, a name with or without "file:" before it (minisign's own comment
    // is "timestamp:… file:… hashed", separated by tabs).
    for (auto word : std::views::split(std::string_view(trusted), ' ')) {
        // Splitting by space and then by tab handles both separators. For a deb of 1.2.0,
        // "file:klipso-desktop_1.2.0_amd64.deb" loses its prefix and equals the second accepted
        // name. Names must match whole; a part of one is not enough.
        for (auto part : std::views::split(std::string_view(word.begin(), word.end()), '\t')) {
            std::string_view name(part.begin(), part.end());
            if (name.starts_with("file:")) name.remove_prefix(5);
            if (std::ranges::find(names, name) != names.end()) return;
        }
    }
    throw errors::Error(i18n::fill("更新包的签名不是给 {version} 的", {{"version", release.version}}));
}

// Returns nothing when the record is well formed but not newer than the running version, and
// throws when it can't be used. Install calls it again on the saved record, so the same rules
// apply there.
std::optional<Update> read_release(const json::Value& record, const Config& config) {
    if (!record.is_object()) throw errors::Error(i18n::text("更新信息的格式不对"));
    auto version = json::string_at(record, {"version"});
    if (!version || !updater::valid_version(strip_v(*version)))
        throw errors::Error(i18n::text("更新信息里的版本号不对"));
    // This comes before the address and signature are looked at, so a record of the current
    // version counts as up to date even if it lacks them.
    if (!updater::newer(*version, config.version)) return std::nullopt;
    Update out;
    out.version = *version;
    // The whole record is kept because it is saved with the ready package and read again before
    // installing.
    out.raw = record;
    if (auto notes = json::at(record, {"notes"}); notes && notes->is_string()) out.notes = notes->get<std::string>();
    const json::Value* entry = json::at(record, {"platforms", "linux-x86_64-" + config.kind});
    // A feed without an entry for this kind, such as "linux-x86_64-deb", may carry url and
    // signature at the top level of the record.
    if (!entry || !entry->is_object()) entry = &record;
    auto url = json::string_at(*entry, {"url"});
    auto signature = json::string_at(*entry, {"signature"});
    if (!url || !(url->starts_with("https://") || url->starts_with("http://")))
        throw errors::Error(i18n::text("更新信息里没有这个系统能用的下载地址"));
    if (!fetchable(*url, config)) throw errors::Error(i18n::text("更新只从 https 地址下载"));
    if (!signature || signature->empty()) throw errors::Error(i18n::text("新版本没有签名，不能更新"));
    out.url = *url;
    out.signature = *signature;
    return out;
}

// Endpoints are tried in order, and the first one with a usable record decides, even when it says
// there is nothing newer. Only an exception leads to the next endpoint; if all fail, the error of
// the last one is thrown.
std::optional<Update> ask_feed(const AppUpdate& update, std::stop_token stop) {
    const auto& config = update.config();
    if (config.endpoints.empty()) throw errors::Error(i18n::text("没有设置更新地址"));
    auto client = client_of(update);
    std::string last_error;
    for (const auto& endpoint : config.endpoints) {
        try {
            if (!fetchable(endpoint, config)) throw errors::Error(i18n::text("更新只从 https 地址下载"));
            http::Request request;
            request.url = endpoint;
            request.timeout = config.feed_limit;
            request.max_body = updater::SMALL_CAP;
            request.error_for_status = true;
            request.headers.push_back({"Accept", "application/json"});
            auto response = client->send(request, stop);
            // The address reported by the response is judged too, as a redirect could have led
            // from an allowed endpoint to one that isn't.
            if (!fetchable(response.url, config)) throw errors::Error(i18n::text("更新只从 https 地址下载"));
            json::Value record;
            try {
                record = json::parse(response.body);
            } catch (const std::exception&) {
                throw errors::Error(i18n::text("更新信息的格式不对"));
            }
            return read_release(record, config);
        } catch (const std::exception&) {
            last_error = error_text(std::current_exception());
        }
    }
    throw errors::Error(last_error);
}

json::Value check(AppUpdate& update) {
    if (update.snapshot().blocked == std::optional<std::string>("test")) return update.status();
    if (!update.try_busy()) return update.status();
    // Read after the busy mark is taken and before "checking" overwrites it; the failure path
    // below needs the old state.
    const std::string before = update.snapshot().state;
    if (before == "installing") {
        update.clear_busy();
        return update.status();
    }
    update.set_state("checking");

    std::optional<Update> found;
    std::optional<std::string> failure;
    try {
        found = ask_feed(update);
    } catch (const std::exception&) {
        failure = error_text(std::current_exception());
    }
    const auto now = update.config().clock->now_ms();
    // The time is saved before the outcome is looked at, so a failed check counts as a check too.
    update.save(update.change([&](Inner& in) { in.saved.last_check = now; }));

    if (failure) {
        // A failed check must not hide what was known before: a waiting package leads back to
        // "ready", an earlier found version to "available", anything else to "idle".
        std::string next = update.ready_path() ? "ready" : before == "available" ? "available" : "idle";
        update.fail("check", *failure, std::nullopt, next);
        update.clear_busy();
        return update.status();
    }
    if (!found) {
        SPDLOG_INFO("Klipso 更新：已经是最新的");
        update.save(update.change([](Inner& in) {
            in.latest.reset();
            in.notes.reset();
            clear_check_error(in);
        }));
        // With nothing newer in the feed, a package still waiting has no release to belong to and
        // is dropped.
        update.drop_ready();
        update.clear_busy();
        update.set_state("idle");
        return update.status();
    }

    SPDLOG_INFO("Klipso 更新：有新版 {}", found->version);
    update.save(update.change([&](Inner& in) {
        in.latest = found->version;
        in.notes = found->notes;
        clear_check_error(in);
    }));
    if (keep_waiting_package(update, *found)) return update.status();
    const auto blocked = update.snapshot().blocked;
    // After two failures a version is still fetched automatically; from the third on it is only
    // shown as available. The download command doesn't ask for this count, so a user can still
    // try.
    if (!update.auto_update() || blocked || update.fails(found->version) > 2) {
        update.clear_busy();
        update.set_state("available");
        return update.status();
    }
    update.clear_busy();
    return download_update(update, *found);
}

namespace {

// One transfer into `part`, the package's size judged before and while it comes: the failure's
// text, or none once the bytes are on the disk.
struct Fetched {
    std::optional<std::string> failure;
    std::uint64_t received = 0;
};

// Exceptions end here as text, so the caller has one place for removing the partial file and
// recording the failure.
Fetched fetch_package(AppUpdate& update, const Update& release, const fs::path& part) {
    const auto& config = update.config();
    std::uint64_t received = 0;
    try {
        std::error_code ec;
        fs::create_directories(update.folder(), ec);
        // A leftover of an earlier transfer has to go first: O_EXCL refuses a file that exists,
        // and O_NOFOLLOW refuses a symlink in its place.
        fs::remove(part, ec);
        std::optional<platform::Fd> out;
        auto open_part = [&] { out = platform::open_file(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644); };
        std::optional<std::uint64_t> total;
        auto last_emit = std::chrono::steady_clock::now();
        bool too_big = false;
        http::Request request;
        request.url = release.url;
        request.stall = config.stall_limit;
        request.error_for_status = true;
        // The announced size is judged before the file exists: a package said to be too large
        // never takes a byte of the disk.
        request.on_head = [&](const http::Response& head) {
            if (auto length = head.header("Content-Length")) {
                // A missing, unreadable, zero or negative length leaves the total unknown. The
                // transfer still runs, but without a progress value.
                if (auto n = json::parse_integer(*length); n && *n > 0) total = static_cast<std::uint64_t>(*n);
            }
            if (total && *total > config.package_cap) {
                too_big = true;
                return false;
            }
            open_part();
            return true;
        };
        auto answered = client_of(update)->stream(request, [&](std::string_view chunk) {
            // The announced size may be absent or wrong, so the bytes are counted as well, before
            // they are written. With a cap of 100 and 90 received, a chunk of 10 is taken and one
            // of 11 ends the transfer.
            if (received + chunk.size() > config.package_cap) {
                too_big = true;
                return false;
            }
            if (!out) open_part();
            platform::write_all(out->get(), chunk, part);
            received += chunk.size();
            std::optional<double> progress;
            // Limited to 1.0, since more bytes than announced may arrive.
            if (total) progress = std::min(1.0, static_cast<double>(received) / static_cast<double>(*total));
            update.change([&](Inner& in) { in.progress = progress; });
            auto now = std::chrono::steady_clock::now();
            // Progress is stored for each chunk, but listeners are told at most once per
            // emit_every.
            if (now - last_emit >= config.emit_every) {
                last_emit = now;
                update.emit();
            }
            return true;
        });
        if (too_big) return {i18n::text("更新包太大"), received};
        if (!fetchable(answered.url, config)) return {i18n::text("更新只从 https 地址下载"), received};
        // An empty body brings no chunk, and the flush below needs an open file in any case.
        if (!out) open_part();
        platform::flush_to_disk(out->get(), part);
    } catch (const std::exception&) {
        return {error_text(std::current_exception()), received};
    }

    return {std::nullopt, received};
}

}  // namespace

json::Value download_update(AppUpdate& update, const Update& release) {
    if (!update.try_busy()) return update.status();
    const auto& config = update.config();
    update.change([&](Inner& in) {
        in.state = "downloading";
        in.progress = 0.0;
        in.latest = release.version;
        in.notes = release.notes;
    });
    update.emit();

    const std::string file = file_name(config.kind, release.version);
    const fs::path target = update.folder() / file;
    // The partial file lies beside its target, so the later rename stays within one folder and the
    // final name never shows a half-written package.
    const fs::path part = update.folder() / (file + ".part");
    // A failed transfer counts against the version; a package that fails its signature does
    // not: whoever sits on the path could otherwise keep a release away with three bad ones.
    auto finish = [&](std::optional<std::string> failure, bool counted = true) {
        if (failure) {
            std::error_code ec;
            fs::remove(part, ec);
            update.fail("download", *failure, counted ? std::optional(release.version) : std::nullopt, "available");
        }
        update.clear_busy();
        return update.status();
    };

    const auto fetched = fetch_package(update, release, part);
    if (fetched.failure) return finish(fetched.failure);
    const auto received = fetched.received;

    try {
        // Checked under the partial name: only a verified file gets the final name and is recorded
        // as ready.
        verify_package(config, part, release);
    } catch (const std::exception&) {
        return finish(error_text(std::current_exception()), false);
    }
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec) {
        SPDLOG_WARN("Klipso 更新：更新包没能改名：{}", ec.message());
        return finish(i18n::fill("用不了 {path}：{reason}", {{"path", target.string()}, {"reason", reason_text(ec)}}));
    }

    SPDLOG_INFO("Klipso 更新：{} 已下载好（{} MB），验过签", release.version, received / 1'000'000);
    update.save(update.change([&](Inner& in) {
        in.saved.ready = Ready{release.version, file, release.raw};
        // An error of an earlier check or download is settled by this success. An install error
        // isn't, because nothing has been installed yet.
        if (in.saved.error && in.saved.error->step != "install") in.saved.error.reset();
        in.state = "ready";
        in.progress.reset();
    }));
    update.emit();
    return finish(std::nullopt);
}

// Unlike check, a blocked update and a failed feed are thrown to the caller, and neither the
// automatic setting nor the count of failures is looked at.
json::Value download(AppUpdate& update) {
    if (auto blocked = update.snapshot().blocked) throw errors::Error(blocked_text(*blocked));
    if (!update.try_busy()) return update.status();
    update.set_state("checking");
    std::optional<Update> found;
    try {
        found = ask_feed(update);
    } catch (const std::exception&) {
        std::string text = error_text(std::current_exception());
        update.fail("check", text, std::nullopt, "available");
        update.clear_busy();
        throw errors::Error(text);
    }
    if (!found) {
        update.change([](Inner& in) {
            in.latest.reset();
            in.notes.reset();
        });
        update.clear_busy();
        update.set_state("idle");
        return update.status();
    }
    if (keep_waiting_package(update, *found)) return update.status();
    update.clear_busy();
    return download_update(update, *found);
}

}  // namespace klipso_desktop::app_update
