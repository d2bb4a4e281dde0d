// Douyin videos and image posts that yt-dlp cannot read: the link tests, the test of the
// site's "aweme detail" answer that the hidden page reader catches, and the converters of that
// answer into a yt-dlp style info object (with its formats) or an image gallery.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/model/gallery.hpp"
#include "core/base/json.hpp"
#include "core/net/net.hpp"
#include "core/sites/webpage.hpp"

namespace douyin {

// The site's addresses.
inline constexpr std::string_view MAIN_DOMAIN = "douyin.com";
inline constexpr std::string_view SHARE_DOMAIN = "iesdouyin.com";
inline constexpr std::string_view SHORT_HOST = "v.douyin.com";
inline constexpr std::string_view LIVE_HOST = "live.douyin.com";
inline constexpr std::string_view HOME = "https://www.douyin.com/";

// Whether the link goes through the page reader: one is installed and the link names an item.
[[nodiscard]] bool handles(std::string_view link);
// The lower-case host and the parsed link.
[[nodiscard]] std::optional<std::pair<std::string, net::Url>> host_of(std::string_view text);
[[nodiscard]] bool is_short(std::string_view link);
[[nodiscard]] std::optional<std::string> video_id(std::string_view link);
[[nodiscard]] std::optional<std::string> note_id(std::string_view link);

// Whether a response body is a detail answer worth converting.
[[nodiscard]] bool usable(std::string_view body);

// The answer as a yt-dlp info object. Throws errors::FailureError.
[[nodiscard]] json::Value to_info(const json::Value& answer, std::string_view link);
// The answer as a gallery when it is an image post with usable images.
[[nodiscard]] std::optional<engine::gallery::Gallery> to_gallery(const json::Value& answer, std::string_view link);

// The format list of one item; each playable address is added once.
struct Formats {
    std::vector<json::Value> list;
    std::vector<std::string> seen;
    json::Value headers = json::Value::object();

    void add(std::string_view format_id, const json::Value& play_addr, bool h265, std::optional<double> kbps,
             std::optional<std::int64_t> fps);
};

[[nodiscard]] std::optional<std::string> pick_url(const json::Value& list);
[[nodiscard]] std::string title_of(std::string_view description, std::string_view id);

// Chooses the detail answer of one item among the responses a page fetches.
class Matcher {
public:
    explicit Matcher(std::string_view id) : needle_("aweme_id=" + std::string(id)) {}
    webpage::Verdict operator()(std::string_view url, std::string_view body);

private:
    std::string needle_;
    int unusable_ = 0;
};

// What the page probe found: an image post or a yt-dlp style info object.
using Probed = std::variant<engine::gallery::Gallery, json::Value>;

// Reads the item's page in the installed page reader. None when there is no reader, the link
// names no item, or the page cannot be opened: the link then goes to yt-dlp as usual. Short
// links are followed by the caller first. `note` shows a note on the job. Throws
// errors::FailureError when the page gives no usable answer.
[[nodiscard]] std::optional<Probed> probe(std::string_view link, const std::function<void(const std::string&)>& note,
                                          std::stop_token stop);

}  // namespace douyin
