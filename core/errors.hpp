// The error types every module throws, and the helpers that read a chain of nested errors.
// A caller adds what it was doing with `std::throw_with_nested(errors::Context(...))`; the
// chain is read from the outside in, so the full text reads "reading queue.json: <cause>".
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// The first Coded link's code, searching from the outside in.
[[nodiscard]] std::optional<std::string> coded_in(std::exception_ptr error) noexcept;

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
