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


namespace errors {

// The root of every error this system raises itself.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A refusal that an HTTP server answers with this status and the text as plain text (a body
// that is not JSON, a field of the wrong shape, a request a handler turns down).
class HttpError : public Error {
public:
    HttpError(int status_, std::string text) : Error(std::move(text)), status(status_) {}
    int status;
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
// What a terminal user can do next, in the current language.
[[nodiscard]] std::string cli_hint(ErrorCode code) noexcept;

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

// The record's JSON (`to_json`, `read_failure`) lives with the JSON module.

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

// ---- Tool output kept with a failure ----

// The part of a tool's output kept with a failure: the last 12 lines without colour codes,
// at most the last 4000 characters of them.
[[nodiscard]] std::string tail(std::string_view text);
// The text without terminal colour codes.
[[nodiscard]] std::string strip_ansi(std::string_view text);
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
