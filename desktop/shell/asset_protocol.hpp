// The asset protocol: asset://localhost/<percent-encoded absolute path> serves local files to our
// pages, only those inside the shell's asset scope. The scope starts empty and only grows. The
// answers are worked out here without WebKit, so they can be checked alone; the shell streams
// them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/fd.hpp"

namespace klipso_desktop::shell::asset_protocol {

inline constexpr std::string_view SCHEME = "asset";

// What the page may read: folders one level or all levels deep, and single files.
class Scope {
public:
    void allow_dir(const std::filesystem::path& dir, bool recursive);
    void allow_file(const std::filesystem::path& file);

    // The regular file at `path`, opened without waiting on a FIFO or a device, when the scope
    // holds it: no ".." in the path, and what it resolves to lies inside an allowed folder
    // (directly inside one allowed one level deep) or is the file an allowed path resolved to
    // when it was allowed. Symbolic links are followed only while they stay there: a link put in
    // an allowed file's place later leads nowhere. None otherwise, or when it cannot be opened.
    struct Opened {
        platform::Fd fd;
        std::uint64_t size = 0;
    };
    [[nodiscard]] std::optional<Opened> open(const std::filesystem::path& path) const;
    // Whether the path would be served (the check of `open`, for tests that need no file).
    [[nodiscard]] bool holds(const std::filesystem::path& path) const { return open(path).has_value(); }

private:
    mutable std::mutex lock_;
    std::vector<std::pair<std::filesystem::path, bool>> dirs_;
    // Each single file as written and what it resolved to when it was allowed (empty when it
    // did not resolve then).
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> files_;
};

// The process's scope, which the shell's protocol serves from.
[[nodiscard]] Scope& scope();

// One answer: a status, and for 200 and 206 the open file and the bytes to send from it.
struct Answer {
    int status = 200;
    std::string type;  // the content type of 200 and 206
    std::optional<platform::Fd> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t total = 0;
    // "bytes first-last/total" for 206, "bytes */total" for 416.
    std::optional<std::string> content_range;
};

// The answer to a request of `uri` (the whole address) with the Range header `range`. A Range
// header that does not read as a byte range is ignored.
[[nodiscard]] Answer answer(const Scope& scope, std::string_view uri, std::optional<std::string_view> range);

// The headers an answer goes out with. Every answer carries a policy that runs nothing: a file
// of the library opened as a document (an HTML page someone saved) shows as inert text at most.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> headers_of(const Answer& answer, std::string_view origin);

// The content type the file name's extension gives.
[[nodiscard]] std::string_view type_of(std::string_view name) noexcept;

}  // namespace klipso_desktop::shell::asset_protocol
