#include <charconv>
#include <chrono>
#include <cmath>
#include <fmt/format.h>

#include "cli/backends.hpp"
#include "cli/cli.hpp"
#include "core/ai/agent.hpp"
#include "core/api/sample.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/model/config.hpp"
#include "core/sites/detect.hpp"

namespace klipso {

namespace {

constexpr std::string_view USAGE = i18n::key(
    "用法：klipso download <链接> [--audio] [--format MP4] [--resolution 1080p] [--preset 名字] [--out 目录] [--items 1,3|all] [--section 1:23-4:56 [--precise]] [--json]\n      klipso download <链接> --record-live [--max-minutes N] [--out 目录] [--json]\n      klipso download <链接> --sample <MB> [--out 目录] [--header '名字: 值'] [--json]\n\n--section：只下一段（「开始-结束」，结束不写就下到最后），默认按关键帧快速截，加 --precise 精确到帧（慢）。\n--record-live：正在直播时从现在开始录。--max-minutes N：最多录 N 分钟（可以写小数），录满自动停止并保存；\n不写就一直录，按一次 Ctrl-C 停止并保存（录到的部分整理成能播放的文件，放进素材库），再按一次直接退出");

// A decimal number that is finite and above zero; none otherwise.
std::optional<double> positive(std::string_view text) {
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value) || !(value > 0))
        return std::nullopt;
    return value;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// 30, 1.5: no decimals for whole minutes, the shortest form otherwise.
std::string minutes_text(double minutes) {
    if (minutes == std::floor(minutes) && minutes < 1e15) return fmt::format("{}", static_cast<std::int64_t>(minutes));
    return fmt::format("{}", minutes);
}

// The ids of the desktop application's jobs before this command starts, so that a Ctrl-C
// never stops a recording that was there already.
std::vector<std::uint64_t> known_ids(const config::Paths& where) {
    std::vector<std::uint64_t> ids;
    auto desktop = api::Client::connect(where.control());
    if (!desktop) return ids;
    try {
        auto jobs = desktop->jobs();
        if (!jobs.is_array()) return ids;
        for (const auto& job : jobs)
            if (const auto* id = json::at(job, {"id"}); id && id->is_number_unsigned())
                ids.push_back(id->get<std::uint64_t>());
    } catch (...) {
    }
    return ids;
}

std::string recording_summary(const json::Value& result) {
    auto path = json::string_at(result, {"path"});
    const std::string ended = i18n::text("直播结束了，或者在 Klipso 里点了「停止并保存」");
    std::string how;
    const auto* full = json::at(result, {"recording", "full"});
    auto note = json::string_at(result, {"recording", "note"});
    if (CTRL_C_SAVED.load()) how = i18n::text("按了 Ctrl-C 停止");
    else if (full && full->is_boolean()) how = full->get<bool>() ? note.value_or("") : ended;
    else if (note && note->size() >= 6 && note->starts_with("录满")) how = *note;
    else how = ended;
    const auto* seconds = json::at(result, {"recording", "seconds"});
    if (seconds && seconds->is_number())
        return i18n::fill("录到的部分已经整理好，放进了素材库：{path}（{how}，文件 {len}）",
                          {{"path", *path}, {"how", how}, {"len", util::clock(seconds->get<double>())}});
    return i18n::fill("录到的部分已经整理好，放进了素材库：{path}（{how}）", {{"path", *path}, {"how", how}});
}

// The start of the media, always in this process: a sample must not wait on the desktop
// application's queue.
int sample_road(Args args, const std::string& link, double megabytes, sample::Headers request_headers) {
    bool json_out = has(args, "--json");
    auto where = paths();
    where.ensure();
    auto [settings, box, client] = local_tools(where);
    auto out = arg_val(args, "--out");
    sample::Opts opts{link, out ? std::filesystem::path(*out) : where.root / "samples", megabytes,
                      std::move(request_headers)};
    auto start = std::chrono::steady_clock::now();
    auto result = sample::run(opts, box, *client);
    auto ms = ms_since(start);
    if (!result) {
        if (json_out) print_json(fail_json(link, ms, result.error()));
        else print_fail(result.error());
        return 1;
    }
    if (json_out) {
        print_json(with_head(true, link, ms, sample::to_json(*result)));
        return 0;
    }
    for (const auto& note : result->notes) err_line("· " + note);
    out_line(result->path.string());
    const auto& media = result->media;
    std::string size = media.width && media.height ? fmt::format("{}×{} ", *media.width, *media.height) : "";
    std::string codecs;
    for (const auto* codec : {&media.video_codec, &media.audio_codec})
        if (*codec) codecs += (codecs.empty() ? "" : "/") + **codec;
    out_line(i18n::fill("{bytes} 字节（{method}），ffprobe：{kind} {format} {dur} {size}{codecs}，用了 {sec} 秒",
                        {{"bytes", result->bytes},
                         {"method", result->method},
                         {"kind", media.kind},
                         {"format", media.format},
                         {"dur", secs(media.duration)},
                         {"size", size},
                         {"codecs", codecs},
                         {"sec", i18n::decimal(1, static_cast<double>(ms) / 1000.0)}}));
    return 0;
}

}  // namespace

// The argument object of the "download" tool, checked; throws Usage.
json::Value download_args(Args args, const std::string& link) {
    bool record = has(args, "--record-live");
    json::Value out = json::Value::object();
    out["url"] = link;
    out["audio_only"] = has(args, "--audio");
    out["record_live"] = record;
    static constexpr std::pair<std::string_view, const char*> TEXT_OPTIONS[] = {
        {"--format", "format"}, {"--resolution", "resolution"}, {"--preset", "preset"},
        {"--out", "output_dir"}, {"--items", "items"}};
    for (auto [option, key] : TEXT_OPTIONS)
        if (auto value = arg_val(args, option)) out[key] = *value;
    // The folder typed after --out is refused in the user's words before anything is fetched.
    if (auto folder = arg_val(args, "--out"))
        if (auto why = config::save_folder_refusal(*folder)) throw Usage(*why);
    bool precise = has(args, "--precise");
    if (has(args, "--section")) {
        auto value = arg_val(args, "--section");
        if (!value) throw Usage(i18n::text("--section 后面写要下的一段，比如 --section 1:23-4:56"));
        auto section = model::Section::parse(*value, precise);
        if (!section)
            throw Usage(i18n::text(
                "--section 后面写「开始-结束」，比如 --section 1:23-4:56 或 --section 90-120；结束不写就下到最后"));
        if (auto checked = section->check(); !checked) throw Usage(checked.error());
        out["start"] = json::number(section->start);
        out["end"] = section->end ? json::number(*section->end) : json::Value(nullptr);
        out["precise"] = precise;
    } else if (precise) {
        throw Usage(i18n::text("--precise 要和 --section 一起用（只下一段时精确剪切）"));
    }
    if (has(args, "--max-minutes")) {
        if (!record) throw Usage(i18n::text("--max-minutes 要和 --record-live 一起用（录直播时最多录几分钟）"));
        auto value = arg_val(args, "--max-minutes");
        if (!value) throw Usage(i18n::text("--max-minutes 后面写分钟数，比如 --max-minutes 30"));
        auto minutes = positive(text::trim(*value));
        if (!minutes) throw Usage(i18n::text("--max-minutes 后面写大于 0 的分钟数，比如 --max-minutes 30（可以写小数）"));
        out["max_minutes"] = json::number(*minutes);
    }
    return out;
}

int download(Args args) {
    auto link = url_arg(args, USAGE);
    if (has(args, "--sample")) {
        auto value = arg_val(args, "--sample");
        auto megabytes = value ? positive(*value) : std::nullopt;
        if (!megabytes) throw Usage(i18n::text("--sample 后面写要下多少 MB，比如 --sample 5"));
        auto request_headers = headers(args);
        return sample_road(args, link, *megabytes, std::move(request_headers));
    }

    bool json_out = has(args, "--json");
    bool record = has(args, "--record-live");
    auto tool_args = download_args(args, link);
    auto where = paths();
    auto slot = std::make_shared<CoreSlot>();
    Auto backend(where, slot);
    {
        auto held = std::make_shared<Saver>();
        held->recording = record;
        held->paths = where;
        if (record) held->known_ids = known_ids(where);
        held->link = detect::canonical(link);
        held->typed = link;
        held->local_core = slot;
        set_saver(std::move(held));
    }
    if (!json_out) {
        if (!record) err_line(i18n::text("正在下载…"));
        else if (const auto* limit = json::at(tool_args, {"max_minutes"}))
            err_line(i18n::fill("正在录直播，最多录 {n} 分钟，录满自动停止并保存（按 Ctrl-C 提前停止并保存）…",
                                {{"n", minutes_text(limit->get<double>())}}));
        else err_line(i18n::text("正在录直播，按 Ctrl-C 停止并保存…"));
    }

    auto start = std::chrono::steady_clock::now();
    json::Value result;
    std::exception_ptr error;
    try {
        result = backend.call(CALLER, "download", tool_args);
    } catch (...) {
        error = std::current_exception();
    }
    auto ms = ms_since(start);

    if (record && !json_out && !error && json::string_at(result, {"path"})) err_line(recording_summary(result));

    if (error) {
        if (json_out) print_json(with_head(false, link, ms, agent::error_json(error)));
        else if (auto failure = errors::failure_in(error)) print_fail(*failure);
        else err_line(i18n::fill("下载失败：{err}", {{"err", chain_text(error)}}));
        return 1;
    }
    if (json::string_at(result, {"status"}) == "choose") {
        if (json_out) {
            print_json(with_head(false, link, ms, result));
            return 3;
        }
        out_line(json::string_at(result, {"message"}).value_or(""));
        if (const auto* entries = json::at(result, {"entries"}); entries && entries->is_array())
            for (const auto& entry : *entries) {
                const auto* n = json::at(entry, {"n"});
                const auto* dur = json::at(entry, {"dur"});
                out_line(fmt::format("  {:>3}. {}  {}", n ? json::dump(*n) : std::string("null"),
                                     json::string_at(entry, {"title"}).value_or(""),
                                     secs(dur && dur->is_number() ? std::optional(dur->get<double>()) : std::nullopt)));
            }
        out_line(i18n::fill("再运行一次并加上 --items，比如：klipso download {url} --items 1,2（或 --items all）",
                            {{"url", link}}));
        return 3;
    }
    std::uint64_t failed = 0;
    if (const auto* count = json::at(result, {"failed"}); count && count->is_number_unsigned())
        failed = count->get<std::uint64_t>();
    if (json_out) print_json(with_head(failed == 0, link, ms, result));
    else out_line(json::pretty(result));
    return failed > 0 ? 1 : 0;
}

}  // namespace klipso
