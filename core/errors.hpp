// The error types every module throws, and the helpers that read a chain of nested errors.
// A caller adds what it was doing with `std::throw_with_nested(errors::Context(...))`; the
// chain is read from the outside in, so the full text reads "reading queue.json: <cause>".
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace json {
class Reader;
}
namespace http {
class Error;
}

namespace errors {

// The root of every error this system raises itself.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Context that a caller puts around a deeper error.
class Context : public Error {
public:
    using Error::Error;
};

// A string code with a message, for API replies and protocol errors.
class Coded : public Error {
public:
    Coded(std::string code, std::string message);
    [[nodiscard]] const std::string& code() const noexcept { return code_; }
    [[nodiscard]] std::string message() const { return what(); }

private:
    std::string code_;
};

// Wrong command-line usage; reported apart from failures (exit status 2).
class Usage : public Error {
public:
    using Error::Error;
};

// The classes of failure, in this order everywhere (the order indexes the per-code tables).
enum class ErrorCode : std::uint8_t {
    NeedLogin,
    NeedVerify,
    Drm,
    Geo,
    Blocked,
    Unavailable,
    Unsupported,
    NoMedia,
    LiveUpcoming,
    Live,
    RateLimited,
    Network,
    Disk,
    Tool,
    Unknown,
};
inline constexpr int ERROR_CODE_COUNT = 15;

[[nodiscard]] std::string_view code_str(ErrorCode code) noexcept;
[[nodiscard]] std::optional<ErrorCode> parse_code(std::string_view text) noexcept;
// What the user interface offers for the code ("login", "retry", ...).
[[nodiscard]] std::string_view action_of(ErrorCode code) noexcept;
// The fixed English advice for an AI assistant.
[[nodiscard]] std::string_view next_of(ErrorCode code) noexcept;

// A classified failure: what every front end shows and an AI assistant reads.
struct Failure {
    ErrorCode code = ErrorCode::Unknown;
    std::string message;                  // translated when the failure was built
    std::string raw;                      // the tool's own text, reduced by `tail`
    std::optional<std::int64_t> starts_at;  // a scheduled live stream's start, ms since the epoch
    std::optional<std::string> site;
    std::optional<std::string> reason;  // "radio", "cert", "image_post"
    std::optional<std::string> brief;

    // Keeps `tail` of the raw text; the message is used as given.
    [[nodiscard]] static Failure make(ErrorCode code, std::string message, std::string_view raw);
    [[nodiscard]] Failure with_reason(std::string_view reason) const;
    friend bool operator==(const Failure&, const Failure&) = default;
};

// {"code","message","raw","action","next"[,"startsAt"][,"site"][,"reason"][,"brief"]}
[[nodiscard]] nlohmann::ordered_json to_json(const Failure& failure);
// Reads what `to_json` wrote; "action", "next" and unknown keys are ignored. Throws json::DataError.
[[nodiscard]] Failure read_failure(const json::Reader& reader);

// A Failure as an error in a chain; its text is the message alone.
class FailureError : public Error {
public:
    explicit FailureError(Failure failure);
    Failure failure;
};

// A Failure with a tag ("DOWNLOAD_FAILED"); its text is "TAG: message".
class Tagged : public Error {
public:
    Tagged(Failure failure, std::string tag);
    Failure failure;
    std::string tag;
};

// Work that stopped because its stop token was triggered (a user's cancel, a time limit of the
// caller, the program quitting). Its text is "CANCELLED", which is also what a cancelled task shows.
class Cancelled : public Error {
public:
    Cancelled() : Error("CANCELLED") {}
};

// ---- Tool output text and failure sentences ----

// The part of a tool's output kept with a failure: the last 12 lines without colour codes,
// at most the last 4000 characters of them.
[[nodiscard]] std::string tail(std::string_view text);
// The text without terminal colour codes.
[[nodiscard]] std::string strip_ansi(std::string_view text);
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
[[nodiscard]] std::optional<std::uint16_t> http_status_in(std::string_view text);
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
// Whether a lower-case text reports a regional restriction.
[[nodiscard]] bool is_geo(std::string_view lower_text);
[[nodiscard]] Detail cert_detail();
[[nodiscard]] Detail image_post_detail();
[[nodiscard]] Detail unknown_site();
[[nodiscard]] std::optional<Detail> engine_lag(std::string_view focused, std::string_view lower_text,
                                               std::optional<std::uint16_t> status);
// yt-dlp's errors about links it does not support.
[[nodiscard]] Detail unsupported_url(std::string_view text, std::string_view lower_text, std::string_view link);

// ---- Failures from HTTP statuses, file errors and exit codes ----

[[nodiscard]] Failure http_status(std::uint16_t status, std::string_view link);
// The failure of one of the system's own HTTP requests; the error's own address wins over `link`.
[[nodiscard]] Failure from_http(const http::Error& error, std::string_view link);
// "disk" for a full disk, a refused write or a name too long; none for any other file error.
[[nodiscard]] std::optional<Failure> from_io(const std::system_error& error);
[[nodiscard]] std::optional<Failure> from_io(std::error_code code, std::string_view message);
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

// Calls `visit(const std::exception&)` for each link of the chain, outermost first.
template <class Visit>
void walk(std::exception_ptr error, Visit&& visit) {
    while (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            if (visit(e)) return;
            auto* nested = dynamic_cast<const std::nested_exception*>(&e);
            error = nested ? nested->nested_ptr() : nullptr;
        } catch (...) {
            return;
        }
    }
}

// The first link of type T, searching from the outside in.
template <class T>
[[nodiscard]] std::optional<T> find(std::exception_ptr error) {
    std::optional<T> found;
    walk(error, [&](const std::exception& e) {
        if (auto* t = dynamic_cast<const T*>(&e)) {
            found = *t;
            return true;
        }
        return false;
    });
    return found;
}

// The messages of every link, outermost first.
[[nodiscard]] std::vector<std::string> messages(std::exception_ptr error) noexcept;

// The messages joined from the outside in with ": ".
[[nodiscard]] std::string full_text(std::exception_ptr error) noexcept;
[[nodiscard]] std::string full_text(const std::exception& error) noexcept;

// The first Failure in the chain (a Tagged counts), from the outside in.
[[nodiscard]] std::optional<Failure> failure_in(std::exception_ptr error) noexcept;
// The code of the first Coded in the chain, from the outside in.
[[nodiscard]] std::optional<std::string> code_in(std::exception_ptr error) noexcept;

// A new Coded error ready to throw.
[[nodiscard]] std::exception_ptr coded(std::string_view code, std::string message);

// Runs `work`; an exception leaving it is wrapped in `context`.
template <class Work>
decltype(auto) with_context(std::string_view context, Work&& work) {
    try {
        return work();
    } catch (...) {
        std::throw_with_nested(Context(std::string(context)));
    }
}

}  // namespace errors
