// The quality variant of an HLS stream that a request's quality text names, and the folder a
// download is saved in.
#include <charconv>

#include "core/queue/queue/pipeline.hpp"

namespace queue {

namespace {

// The number of a label after its trailing `suffixes` ("1080p" is 1080).
std::optional<std::uint32_t> number_of(std::string_view text, std::string_view suffixes) {
    while (!text.empty() && suffixes.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

}  // namespace

std::optional<std::size_t> variant_for(const std::vector<model::Variant>& variants,
                                       std::optional<std::string_view> quality) {
    if (!quality || quality->empty() || *quality == "最高可用") return std::nullopt;
    for (std::size_t i = 0; i < variants.size(); ++i)
        if (variants[i].p == *quality) return i;
    auto wanted = number_of(*quality, "pP");
    if (!wanted) return std::nullopt;
    for (std::size_t i = 0; i < variants.size(); ++i)
        if (auto n = number_of(variants[i].p, "p"); n && *n <= *wanted) return i;
    if (variants.empty()) return std::nullopt;
    return variants.size() - 1;
}

std::filesystem::path save_folder(const model::AddRequest& request, const config::Settings& settings,
                                  const config::Paths& paths, std::string_view kind) {
    if (request.output_dir) return *request.output_dir;
    if (!settings.save_dir.empty()) return settings.save_dir;
    if (kind == "audio") return paths.music;
    if (kind == "image") return paths.pictures;
    return paths.videos;
}

}  // namespace queue
