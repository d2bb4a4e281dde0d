// Fetches with curl from the server tests and reads back what it got: status, headers and
// body, as a client independent of our own code sees them.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/text.hpp"
#include "support/test_support.hpp"

namespace testing_support {

struct Fetched {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    [[nodiscard]] std::optional<std::string> header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
};

// Fetches with curl; `args` are further curl arguments. Each call keeps its answer in files of
// its own, so that fetches may run side by side in one scratch folder.
inline Fetched curl(const std::filesystem::path& scratch, const std::string& url, std::vector<std::string> args = {}) {
    static std::atomic<unsigned> calls{0};
    const auto n = std::to_string(++calls);
    auto head = scratch / ("curl-head-" + n + ".txt"), body = scratch / ("curl-body-" + n + ".bin");
    std::vector<std::string> argv{"curl", "-s", "-g", "--max-time", "20", "-D", head.string(), "-o", body.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    (void)run(std::move(argv));
    Fetched f;
    std::ifstream h(head);
    for (std::string line; std::getline(h, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("HTTP/")) {
            f.status = std::stoi(line.substr(line.find(' ') + 1, 3));
            f.headers.clear();  // keep the final answer's headers only
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = text::ascii_lower(line.substr(0, colon)), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        f.headers.emplace_back(name, value);
    }
    {
        std::ifstream b(body, std::ios::binary);
        f.body.assign(std::istreambuf_iterator<char>(b), {});
    }
    std::error_code ec;
    std::filesystem::remove(head, ec);
    std::filesystem::remove(body, ec);
    return f;
}

}  // namespace testing_support
