// Runs curl (and other command-line clients) from the server tests and reads back what they
// got: status, headers and body, as a browser-independent client sees them.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// Standard output of a shell command.
inline std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// The system's Python, which starts far faster than a version manager's shim.
inline std::string python() {
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// A word quoted for the shell.
inline std::string sh(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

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

// Fetches with curl; `args` are further curl arguments, already quoted.
inline Fetched curl(const std::filesystem::path& scratch, const std::string& url, const std::string& args = "") {
    auto head = scratch / "curl-head.txt", body = scratch / "curl-body.bin";
    std::filesystem::remove(head);
    std::filesystem::remove(body);
    capture("curl -s -g --max-time 20 -D " + sh(head.string()) + " -o " + sh(body.string()) + " " + args + " " +
            sh(url));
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
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        f.headers.emplace_back(name, value);
    }
    std::ifstream b(body, std::ios::binary);
    f.body.assign(std::istreambuf_iterator<char>(b), {});
    return f;
}

}  // namespace testing_support
