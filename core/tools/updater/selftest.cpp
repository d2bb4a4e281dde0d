// The self-tests that decide whether a yt-dlp program is trusted: its version, the online test
// video, and a generated silent sound read offline.
#include <cstring>
#include <fstream>

#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/tools/failures.hpp"
#include "core/tools/tools.hpp"
#include "core/tools/updater.hpp"
#include "core/tools/updater/internal.hpp"

namespace updater {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto VERSION_LIMIT = 120s;
constexpr auto ONLINE_LIMIT = 120s;
constexpr auto OFFLINE_LIMIT = 60s;

// "file://" and the path with every byte outside the unreserved set and "/" percent-encoded,
// so a data folder holding "#", "%" or a blank still names the file.
std::string file_url(const Path& path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || std::strchr("-._~/", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

void put_u32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
}

// Standard output as JSON, or none.
std::optional<json::Value> json_of(std::string_view out, std::string* error = nullptr) {
    try {
        return json::parse(out);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

}  // namespace

std::string exe_version(const tools::Toolbox& box, const Path& program, std::stop_token stop) {
    auto command = box.ytdlp_at(program);
    command.arg("--version");
    auto ran = tools::run_full(std::move(command), VERSION_LIMIT, stop);
    auto out = text::lossy_utf8(ran.out);
    auto first = std::string(text::trim(std::string_view(out).substr(0, out.find('\n'))));
    if (!first.empty() && ran.ok) return first;
    throw errors::Error(i18n::fill("{path} --version 失败：{error}",
                                   {{"path", program.string()}, {"error", detail::last_err_line(ran.err)}}));
}

std::expected<std::size_t, errors::Failure> probe_selftest(const tools::Toolbox& box, const Path& program,
                                                           const Options& options, std::stop_token stop) {
    const std::vector<std::vector<std::string>> attempts{
        {}, {"--extractor-args", "youtube:player_client=tv_simply,web_embedded"}};
    std::optional<errors::Failure> kept;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        auto command = box.ytdlp_at(program);
        command.arg("-J");
        command.arg("--no-playlist");
        for (const auto& a : attempts[i]) command.arg(a);
        command.arg("--");
        command.arg(options.test_page);
        tools::Ran ran;
        try {
            ran = tools::run_full(std::move(command), ONLINE_LIMIT, stop);
        } catch (const errors::FailureError& e) {
            return std::unexpected(e.failure);
        }
        if (!ran.ok) {
            auto failure = errors::classify(ran.err, options.test_page);
            if (!errors::youtube_flaky(failure)) return std::unexpected(failure);
            kept = failure;
            continue;
        }
        std::string error;
        auto value = json_of(ran.out, &error);
        if (!value)
            return std::unexpected(errors::Failure::make(errors::ErrorCode::Tool, i18n::text("下载组件返回的信息读不了"), error));
        auto formats = value->is_object() ? value->find("formats") : value->end();
        if (value->is_object() && formats != value->end() && formats->is_array() && !formats->empty())
            return formats->size();
        return std::unexpected(
            errors::Failure::make(errors::ErrorCode::NoMedia, i18n::text("自检视频没有读到任何格式"), "formats is empty"));
    }
    return std::unexpected(*kept);
}

void offline_selftest(const tools::Toolbox& box, const Path& program, const Path& work_dir, std::stop_token stop) {
    auto sound = work_dir / "selftest.wav";
    {
        std::error_code ec;
        fs::remove(sound, ec);  // a link under that name is replaced, not written through
        std::ofstream out(sound, std::ios::binary | std::ios::trunc);
        auto bytes = tiny_wav();
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) throw fs::filesystem_error("writing", sound, std::make_error_code(std::errc::io_error));
    }
    auto command = box.ytdlp_at(program);
    command.arg("--enable-file-urls");
    command.arg("-J");
    command.arg("--");
    // A link names a whole path: a data folder given relative to here must not make it relative.
    command.arg(file_url(fs::absolute(sound)));
    auto ran = tools::run_full(std::move(command), OFFLINE_LIMIT, stop);
    std::error_code ec;
    fs::remove(sound, ec);
    auto value = json_of(ran.out).value_or(json::Value(nullptr));
    bool readable = false;
    if (value.is_object()) {
        auto url = value.find("url");
        auto formats = value.find("formats");
        readable = (url != value.end() && url->is_string()) || (formats != value.end() && formats->is_array());
    }
    if (ran.ok && readable) return;
    throw errors::Error(i18n::fill("离线自检失败：{error}", {{"error", detail::last_err_line(ran.err)}}));
}

Verdict selftest(const tools::Toolbox& box, const Path& program, const std::optional<Path>& in_use,
                 const Path& work_dir, const Options& options, std::stop_token stop) {
    auto online = probe_selftest(box, program, options, stop);
    if (online) return {true, i18n::fill("读自检视频成功（{n} 个格式）", {{"n", *online}})};
    const auto reason = online.error().message;
    if (in_use && probe_selftest(box, *in_use, options, stop))
        return {false, i18n::fill("新版读不了自检视频（{reason}），现在用的版本能读", {{"reason", reason}})};
    // Neither program reads the test video, or there is nothing to compare with: the network is
    // taken to be at fault and the offline test decides.
    try {
        offline_selftest(box, program, work_dir, stop);
        return {true, i18n::fill("连不上自检视频（{reason}），离线自检通过", {{"reason", reason}})};
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        return {false, i18n::fill("读不了自检视频（{reason}），离线自检也失败：{error}",
                                  {{"reason", reason}, {"error", errors::full_text(std::current_exception())}})};
    }
}

std::string tiny_wav() {
    std::string s;
    s.reserve(3244);
    s += "RIFF";
    put_u32(s, 3236);
    s += "WAVE";
    s += "fmt ";
    put_u32(s, 16);
    put_u16(s, 1);
    put_u16(s, 1);
    put_u32(s, 8000);
    put_u32(s, 16000);
    put_u16(s, 2);
    put_u16(s, 16);
    s += "data";
    put_u32(s, 3200);
    s.append(3200, '\0');
    return s;
}

}  // namespace updater
