// The hidden page reader: a web view nobody sees, in the sign-in store with the sign-in rules,
// that opens a page for the core, catches the reports of the responses the page fetches and
// hands them to the capture's matcher. One capture at a time; the view is built on the first
// and reused until the program ends.
#pragma once

#include <chrono>
#include <memory>

#include "core/sites/webpage.hpp"

namespace klipso_desktop::page_reader {

inline constexpr std::string_view WINDOW = "page-reader";
inline constexpr std::string_view VIEW = "page-reader-view";

struct Limits {
    std::chrono::milliseconds main_thread{10000};  // for the main thread to take a step up
    std::chrono::milliseconds blank{1500};         // for each blank page
    int blank_attempts = 3;
};

class Reader final : public webpage::Reader {
public:
    [[nodiscard]] static std::shared_ptr<Reader> make(Limits limits = {});
    // Throws for an address that is not http(s) (before the view is touched), when the view
    // cannot be built or the rule list attached, and errors::Cancelled on a stop request.
    webpage::Outcome capture(const webpage::Capture& capture, std::stop_token stop) override;

private:
    explicit Reader(Limits limits) : limits_(limits) {}
    Limits limits_;
};

// Destroys the hidden window, if there is one. Main thread.
void close();

}  // namespace klipso_desktop::page_reader
