#include "desktop/error_text.hpp"

#include <optional>

#include <spdlog/spdlog.h>

#include "core/ai/llm.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/queue/plain.hpp"
#include "core/tools/failures.hpp"

namespace klipso_desktop {

namespace {

std::string general() { return i18n::text("出了点意外，这次没有完成"); }

// The catalogue's sentence for an error whose text is not the system's own; none when it is.
std::optional<std::string> sentence_for(const std::exception& error) {
    // The model service's answer, already put into a sentence of ours.
    if (dynamic_cast<const llm::HttpError*>(&error)) return std::nullopt;
    return plain::sentence(error);
}

// The sentence for the outermost error, or none when its own text is the one to show.
std::optional<std::string> shown(std::exception_ptr error) noexcept {
    if (!error) return std::nullopt;
    try {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& failure) {
            return sentence_for(failure);
        } catch (...) {
            return general();
        }
    } catch (...) {
        return general();
    }
}

}  // namespace

bool foreign(std::exception_ptr error) noexcept { return shown(error).has_value(); }

std::string error_text(std::exception_ptr error) noexcept {
    if (!error) return {};
    if (auto sentence = shown(error)) {
        SPDLOG_WARN("{}（原文：{}）", *sentence, errors::full_text(error));
        return *sentence;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return general();
    }
}

void rethrow_shown() {
    auto error = std::current_exception();
    if (!foreign(error)) throw;
    std::throw_with_nested(errors::Context(error_text(error)));
}

std::string reason_text(std::error_code code) {
    if (auto reason = errors::io_reason(code)) return *reason;
    return i18n::text("系统没有完成这次操作");
}

}  // namespace klipso_desktop
