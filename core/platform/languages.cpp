/*
 * Collects the entries of LANGUAGE and then at most one locale variable, as they are written and
 * with duplicates kept. An exception ends the collecting, and what was gathered so far is
 * returned.
 */
#include "core/platform/languages.hpp"

#include <cstdlib>
#include <string_view>

namespace platform {

std::vector<std::string> preferred_languages() noexcept {
    std::vector<std::string> out;
    try {
        // LANGUAGE is a colon-separated priority list; the locale variables name one language each.
        if (const char* list = std::getenv("LANGUAGE"); list && *list) {
            std::string_view rest(list);
            while (!rest.empty()) {
                auto cut = rest.find(':');
                auto item = rest.substr(0, cut);
                // Empty items are skipped: "de::en" gives "de" and "en".
                if (!item.empty()) out.emplace_back(item);
                if (cut == std::string_view::npos) break;
                rest.remove_prefix(cut + 1);
            }
        }
        // The first variable that is set and not empty wins, so an empty LC_ALL lets LC_MESSAGES
        // decide.
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            if (const char* v = std::getenv(name); v && *v) {
                out.emplace_back(v);
                break;
            }
        }
    } catch (...) {
    }
    return out;
}

}  // namespace platform
