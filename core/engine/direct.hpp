// The resumable HTTP download of one direct file with the shared client, for when aria2c is not
// there: it continues a partial file with a Range request guarded by the entity tag or date the
// server first gave, keeps that knowledge in a small JSON mark beside the file, retries broken
// or stalled transfers, and reports progress to the job.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "core/engine/engine.hpp"

namespace engine::direct {

// What a partial file belongs to. Kept beside the output as "<output>.aria2", the name
// aria2c gives its own control file, so one partial file never has two kinds of mark.
struct Mark {
    std::optional<std::uint64_t> size;  // bytes, when the server told it
    std::string url;
    std::optional<std::string> etag;
    std::optional<std::string> modified;
    friend bool operator==(const Mark&, const Mark&) = default;
};

// Compact JSON with the keys "url", "size", "etag", "modified" in that order (null when absent).
[[nodiscard]] std::string to_text(const Mark& mark);
// The mark in a file's text; none when it does not read as one.
[[nodiscard]] std::optional<Mark> read_mark(std::string_view text);
// Writes the mark file whole, replacing what was there. Throws like `io_err`.
void save_mark(const std::filesystem::path& path, const Mark& mark);

// The total of a Content-Range value ("bytes 0-99/1000" gives 1000); none when unreadable.
[[nodiscard]] std::optional<std::uint64_t> total_of(std::string_view content_range) noexcept;
// The first byte of a Content-Range value ("bytes 100-199/1000" gives 100).
[[nodiscard]] std::optional<std::uint64_t> start_of(std::string_view content_range) noexcept;

// Throws the error of a file-system failure: the "disk" failure when it is one (disk full,
// no permission, name too long), else the plain error.
[[noreturn]] void io_err(const std::system_error& error);

// Limits that tests shorten.
struct Limits {
    std::chrono::milliseconds retry_wait{2000};  // between attempts
    std::chrono::milliseconds stall{60000};      // no byte for this long fails the attempt
};

// Downloads `link` into `out`, continuing a partial file whose mark names the same link.
// Answers `out` with `final_form` false. Throws errors::FailureError; refuses live jobs.
// `stop` drops the call; the partial file and its mark stay for a later call.
[[nodiscard]] Output run(const Ctx& ctx, std::string_view link, const std::filesystem::path& out,
                         std::stop_token stop = {}, Limits limits = {});

}  // namespace engine::direct
