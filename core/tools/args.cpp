#include "core/tools/args.hpp"

#include <algorithm>
#include <array>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"

namespace args {

namespace {

constexpr std::size_t SHOWN = 80;

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// ffmpeg's options that take no value. Every other option takes exactly one, so the reading
// below knows which word is a value and which would be a file name.
constexpr auto FFMPEG_FLAGS = std::to_array<std::string_view>({
    "y",           "n",           "an",          "vn",           "sn",          "dn",
    "shortest",    "copyts",      "start_at_zero", "stats",      "nostats",     "nostdin",
    "stdin",       "hide_banner", "re",          "accurate_seek", "autorotate", "autoscale",
    "xerror",      "ignore_unknown", "copy_unknown", "benchmark", "benchmark_all", "dump",
    "hex",         "debug_ts",    "bitexact",    "fix_sub_duration", "copyinkf", "qphist",
    "psnr",        "find_stream_info",
});

// Options that read another input, load settings from a file or write a file of their own.
constexpr auto FFMPEG_REFUSED = std::to_array<std::string_view>({
    "i",          "filter_script", "filter_complex_script", "attach",    "dump_attachment",
    "passlogfile", "progress",     "vstats",                "vstats_file", "sdp_file",
    "report",     "fpre",          "vpre",                  "apre",      "spre",
    "stats_enc_pre", "stats_enc_post", "stats_mux_pre",     "protocol_whitelist",
});

// Muxers that write files besides the one named (segments, playlists, copies).
constexpr auto FFMPEG_MANY_FILES = std::to_array<std::string_view>({
    "tee", "segment", "ssegment", "stream_segment", "hls", "dash", "image2", "fifo", "fifo_test",
    "smoothstreaming", "webm_chunk",
});

// A filter graph that opens a file of its own ("movie=", "amovie=").
bool opens_movie(std::string_view graph) {
    for (std::string_view name : {std::string_view("movie"), std::string_view("amovie")}) {
        for (auto at = graph.find(name); at != std::string_view::npos; at = graph.find(name, at + 1)) {
            bool starts = at == 0 || !(letter(graph[at - 1]) || digit(graph[at - 1]) || graph[at - 1] == '_');
            auto rest = text::trim_start(graph.substr(at + name.size()));
            if (starts && (rest.starts_with('=') || rest.empty() || rest.starts_with(',') || rest.starts_with(';')))
                return true;
        }
    }
    return false;
}

// yt-dlp's and aria2c's long options refused whatever their value: commands, configuration,
// cookies and other inputs read from files, aliases that expand to other options, files written
// where they like, servers, detaching, and updating the program itself.
constexpr auto ENGINE_REFUSED = std::to_array<std::string_view>({
    "--alias", "--batch-file", "--cache-dir", "--client-certificate", "--client-certificate-key",
    "--config-location", "--config-locations", "--cookies", "--cookies-from-browser", "--download-archive",
    "--downloader", "--downloader-args", "--enable-file-urls", "--exec", "--exec-before-download",
    "--external-downloader", "--external-downloader-args", "--ffmpeg-location", "--js-runtimes",
    "--load-info-json", "--netrc-cmd", "--netrc-location", "--plugin-dirs", "--postprocessor-args", "--ppa",
    "--print-to-file", "--remote-components", "--update", "--update-to", "--use-postprocessor",
    // aria2c
    "--ca-certificate", "--certificate", "--conf-path", "--daemon", "--dht-file-path", "--dht-file-path6",
    "--dir", "--enable-rpc", "--index-out", "--input-file", "--load-cookies", "--log", "--metalink-file",
    "--netrc-path", "--private-key", "--save-cookies", "--save-session", "--server-stat-if",
    "--server-stat-of", "--torrent-file",
});
// Whole families: yt-dlp's --exec-*, aria2c's event hooks and RPC server.
constexpr auto ENGINE_REFUSED_FAMILY = std::to_array<std::string_view>({"--exec", "--on-", "--rpc-", "--cookies"});
// Exact names that a refused one begins with; a tool takes an exact name as itself.
constexpr auto ENGINE_EXACT = std::to_array<std::string_view>({"--netrc", "--print"});
// Output names and folders, checked by value.
constexpr auto ENGINE_OUTPUT = std::to_array<std::string_view>({"--output", "--paths", "--out"});
// Short options: refused ones (a batch or input file, a folder, a log, torrent or metalink
// inputs, detaching, updating, torrent output paths), output ones, and flags that take no value
// and so may sit in front of another in one word ("-xo/x" is "-x -o /x").
constexpr std::string_view SHORT_REFUSED = "adilDMOTU";
constexpr std::string_view SHORT_OUTPUT = "oP";
constexpr std::string_view SHORT_FLAGS = "46cFhjJkqsvVwxZ";

// Whether a word could be read as the long option: it is the option or an abbreviation of it.
bool may_mean(std::string_view word, std::string_view option) { return word.size() > 2 && option.starts_with(word); }

// yt-dlp expands $NAME and ${NAME} in output names and folders.
bool names_variable(std::string_view value) {
    for (auto at = value.find('$'); at != std::string_view::npos; at = value.find('$', at + 1)) {
        if (at + 1 < value.size() && (letter(value[at + 1]) || digit(value[at + 1]) || value[at + 1] == '_' || value[at + 1] == '{'))
            return true;
    }
    return false;
}

// An output value, whole or after a type prefix ("thumbnail:x", "home:x"), stays in the folder.
bool output_escapes(std::string_view value) {
    if (leaves_folder(value) || names_variable(value)) return true;
    auto colon = value.find(':');
    return colon != std::string_view::npos && leaves_folder(value.substr(colon + 1));
}

}  // namespace

void refuse(std::string_view arg) {
    auto shown = text::lossy_utf8(arg.substr(0, SHOWN));
    throw errors::Coded(std::string(REFUSED), i18n::fill("不允许的工具参数：{arg}", {{"arg", shown}}));
}

bool has_protocol(std::string_view text) noexcept {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon < 2 || !letter(text[0])) return false;
    for (char c : text.substr(0, colon))
        if (!(letter(c) || digit(c) || c == '+' || c == '-' || c == '.')) return false;
    return true;
}

bool leaves_folder(std::string_view path) noexcept {
    if (path.starts_with('/') || path.starts_with('~')) return true;
    std::size_t start = 0;
    for (;;) {
        auto end = path.find('/', start);
        if (path.substr(start, end == std::string_view::npos ? end : end - start) == "..") return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

void check_ffmpeg(const std::vector<std::string>& extra) {
    for (std::size_t i = 0; i < extra.size(); ++i) {
        std::string_view arg = extra[i];
        // A word that is no option is a file name to ffmpeg: one more output.
        if (arg.size() < 2 || arg[0] != '-') refuse(arg);
        auto name = arg.substr(1);
        if (name.starts_with('/')) refuse(arg);  // "-/opt file": the value is read from a file
        auto bare = name.substr(0, name.find(':'));  // "-c:v" is the option "c" for video streams
        if (listed(FFMPEG_REFUSED, bare)) refuse(arg);
        bool flag = listed(FFMPEG_FLAGS, bare) || (bare.starts_with("no") && listed(FFMPEG_FLAGS, bare.substr(2)));
        if (flag) continue;
        if (i + 1 >= extra.size()) refuse(arg);  // its value would be the output file's name
        std::string_view value = extra[++i];
        if (has_protocol(value) || leaves_folder(value) || opens_movie(value)) refuse(value);
        if (bare == "f" && listed(FFMPEG_MANY_FILES, value)) refuse(value);
    }
}

std::optional<std::string> engine_refusal(const std::vector<std::string>& args) {
    auto shown = [](std::string_view word) { return text::lossy_utf8(word.substr(0, SHOWN)); };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        auto value_at = [&](std::string_view glued) -> std::string_view {
            if (!glued.empty()) return glued;
            return i + 1 < args.size() ? std::string_view(args[i + 1]) : std::string_view();
        };
        if (arg.starts_with("--")) {
            auto eq = arg.find('=');
            auto name = arg.substr(0, eq);
            if (name.size() == 2) continue;  // "--" ends the options
            if (listed(ENGINE_EXACT, name)) continue;
            bool refused = std::ranges::any_of(ENGINE_REFUSED, [&](std::string_view o) { return may_mean(name, o); }) ||
                           std::ranges::any_of(ENGINE_REFUSED_FAMILY, [&](std::string_view f) {
                               return name.starts_with(f) || may_mean(name, f);
                           });
            if (refused) return shown(name);
            if (std::ranges::any_of(ENGINE_OUTPUT, [&](std::string_view o) { return may_mean(name, o); }) &&
                output_escapes(value_at(eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1))))
                return shown(arg);
            continue;
        }
        if (arg.size() < 2 || arg[0] != '-') continue;
        for (std::size_t at = 1; at < arg.size(); ++at) {
            char c = arg[at];
            if (SHORT_REFUSED.find(c) != std::string_view::npos) return shown(arg);
            if (SHORT_OUTPUT.find(c) != std::string_view::npos) {
                if (output_escapes(value_at(arg.substr(at + 1)))) return shown(arg);
                break;
            }
            if (SHORT_FLAGS.find(c) == std::string_view::npos) break;  // the rest is its value
        }
    }
    return std::nullopt;
}

}  // namespace args
