// The hidden page reader: a host hook that loads a page in an invisible web view and hands
// every response the page fetches to a matcher, for sites whose data only a real page gets.
// Owns the process-wide slot of the installed reader (the command-line program installs none).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace webpage {

// What the matcher answers for one response the page reported.
enum class Verdict { Take, Wait, GiveUp };

// One page capture: the page, how long to wait, and which response to take.
struct Capture {
    std::string url;
    std::chrono::milliseconds limit{20000};
    // Called with the address and body text of every response the page reports.
    std::function<Verdict(std::string_view url, std::string_view body)> matcher;
};

struct Outcome {
    std::optional<std::string> body;  // the response the matcher took
    std::optional<std::string> last;  // the last response text seen
    std::size_t caught = 0;           // responses reported
};

class Reader {
public:
    virtual ~Reader() = default;
    // Loads the page and feeds the matcher until it takes or gives up, or the limit passes.
    // Throws when the hidden page cannot be opened.
    virtual Outcome capture(const Capture& capture, std::stop_token stop) = 0;
};

// A pseudo host under ".invalid" that never reaches the network: the hidden page is never let
// go there.
inline constexpr std::string_view REPORT_HOST = "report.klipso.invalid";
// The script message handler the page reports to.
inline constexpr std::string_view REPORT_HANDLER = "klipsoReport";
// A response text longer than this (in characters) is reported by its length alone.
inline constexpr std::size_t MAX_BODY = 8u << 20;

// The script injected into every document of the hidden page: it mutes the page, catches the
// answers of the APIs that matter and reports each as one message to REPORT_HANDLER.
[[nodiscard]] std::string init_script();
// Whether a navigation goes to the report host.
[[nodiscard]] bool is_report(std::string_view url) noexcept;
// One report message: the response's address and text, or its size alone when the text was over
// MAX_BODY (the page dropped it).
struct Report {
    std::string url;
    std::optional<std::string> body;
    std::uint64_t size = 0;
    friend bool operator==(const Report&, const Report&) = default;
};
// The report a message carries (JSON: [address, text] or [address, null, length]); none when it
// is not one.
[[nodiscard]] std::optional<Report> parse_message(std::string_view text);

// The installed reader, or none.
[[nodiscard]] std::shared_ptr<Reader> reader();
void set_reader(std::shared_ptr<Reader> reader);

}  // namespace webpage
