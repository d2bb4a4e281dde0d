// Private to the failure classifier: lower-casing for its needles and the light reading of a
// link that the site tests need.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/text.hpp"

namespace errors::detail {

using text::ascii_lower;
using text::contains;
using text::first_chars;
using text::lines;
using text::trim;
using text::trim_end;
using text::trim_start;

// Lower case with curly single quotes made ASCII apostrophes: the form the needles are
// written in.
[[nodiscard]] std::string lower_quotes(std::string_view text);
[[nodiscard]] std::string lower_text(std::string_view text, bool plain_quotes);
// A link read the way a browser reads an absolute URL, as far as the failure rules need it.
struct Link {
    std::string scheme;  // lower case
    std::string host;    // lower case; empty when the URL has none
    bool has_host = false;
    std::string path;    // as written ("/" for an empty path of a web link)
    std::string query;   // without "?"; empty when none
    bool has_query = false;
};
[[nodiscard]] std::optional<Link> parse_link(std::string_view text);
// The query's (name, value) pairs, form-decoded.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);
// The link's host without leading "www." labels, lower case; empty when the link has none.
[[nodiscard]] std::string norm_host(std::string_view link);
// Whether the classifier's certificate needles occur in a lower-case text.
[[nodiscard]] bool names_cert_problem(std::string_view lower_text) noexcept;
// The translated display name of the link's site, or the empty text.
[[nodiscard]] std::string site_text(std::string_view link);

}  // namespace errors::detail
