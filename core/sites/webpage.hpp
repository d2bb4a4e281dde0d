// The hidden page reader: a host hook that loads a page in an invisible web view and hands
// every response the page fetches to a matcher, for sites whose data only a real page gets.
// Owns the process-wide slot of the installed reader (the command-line program installs none).
#pragma once

#include <chrono>
#include <cstddef>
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

// The pseudo host the page reports to; under ".invalid", so a report never reaches the network.
inline constexpr std::string_view REPORT_HOST = "report.klipso.invalid";

// One response the page reported.
struct Seen {
    std::string url;
    std::optional<std::string> body;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// The script injected into every document of the hidden page: it mutes the page, catches the
// answers of the APIs that matter and reports each as a navigation to the report host.
[[nodiscard]] std::string init_script();
// Whether a navigation goes to the report host.
[[nodiscard]] bool is_report(std::string_view url) noexcept;
// The response a report navigation carries ("?u=<address>#<unpadded base64url body>"); none when
// it is no report or does not decode.
[[nodiscard]] std::optional<Seen> parse_report(std::string_view url);

// The installed reader, or none.
[[nodiscard]] std::shared_ptr<Reader> reader();
void set_reader(std::shared_ptr<Reader> reader);

}  // namespace webpage
