/*
 * Flattens a chain of nested exceptions into a list of messages, one joined text or the code of
 * the first Coded, and swallows exceptions raised while doing so, since these functions are
 * noexcept.
 */
#include "core/errors.hpp"

namespace errors {

Coded::Coded(std::string code, std::string message)
    : Error(std::move(message)), code_(std::move(code)) {}

std::vector<std::string> messages(std::exception_ptr error) noexcept {
    std::vector<std::string> out;
    try {
        walk(error, [&](const std::exception& e) {
            out.emplace_back(e.what());
            return false;
        });
    } catch (...) {
    }
    return out;
}

std::string full_text(std::exception_ptr error) noexcept {
    std::string text;
    try {
        for (const auto& m : messages(error)) {
            if (!text.empty()) text += ": ";
            text += m;
        }
    } catch (...) {
    }
    return text;
}

std::string full_text(const std::exception& error) noexcept {
    try {
        std::string text = error.what();
        // Only an exception that also derives from std::nested_exception, as throw_with_nested
        // arranges, carries a cause; for others the text is what() alone.
        if (auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
            auto inner = full_text(nested->nested_ptr());
            if (!inner.empty()) text += ": " + inner;
        }
        return text;
    } catch (...) {
        return {};
    }
}

std::optional<std::string> coded_in(std::exception_ptr error) noexcept {
    try {
        if (auto c = find<Coded>(error)) return c->code();
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace errors
