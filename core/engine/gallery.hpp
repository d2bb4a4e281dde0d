// Image posts downloaded picture by picture straight over HTTP: three items at a time with
// retries, files already in the save folder reused, and a live photo's video paired with its
// still by one shared content identifier.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/model/gallery.hpp"

namespace engine::gallery {

// What the engine needs of a job.
struct Env {
    tools::Toolbox tools;
    std::shared_ptr<const http::Client> client;
    login::Jar jar;
    [[nodiscard]] static Env of(const Ctx& ctx);
};

// One obtained item: its picture and, for a live photo, its video.
struct Got {
    std::filesystem::path picture;
    std::optional<std::filesystem::path> live;
    friend bool operator==(const Got&, const Got&) = default;
};

// Waits that tests shorten.
struct Limits {
    std::chrono::milliseconds head{60000};        // for the answer's head (and any silence after)
    std::chrono::milliseconds body{180000};       // for the whole body
    std::chrono::milliseconds retry_step{600};    // the k-th failed attempt waits k steps
};

// The most of one picture or video, announced or received.
inline constexpr std::uint64_t MAX_ITEM_BYTES = 200ull * 1024 * 1024;

// Called after each item: items done, items failed, bytes downloaded, seconds since the start.
using Progress = std::function<void(std::uint64_t done, std::uint64_t failed, std::uint64_t bytes, double secs)>;

// Every item of the post into `folder`; the result holds each item's outcome in item order.
[[nodiscard]] std::vector<std::optional<Got>> download(const Env& env, const Gallery& gallery,
                                                       const std::filesystem::path& folder, const Progress& progress,
                                                       std::stop_token stop = {}, Limits limits = {});
// One item: its outcome (none when the picture could not be had) and the bytes downloaded.
[[nodiscard]] std::pair<std::optional<Got>, std::uint64_t> one(const Env& env, const Gallery& gallery, std::size_t index,
                                                               const std::filesystem::path& folder,
                                                               std::stop_token stop = {}, Limits limits = {});

using Sniffer = std::optional<std::string> (*)(std::string_view head);
// Fetches one address into folder/stem.<kind>. Throws errors::Error with a plain reason
// ("timeout", "HTTP 404", "too large: ...", "not an image/video: ...").
[[nodiscard]] std::pair<std::filesystem::path, std::uint64_t> fetch(const http::Client& client, std::string_view address,
                                                                    std::string_view referer,
                                                                    const std::optional<std::string>& cookie,
                                                                    const std::filesystem::path& folder,
                                                                    std::string_view stem, Sniffer sniff,
                                                                    std::stop_token stop = {}, Limits limits = {});

// A non-empty picture already saved for the stem ("01.jpg", or "1.jpg" for "01").
[[nodiscard]] std::optional<std::filesystem::path> existing(const std::filesystem::path& folder, std::string_view stem);
// The item's number from 1, zero-padded to the digits of the count but at least two.
[[nodiscard]] std::string stem(std::size_t index, std::size_t count);
[[nodiscard]] std::optional<std::string> image_ext(std::string_view head);
[[nodiscard]] std::optional<std::string> video_ext(std::string_view head);

}  // namespace engine::gallery
