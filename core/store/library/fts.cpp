/*
 * Cleans and quotes search text in two separate passes; callers strip NULs before building the
 * phrase.
 */
#include "core/store/library/fts.hpp"

namespace library::detail {

std::string fts_phrase(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Doubling keeps an inner quote from ending the phrase: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string without_nul(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\0') out += c;
    return out;
}

}  // namespace library::detail
