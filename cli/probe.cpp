/*
 * Looks up one link and prints what it finds, as one JSON object or as readable lines. Arguments,
 * folders and local tools are dealt with before the clock starts, so the reported time covers the
 * lookup alone. A failed lookup becomes an errors::Failure and status 1, while an exception from
 * the preparation goes up to the entry. A link with several videos gets a numbered list, a single
 * one its details and qualities.
 */
#include <chrono>
#include <fmt/format.h>

#include "cli/cli.hpp"
#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/engine/quick.hpp"
#include "core/net/http.hpp"
#include "core/tools/failures.hpp"

namespace klipso {

namespace {

// The steady clock is unaffected by changes to the system time. Parts of a millisecond are cut
// off: 1.9 ms gives 1.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Two spaces, the number right-aligned in 3 columns, ". ", the title, two spaces, the length.
std::string entry_line(std::string_view number, std::string_view title, std::optional<double> dur) {
    return fmt::format("  {:>3}. {}  {}", number, title, secs(dur));
}

}  // namespace

int probe(Args args) {
    auto link = url_arg(args, i18n::key("用法：klipso probe <链接> [--json] [--header '名字: 值']"));
    auto request_headers = headers(args);
    bool json_out = has(args, "--json");
    auto where = paths();
    where.ensure();
    auto [settings, box, client] = local_tools(where);

    auto start = std::chrono::steady_clock::now();
    std::optional<probe::ProbeInfo> info;
    // Kept for use after the try block, so that the time is taken in one place for success and
    // failure alike.
    std::exception_ptr error;
    try {
        info = probe::probe(box, *client, link, request_headers);
    } catch (...) {
        error = std::current_exception();
    }
    auto ms = ms_since(start);

    if (!info) {
        auto failure = errors::from_error(error, link);
        // The JSON form goes to stdout even for a failure, so a program reading it gets an object
        // either way; the text form goes to stderr.
        if (json_out) print_json(fail_json(link, ms, failure));
        else print_fail(failure);
        return 1;
    }
    if (json_out) {
        print_json(with_head(true, link, ms, probe::to_json(*info)));
        return 0;
    }
    out_line(info->title ? *info->title : i18n::text("（没有标题）"));
    // Having to choose is still a successful probe, hence status 0. The printed numbers are the
    // entries' own n, not a count made here.
    if (info->choose) {
        out_line(i18n::fill("这里有 {n} 个视频：", {{"n", info->entries.size()}}));
        for (const auto& entry : info->entries)
            out_line(entry_line(std::to_string(entry.n), entry.title, entry.dur));
        out_line(i18n::fill("下载其中几个：klipso download {url} --items 1,2（或 --items all）", {{"url", link}}));
        return 0;
    }
    out_line(i18n::fill("类型：{kind}  时长：{dur}  来源：{site}",
                        {{"kind", info->kind}, {"dur", secs(info->duration)},
                         {"site", info->site && !info->site->empty() ? *info->site : std::string("-")}}));
    for (const auto& quality : info->qualities) out_line(fmt::format("  {:<10} {}", quality.label, mb(quality.bytes)));
    if (info->size) out_line("  " + i18n::fill("文件大小 {size}", {{"size", mb(info->size)}}));
    if (info->playlist)
        out_line(i18n::fill("这是播放列表里的一个视频（整个列表：{url}）", {{"url", info->playlist->url}}));
    // Sent to stderr to keep stdout to the result itself; 1500 ms shows as 1.5 seconds.
    err_line(i18n::fill("用了 {sec} 秒", {{"sec", i18n::decimal(1, static_cast<double>(ms) / 1000.0)}}));
    return 0;
}

}  // namespace klipso
