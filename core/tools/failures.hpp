// Classifying what went wrong: tool output, HTTP statuses, file errors and exit codes become
// the Failure records every front end shows; the translated sentence of each failure code and
// the site table the rules consult.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/errors.hpp"

namespace http {
class Error;
}

namespace errors {

// The error lines of a tool's output (with their continuation lines), lower-cased; the whole
// text lower-cased when it has none.
[[nodiscard]] std::string focus(std::string_view text);
// One line made presentable: no "ERROR:" prefix, no "[component] id: " lead-in, no "please
// report this issue" advice, at most 200 characters; "下载失败" when nothing is left.
[[nodiscard]] std::string clean_line(std::string_view line);
// The most telling line of a text (the last naming an error), in its own letter case, cleaned.
[[nodiscard]] std::string last_line_orig(std::string_view text);
// Whether any needle occurs in the text (byte-exact; callers pass lower-case text and needles).
[[nodiscard]] bool has(std::string_view text, std::span<const std::string_view> needles) noexcept;
// The HTTP status a text names after a lead-in such as "http error " or "server returned ".
[[nodiscard]] std::optional<int> http_status_in(std::string_view text);
// Unicode lower case (ASCII text takes a fast path).
[[nodiscard]] std::string lower(std::string_view text);

struct Msg {
    std::string message;
    std::optional<std::string> brief;
};
// The translated sentence for a failure of `code` on `link`, chosen with the help of the
// (lower-case) text. Only "unsupported" has a brief.
[[nodiscard]] Msg msg(ErrorCode code, std::string_view link, std::string_view text);

// ---- Ready-made failures ----

// The standard failure for a code that the caller already knows.
[[nodiscard]] Failure by_code(ErrorCode code, std::string_view link, std::string_view raw);
// An endless radio live stream.
[[nodiscard]] Failure radio(std::string_view raw);
// A link to an image post, which the download engine cannot read.
[[nodiscard]] Failure image_post(std::string_view raw);
// A WeChat Channels page: only shared links work.
[[nodiscard]] Failure wechat_channels(std::string_view link);

// ---- Classification of tool output ----

struct Detail {
    std::optional<std::string> message;  // ready and translated; else `msg` supplies it
    std::optional<std::string> brief;
    std::optional<std::string> reason;   // "cert" or "image_post"
    ErrorCode code = ErrorCode::Unknown;
};

// A tool's error text and the link it concerns, classified by ordered rules.
[[nodiscard]] Failure classify(std::string_view text, std::string_view link);
// The result of the first rule that holds, for a text without colour codes.
[[nodiscard]] Detail classify_detail(std::string_view text, std::string_view link);
[[nodiscard]] ErrorCode classify_code(std::string_view text, std::string_view link);
// Whether an "unsupported" failure shows that the download engine could not read the site.
[[nodiscard]] bool is_engine_lag(const Failure& failure);
// Whether a YouTube failure is of the kinds that often pass when other player clients are
// tried: never for "tool"; else its raw text names one of the known passing errors.
[[nodiscard]] bool youtube_flaky(const Failure& failure);
// Whether a lower-case text reports a regional restriction.
[[nodiscard]] bool is_geo(std::string_view lower_text);
[[nodiscard]] Detail cert_detail();
[[nodiscard]] Detail image_post_detail();
[[nodiscard]] Detail unknown_site();
[[nodiscard]] std::optional<Detail> engine_lag(std::string_view focused, std::string_view lower_text,
                                               std::optional<int> status);
// Every needle of the classifier's groups (the benchmark hands them to grep).
[[nodiscard]] std::vector<std::string_view> all_needles();
// yt-dlp's errors about links it does not support.
[[nodiscard]] Detail unsupported_url(std::string_view text, std::string_view lower_text, std::string_view link);

// ---- Failures from HTTP statuses, file errors and exit codes ----

[[nodiscard]] Failure http_status(int status, std::string_view link);
// The failure of one of the system's own HTTP requests; the error's own address wins over `link`.
[[nodiscard]] Failure from_http(const http::Error& error, std::string_view link);
// "disk" for a full disk, a refused write or a name too long; none for any other file error.
[[nodiscard]] std::optional<Failure> from_io(const std::system_error& error);
[[nodiscard]] std::optional<Failure> from_io(std::error_code code, std::string_view message);
// What a file or socket error means, in the reader's language, as the reason that follows a
// colon ("…: the disk is full"); none for a code the catalogue has no words for, whose own
// text is the operating system's.
[[nodiscard]] std::optional<std::string> io_reason(std::error_code code);
// The best failure for any failed operation on `link`.
[[nodiscard]] Failure from_error(std::exception_ptr error, std::string_view link);
[[nodiscard]] Failure classify_aria2(std::optional<std::int32_t> exit_status, std::string_view output,
                                     std::string_view link);
[[nodiscard]] Failure classify_ffmpeg(std::string_view output, std::string_view link);

// ---- Site names and link tests ----

// The display name of a link's site ("YouTube", "哔哩哔哩"), untranslated; none for other sites.
[[nodiscard]] std::optional<std::string_view> site_name(std::string_view link);
// Whether the download engine reads this site fully.
[[nodiscard]] bool full_support(std::string_view link);
// The address yt-dlp reports after "Unsupported URL: ".
[[nodiscard]] std::optional<std::string> landed_url(std::string_view text);
[[nodiscard]] bool is_image_post(std::string_view link);
[[nodiscard]] bool is_wechat_channels(std::string_view link);
// "直播 20:30 开始" (today) or "直播 3月5日 20:30 开始", in the system's time zone.
[[nodiscard]] std::string live_at_text(std::int64_t starts_at_ms);

}  // namespace errors
