// The yt-dlp engine: the site rules of probing, the media facts and probe results read from
// yt-dlp's info JSON, a download's command line with the "KLIPSO|" progress lines it installs
// and their reader, the download run, the "-J" probe run with its engine health check, and the
// full probe with its short-lived cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/errors.hpp"
#include "core/base/json.hpp"
#include "core/engine/engine.hpp"
#include "core/model/gallery.hpp"
#include "core/model/model.hpp"
#include "core/sites/channels.hpp"
#include "core/sites/login.hpp"
#include "core/tools/updater.hpp"

namespace http {
class Client;
}

namespace engine::ytdlp {

// ---- Site rules ----

// What the first bytes of a download are.
struct FileKind {
    enum class Kind : std::uint8_t { Media, Other, Unknown };
    Kind kind = Kind::Unknown;
    std::string_view label;  // for Other: "网页", "一段数据（JSON）", "文本", "压缩包" or "PDF 文档"
    friend bool operator==(const FileKind&, const FileKind&) = default;
};

// The item's "http_headers" that are strings, by name.
[[nodiscard]] std::map<std::string, std::string> headers_of(const json::Value& item);
[[nodiscard]] bool is_youtube(std::string_view link);
[[nodiscard]] std::optional<std::string> youtube_id(std::string_view link);
[[nodiscard]] std::optional<model::PlaylistRef> youtube_list_of(std::string_view link);
// A paid film whose probe gave its trailer ("drm").
[[nodiscard]] std::optional<errors::Failure> youtube_paid(std::string_view link, const json::Value& item);
// A YouTube failure that is often transient.
[[nodiscard]] bool youtube_flaky(const errors::Failure& failure);
// A multi-part Bilibili video asked for as a whole.
[[nodiscard]] bool bilibili_parts(std::string_view link);
// One part of a multi-part Bilibili video.
[[nodiscard]] std::optional<model::PlaylistRef> bilibili_set_of(std::string_view link);
[[nodiscard]] std::optional<std::uint32_t> pagelist_count(const json::Value& answer);
[[nodiscard]] std::optional<errors::Failure> dailymotion_said(std::string_view code, std::string_view title,
                                                              std::string_view raw, std::string_view link);
// Only a preview or trial came back ("need_login").
[[nodiscard]] std::optional<errors::Failure> preview(std::string_view link, const json::Value& item);
[[nodiscard]] errors::Failure preview_failure(std::string_view link, bool length_known, bool audio_only,
                                              std::string_view raw, double seconds);
[[nodiscard]] FileKind magic(std::string_view bytes);
[[nodiscard]] std::string kind_label(std::string_view label);
// The telling line of a failure's raw text, or its message.
[[nodiscard]] std::string short_reason(const errors::Failure& failure);
[[nodiscard]] std::string human_len(double seconds);
[[nodiscard]] std::string tab_name(std::string_view label);
[[nodiscard]] std::string default_entry_title(std::uint32_t n);

// ---- Media facts ----

[[nodiscard]] MediaInfo info_from_json(const json::Value& item) noexcept;

// ---- Download arguments and progress lines ----

inline constexpr std::string_view MARK = "KLIPSO|";

struct Aria2Downloader {
    std::filesystem::path program;
    std::uint32_t connections = 16;  // clamped to 1..16 where it reaches the tool
};

struct ArgFlags {
    bool avoid_watermark = false;
    bool portrait = false;
    bool image = false;
    bool allow_convert = true;
    // A live recording: yt-dlp also names its file before its finishing steps and the move.
    bool live = false;
};

[[nodiscard]] std::vector<std::string> download_args(const model::AddRequest& request,
                                                      const std::filesystem::path& save_dir,
                                                      const std::filesystem::path& temp,
                                                      const std::optional<std::filesystem::path>& ffmpeg,
                                                      const std::optional<Aria2Downloader>& aria2, ArgFlags flags);
[[nodiscard]] std::string format_selector(const model::AddRequest& request, bool avoid_watermark, bool portrait);
[[nodiscard]] std::string out_template(const std::optional<model::Section>& section,
                                       std::optional<double> duration);
// The job's scratch folder: save folder/.klipso-tmp/<12 hex digits of the link's hash>.
[[nodiscard]] std::filesystem::path temp_dir(const std::filesystem::path& save_dir, std::string_view link,
                                             std::optional<std::uint32_t> playlist_item);

struct Progress {
    std::string status;
    double downloaded = 0;
    std::optional<double> total;
    std::string format_id;
};
struct FileLine {
    std::string path;
};
// Where a recording lies in the scratch folder before yt-dlp finishes it and moves it out.
struct ScratchFileLine {
    std::string path;
};
struct NoteLine {
    std::string note;
};
struct TextLine {
    std::string text;
};
using Line = std::variant<Progress, FileLine, ScratchFileLine, NoteLine, TextLine>;
[[nodiscard]] Line parse_line(std::string_view line);

// ---- The download run ----

// Time limits of a run that tests shorten.
struct RunLimits {
    std::chrono::milliseconds grace{120000};  // a live recording's wait after SIGINT
    std::chrono::milliseconds reap{15000};    // the wait for the exit after a stop
};

// Downloads the job's media into `save_dir` with yt-dlp, once more without conversion when the
// MP4 conversion fails. `stop` drops the run (its process tree is killed); the context's
// `cancel` stops a live recording and keeps what was recorded. Throws.
[[nodiscard]] Output download(const Ctx& ctx, std::string_view link, const std::filesystem::path& save_dir,
                              const std::optional<std::filesystem::path>& info_json, bool avoid_watermark,
                              std::stop_token stop = {}, RunLimits limits = {});
[[nodiscard]] Output run_download(const Ctx& ctx, const std::optional<std::filesystem::path>& info_json,
                                  std::string_view link, const std::filesystem::path& save_dir,
                                  const std::filesystem::path& temp, ArgFlags flags, std::stop_token stop = {},
                                  RunLimits limits = {});

// ---- Preparing a probe's JSON for the download ----

// Removes the credentials' own cookies from the JSON's "cookies" texts and every Cookie header.
void strip_auth_cookies(json::Value& value, const login::Auth& auth);
void prepare_info(json::Value& value);

struct Shape {
    bool portrait = false;
    bool image = false;
    [[nodiscard]] static Shape of(const MediaInfo* info);
};
[[nodiscard]] std::string title_or(const MediaInfo& info, std::string_view fallback);
[[nodiscard]] std::vector<std::string> alt_clients();

// ---- Probe results ----

// One item with its yt-dlp JSON (kept whole for the download's info file).
struct Single {
    MediaInfo info;
    json::Value json;
    std::optional<model::PlaylistRef> playlist;
    std::vector<std::string> args;  // the extra yt-dlp arguments the probe ended up with
};
struct Entries {
    std::vector<model::Entry> entries;
    std::optional<std::string> title;
    std::optional<std::string> id;
};
// What a full probe learnt: one item, a list to pick from, an image post or a WeChat Channels video.
using Probed = std::variant<Single, Entries, gallery::Gallery, channels::Video>;

// The playlist's only (or requested) entry is a bare link to probe instead.
struct FollowLink {
    std::string url;
};
// A YouTube channel home: probe this tab instead.
struct ChannelTab {
    std::string url;
    std::string title;
    std::string_view label;  // "视频", "Shorts" or "直播"
};
using Interpreted = std::variant<Probed, FollowLink, ChannelTab>;

// Throws errors::FailureError for refusals (upcoming or running live streams, no media). A
// one-entry list stands for its entry unless `keep_list`.
[[nodiscard]] Interpreted interpret(json::Value doc, std::string_view link, std::optional<std::uint32_t> item,
                                    bool record_live, bool keep_list = false);
[[nodiscard]] Single single(json::Value item, std::string_view link, bool record_live);
// A live failure when the item, which yt-dlp did not call live, is a live stream; network errors
// count as not live. Only http(s) addresses are asked.
[[nodiscard]] std::optional<errors::Failure> live_guess(const http::Client& client, const json::Value& item,
                                                        std::stop_token stop = {});
[[nodiscard]] bool live_extractor(const json::Value& item);
void mark_live(json::Value& item);
[[nodiscard]] std::string strip_live_date(std::string_view title);

// ---- Probing ----

// The outside services the probe asks, by role; tests point them at the loopback server.
struct Endpoints {
    std::string youtube_oembed = "https://www.youtube.com";       // "/oembed"
    std::string dailymotion = "https://www.dailymotion.com";      // "/player/metadata/video/<id>"
    std::string bilibili_api = "https://api.bilibili.com";        // "/x/player/pagelist"
    std::string audius_api = "https://api.audius.co";             // "/v1/tracks/<id>"
    channels::Config channels;
};
[[nodiscard]] Endpoints endpoints();
void set_endpoints(Endpoints endpoints);

// The engine health check after a probe run: records the run's outcome and answers whether the
// engine was rolled back. `engine_health` is the one in use; tests swap in their own (an empty
// function puts it back).
using HealthCheck = std::function<bool(const tools::Toolbox&, updater::Outcome, std::stop_token)>;
void set_health_check(HealthCheck check);
// A run's outcome as the updater counts it: an outdated engine counts as "unknown".
[[nodiscard]] updater::Outcome run_outcome(const errors::Failure* failure);
// Only for the managed engine in use: counts the outcome with the updater and, when a health
// check is due, runs it (`updater::health_check`). Answers whether the engine was rolled back.
// Never fails.
bool engine_health(const tools::Toolbox& tools, updater::Outcome outcome, const updater::Options& options = {},
                   std::stop_token stop = {});

// One probe request.
struct ProbeReq {
    std::vector<std::string> extra_args;
    std::optional<std::uint32_t> playlist_item;
    std::string link;
    std::map<std::string, std::string> headers;
    std::function<void(const std::string&)> note = [](const std::string&) {};
    std::optional<login::Auth> auth;
    bool record_live = false;
    // A list is answered as a list even when it holds one entry (a subscription follows the
    // list, not its only item).
    bool keep_list = false;
};

// yt-dlp's "-J" document for a link, parsed; throws errors::FailureError.
[[nodiscard]] json::Value run_probe(const tools::Toolbox& tools, std::string_view link,
                                    std::optional<std::uint32_t> playlist_item,
                                    const std::map<std::string, std::string>& headers,
                                    const std::vector<std::string>& args, const std::optional<login::Auth>& auth,
                                    std::stop_token stop = {},
                                    std::chrono::milliseconds limit = std::chrono::seconds(120));

// Dailymotion's own explanation of a failure, when its API gives one.
[[nodiscard]] std::optional<errors::Failure> dailymotion_failure(const http::Client& client, std::string_view link,
                                                                 const errors::Failure& failure,
                                                                 std::stop_token stop = {});
enum class Public : std::uint8_t { Unknown, Yes, No };
[[nodiscard]] Public youtube_public(const http::Client& client, std::string_view link, std::stop_token stop = {});

// Vetting of a single item: paid films, previews, direct links that are no media, live streams,
// member-only previews, paid tracks; fills the item's playlist. Throws errors::FailureError.
[[nodiscard]] Single vet(const http::Client& client, std::string_view link, std::string_view working, Single item,
                         bool record_live, std::stop_token stop = {});
void name_bilibili_parts(const http::Client& client, std::string_view working, std::vector<model::Entry>& entries,
                         std::stop_token stop = {});
[[nodiscard]] std::optional<model::PlaylistRef> bilibili_set(const http::Client& client, std::string_view link,
                                                             std::stop_token stop = {});

// The full probe: the cache, then the dispatcher. Throws errors::FailureError.
[[nodiscard]] Probed probe_url(const tools::Toolbox& tools, const http::Client& client, const ProbeReq& req,
                               std::stop_token stop = {});
[[nodiscard]] Probed probe_url_uncached(const tools::Toolbox& tools, const http::Client& client, const ProbeReq& req,
                                        std::stop_token stop = {});
[[nodiscard]] std::optional<std::string> probe_cache_key(const tools::Toolbox& tools, const ProbeReq& req);
[[nodiscard]] std::optional<Probed> probe_cached(const std::string& key);
void probe_remember(const std::string& key, const Probed& probed);
// Forgets every cached probe (tests).
void probe_cache_clear();
// The pause before the one retry of a failed run (2 s; tests shorten it).
void set_retry_pause(std::chrono::milliseconds pause);

}  // namespace engine::ytdlp
