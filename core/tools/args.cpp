#include "core/tools/args.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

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
    "stats_enc_pre", "stats_enc_post", "stats_mux_pre",     "protocol_whitelist", "pass",
});

// Options whose value is an encoder's own parameter list ("key=value:key=value"), and the keys
// there that read or write a file (statistics, dumps, quantiser and matrix files, analysis).
constexpr auto ENCODER_PARAMS = std::to_array<std::string_view>({
    "x264-params", "x264opts", "x265-params", "svtav1-params", "aom-params", "rav1e-params", "kvazaar-params",
});
constexpr auto ENCODER_FILE_KEYS = std::to_array<std::string_view>({
    "stats", "pass", "dump-yuv", "qpfile", "cqmfile", "csv", "analysis-save", "analysis-load", "scaling-list",
    "recon", "dolby-vision-rpu", "dhdr10-info", "zones", "fgs-table", "first-pass", "second-pass",
});

// Whether an encoder parameter list names a file: a listed key, or any key with "file" in it.
bool names_encoder_file(std::string_view params) {
    while (!params.empty()) {
        auto end = params.find_first_of(":,");
        auto pair = params.substr(0, end);
        auto key = text::ascii_lower(text::trim(pair.substr(0, pair.find('='))));
        if (listed(ENCODER_FILE_KEYS, key) || key.find("file") != std::string::npos) return true;
        if (end == std::string_view::npos) break;
        params.remove_prefix(end + 1);
    }
    return false;
}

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

// Options whose value is a filter graph.
constexpr auto FFMPEG_GRAPHS = std::to_array<std::string_view>({"vf", "af", "filter", "lavfi", "filter_complex"});

// Filters that load code, open their own inputs or listen on the network whatever their options
// say, and those that pass commands on to other filters (a command may set any filter's file).
constexpr auto FILTERS_REFUSED = std::to_array<std::string_view>({
    "movie", "amovie", "ladspa", "lv2", "frei0r", "frei0r_src", "zmq", "azmq", "sendcmd", "asendcmd",
});

// Filter options that ffmpeg opens as a file, read or written, by every name they answer to,
// and the places they take when given without a name (an option's place in the filter's own
// list, aliases not counted), one bit per place. ANY: the places are not known, so no unnamed
// value is let through.
constexpr std::uint64_t ANY = ~std::uint64_t{0};
template <class... Places>
constexpr std::uint64_t at(Places... places) {
    return ((std::uint64_t{1} << places) | ...);
}
struct FileOptions {
    std::string_view filters;  // space-separated
    std::string_view names;    // space-separated
    std::uint64_t places;
};
constexpr FileOptions FILE_OPTIONS[] = {
    {"metadata ametadata", "file", at(5)},
    {"drawtext", "fontfile textfile", at(0, 2)},
    {"subtitles ass", "filename f fontsdir", at(0, 2)},
    {"arnndn", "model m", at(0)},
    {"asr", "hmm dict lm lmctl logfn", at(1, 2, 3, 4, 6)},
    {"cover_rect", "cover", at(0)},
    {"find_rect", "object", at(0)},
    {"curves", "psfile plot", at(6, 7)},
    {"selectivecolor", "psfile", at(10)},
    {"derain sr", "model", at(2)},
    {"dnn_processing dnn_detect dnn_classify", "model labels", at(1, 8)},
    {"deshake", "filename", at(10)},
    {"fieldhint", "hint", at(0)},
    {"firequalizer", "dumpfile", at(9)},
    {"flite", "textfile", at(3)},
    {"life cellauto", "filename f", at(0)},
    {"lut1d lut3d", "file", at(0)},
    {"nnedi", "weights", at(0)},
    {"openclsrc program_opencl", "source", at(0)},
    {"xfade_opencl", "source", at(1)},
    {"paletteuse", "debug_kdtree", at(6)},
    {"psnr ssim vmafmotion", "stats_file f", at(0)},
    {"removelogo", "filename f", at(0)},
    {"signature", "filename", at(2)},
    {"sofalizer", "sofa", at(0)},
    {"showcqt", "fontfile axisfile", at(19, 22)},
    {"vidstabdetect", "result", at(0)},
    {"vidstabtransform", "input", at(0)},
    {"libplacebo", "custom_shader_path", at(51)},
    {"libvmaf", "model_path log_path model", ANY},
    {"ocr", "datapath", ANY},
    {"lensfun", "db_path", ANY},
};

bool word_in(std::string_view words, std::string_view word) {
    while (!words.empty()) {
        auto end = words.find(' ');
        if (words.substr(0, end) == word) return true;
        if (end == std::string_view::npos) break;
        words.remove_prefix(end + 1);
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
    "--server-stat-of", "--torrent-file", "--out", "--write-pages", "--rm-cache-dir",
    // aria2c as a BitTorrent or metalink client: peers, trackers, listening ports, DHT, seeding
    "--enable-dht", "--enable-dht6", "--enable-peer-exchange", "--follow-torrent", "--follow-metalink",
    "--listen-port", "--select-file", "--show-files", "--force-sequential", "--max-upload-limit",
    "--max-overall-upload-limit",
});
// Whole families: yt-dlp's --exec-*, aria2c's event hooks, RPC server and BitTorrent settings.
constexpr auto ENGINE_REFUSED_FAMILY = std::to_array<std::string_view>(
    {"--exec", "--on-", "--rpc-", "--cookies", "--bt-", "--dht-", "--seed-", "--metalink-", "--peer-"});
// Long options that take their value as the next word in the tool that knows them (yt-dlp, or
// aria2c where the value is required). Any other word that is no option is read by both tools
// as one more link or file to fetch (aria2c opens an existing file as a torrent or metalink),
// so it is refused. A value may always be joined instead ("--opt=value").
constexpr std::string_view ENGINE_VALUED =
    "--use-extractors --default-search --wait-for-video --compat-options --proxy --socket-timeout "
    "--source-address --geo-verification-proxy --geo-bypass-country --geo-bypass-ip-block --playlist-items "
    "--min-filesize --max-filesize --date --datebefore --dateafter --match-filters --break-match-filters "
    "--age-limit --max-downloads --skip-playlist-after-errors --concurrent-fragments --limit-rate "
    "--throttled-rate --retries --file-access-retries --fragment-retries --retry-sleep --buffer-size "
    "--http-chunk-size --download-sections --paths --output --output-na-placeholder --trim-filenames --print "
    "--progress-template --encoding --add-headers --sleep-requests --sleep-interval --max-sleep-interval "
    "--sleep-subtitles --format --format-sort --merge-output-format --sub-format --sub-langs --username "
    "--password --twofactor --video-password --ap-mso --ap-username --ap-password --client-certificate-password "
    "--audio-format --audio-quality --remux-video --recode-video --parse-metadata --replace-in-metadata "
    "--concat-playlist --fixup --convert-subs --convert-thumbnails --remove-chapters --sponsorblock-mark "
    "--sponsorblock-remove --sponsorblock-chapter-title --sponsorblock-api --extractor-retries --extractor-args "
    "--xff --impersonate --preset-alias "
    // aria2c
    "--timeout --connect-timeout --max-tries --auto-save-interval --split --referer --lowest-speed-limit "
    "--piece-length --max-overall-download-limit --max-download-limit --file-allocation "
    "--no-file-allocation-limit --max-concurrent-downloads --stop --summary-interval --log-level "
    "--console-log-level --uri-selector --server-stat-timeout --max-file-not-found --event-poll --interface "
    "--multiple-interface --max-resume-failure-tries --max-connection-per-server --min-split-size "
    "--max-download-result --retry-wait --async-dns-server --stream-piece-selector --download-result --checksum "
    "--stop-with-process --disk-cache --gid --save-session-interval --dscp --rlimit-nofile --min-tls-version "
    "--socket-recv-buffer-size --max-mmap-limit --ftp-user --ftp-passwd --ftp-type --ssh-host-key-md "
    "--http-user --http-passwd --user-agent --header --http-proxy --https-proxy --ftp-proxy --all-proxy "
    "--no-proxy --proxy-method --http-proxy-user --http-proxy-passwd --https-proxy-user --https-proxy-passwd "
    "--ftp-proxy-user --ftp-proxy-passwd --all-proxy-user --all-proxy-passwd";
// Switches of one tool that a valued option of the other may stand for (aria2c's "--split N",
// yt-dlp's "--split-chapters"): the word after them is judged as a link too.
constexpr std::string_view ENGINE_SWITCHES_TOO = "--split-chapters";
// yt-dlp's "--replace-in-metadata FIELDS REGEX REPLACE" takes three words.
constexpr std::string_view ENGINE_THREE_VALUES = "--replace-in-metadata";
// Short options taking the next word as their value in the tool that knows them; in the
// second group the other tool reads the letter as a switch, and the word as a link.
constexpr std::string_view SHORT_VALUED = "foINruUmO2";
constexpr std::string_view SHORT_VALUED_IN_ONE = "xskjtPSpR";
// Exact names that a refused one begins with; a tool takes an exact name as itself.
constexpr auto ENGINE_EXACT = std::to_array<std::string_view>({"--netrc", "--print"});
// Output names and folders, checked by value.
constexpr auto ENGINE_OUTPUT = std::to_array<std::string_view>({"--output", "--paths", "--out"});
// Short options: refused ones (a batch or input file, a folder, a log, torrent or metalink
// inputs, detaching, updating, torrent output paths), output ones, and flags that take no value
// and so may sit in front of another in one word ("-xo/x" is "-x -o /x").
constexpr std::string_view SHORT_REFUSED = "adilDMOTUZ";
constexpr std::string_view SHORT_OUTPUT = "oP";
constexpr std::string_view SHORT_FLAGS = "46cFhjJkqsvVwx";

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

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One token the way ffmpeg reads filter graphs and their option lists: leading spaces skipped,
// a backslash takes the next character as it is, '...' quotes, and unquoted trailing spaces
// dropped. Stops before the first unquoted character of `stops`.
std::string token(std::string_view& in, std::string_view stops) {
    while (!in.empty() && space(in.front())) in.remove_prefix(1);
    std::string out;
    std::size_t kept = 0;  // length that trailing spaces may not cut into
    while (!in.empty() && stops.find(in.front()) == std::string_view::npos) {
        char c = in.front();
        in.remove_prefix(1);
        if (c == '\\') {
            if (in.empty()) break;
            out += in.front();
            in.remove_prefix(1);
            kept = out.size();
        } else if (c == '\'') {
            while (!in.empty() && in.front() != '\'') {
                out += in.front();
                in.remove_prefix(1);
            }
            if (!in.empty()) in.remove_prefix(1);
            kept = out.size();
        } else {
            out += c;
        }
    }
    while (out.size() > kept && space(out.back())) out.pop_back();
    return out;
}

bool key_char(char c) { return letter(c) || digit(c) || c == '-' || c == '_' || c == '/' || c == '.'; }

// The options of one filter: named ("key=value") or by place, separated by ':'. Places count
// only until the first named option, as ffmpeg reads them.
void check_filter(std::string_view name, std::string_view options, std::string_view arg) {
    name = name.substr(0, name.find('@'));  // "drawtext@label" is a drawtext
    if (listed(FILTERS_REFUSED, name)) refuse(arg);
    const FileOptions* files = nullptr;
    for (const auto& entry : FILE_OPTIONS)
        if (word_in(entry.filters, name)) files = &entry;
    int place = 0;
    bool named_seen = false;
    while (!options.empty()) {
        auto rest = text::trim_start(options);
        std::size_t k = 0;
        while (k < rest.size() && key_char(rest[k])) ++k;
        auto after = text::trim_start(rest.substr(k));
        std::string_view key;
        if (k > 0 && after.starts_with('=')) {
            key = rest.substr(0, k);
            options = after.substr(1);
        }
        auto value = token(options, ":");
        if (!options.empty()) options.remove_prefix(1);
        // Newer ffmpeg reads an option's value from the file named when its name starts with '/'.
        if (key.starts_with('/')) refuse(arg);
        if (!key.empty()) {
            named_seen = true;
            if (files && word_in(files->names, key) && !value.empty()) refuse(arg);
            continue;
        }
        if (files && !named_seen && !value.empty() && (place >= 64 || (files->places >> place) & 1)) refuse(arg);
        ++place;
    }
}

// Walks a filter graph as ffmpeg does: "[labels]name=options[labels]" chained by ',' and ';',
// quoting and escaping applied once for the graph and once more for each filter's options.
void check_graph(std::string_view graph) {
    std::string_view in = graph;
    auto skip_labels = [&in] {
        for (;;) {
            while (!in.empty() && space(in.front())) in.remove_prefix(1);
            if (!in.starts_with('[')) return;
            auto close = in.find(']');
            in.remove_prefix(close == std::string_view::npos ? in.size() : close + 1);
        }
    };
    while (!in.empty()) {
        auto before = in.size();
        skip_labels();
        if (in.empty()) break;
        auto name = token(in, "=,;[");
        std::string options;
        if (in.starts_with('=')) {
            in.remove_prefix(1);
            options = token(in, "[],;");
        }
        if (!name.empty()) check_filter(name, options, graph);
        skip_labels();
        if (in.starts_with(',') || in.starts_with(';') || in.starts_with(']')) in.remove_prefix(1);
        if (in.size() == before) in.remove_prefix(1);  // something ffmpeg refuses anyway
    }
}

// Whether a long option word could stand for one of the space-separated options.
bool takes_value(std::string_view name, std::string_view options) {
    while (!options.empty()) {
        auto end = options.find(' ');
        if (may_mean(name, options.substr(0, end))) return true;
        if (end == std::string_view::npos) break;
        options.remove_prefix(end + 1);
    }
    return false;
}

bool ends_with_lower(std::string_view word, std::string_view tail) {
    return word.size() >= tail.size() && text::ascii_lower(word.substr(word.size() - tail.size())) == tail;
}

// Whether a word, read as a link or file by the tool that takes it as no value, fetches something:
// a link of any scheme, a magnet, a torrent or metalink file, a path from the root or home.
bool may_be_input(std::string_view word) {
    auto lower = text::ascii_lower(word);
    auto slash = lower.find('/');
    bool host_path = slash != std::string::npos && lower.substr(0, slash).find('.') != std::string::npos;
    return host_path || lower.find("://") != std::string::npos || lower.starts_with("magnet:") || ends_with_lower(word, ".torrent") ||
           ends_with_lower(word, ".metalink") || ends_with_lower(word, ".meta4") || leaves_folder(word);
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
        if (listed(FFMPEG_GRAPHS, bare)) check_graph(value);
        if (listed(ENCODER_PARAMS, bare) && names_encoder_file(value)) refuse(value);
        if (bare == "f" && listed(FFMPEG_MANY_FILES, value)) refuse(value);
    }
}

std::optional<std::string> engine_refusal(const std::vector<std::string>& args) {
    auto shown = [](std::string_view word) { return text::lossy_utf8(word.substr(0, SHOWN)); };
    std::size_t values = 0;     // words still owed to the option before as its values
    bool one_tool_only = false;  // that option is a switch in the other tool
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (values > 0 && one_tool_only && arg.size() > 1 && arg[0] == '-') {
            values = 0;  // the tool that reads a switch goes on with this option; the other fails
        } else if (values > 0) {
            --values;
            if (one_tool_only && may_be_input(arg)) return shown(arg);
            continue;
        }
        one_tool_only = false;
        auto value_at = [&](std::string_view glued) -> std::string_view {
            if (!glued.empty()) return glued;
            return i + 1 < args.size() ? std::string_view(args[i + 1]) : std::string_view();
        };
        if (arg.starts_with("--")) {
            auto eq = arg.find('=');
            auto name = arg.substr(0, eq);
            if (name.size() == 2) return shown(arg);  // "--" would make every word after it a link
            if (eq == std::string_view::npos && takes_value(name, ENGINE_VALUED)) {
                values = takes_value(name, ENGINE_THREE_VALUES) ? 3 : 1;
                one_tool_only = takes_value(name, ENGINE_SWITCHES_TOO);
            }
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
        // A word that is no option is one more link or file for the tool to fetch.
        if (arg.size() < 2 || arg[0] != '-') return shown(arg);
        for (std::size_t at = 1; at < arg.size(); ++at) {
            char c = arg[at];
            const bool last = at + 1 == arg.size();
            if (SHORT_REFUSED.find(c) != std::string_view::npos) return shown(arg);
            if (SHORT_OUTPUT.find(c) != std::string_view::npos) {
                if (output_escapes(value_at(arg.substr(at + 1)))) return shown(arg);
            }
            if (last && SHORT_VALUED_IN_ONE.find(c) != std::string_view::npos) {
                values = 1;
                one_tool_only = true;
            } else if (last && (SHORT_VALUED.find(c) != std::string_view::npos || SHORT_OUTPUT.find(c) != std::string_view::npos)) {
                values = 1;
            }
            if (SHORT_FLAGS.find(c) == std::string_view::npos) break;  // the rest is its value
        }
    }
    return std::nullopt;
}

}  // namespace args
