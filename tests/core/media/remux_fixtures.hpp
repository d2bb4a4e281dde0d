// Helpers for the remuxer and MP4 reader tests: shell runs with their output, and reading
// boxes back from a written file.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/media/remux.hpp"

namespace remux_test {

namespace fs = std::filesystem;

// Runs a shell command; its standard output and error together.
inline std::string shell(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen((command + " 2>&1").c_str(), "r")) {
        std::array<char, 4096> buf{};
        for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) out.append(buf.data(), n);
        ::pclose(f);
    }
    return out;
}

inline std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The payload of the box at the end of a path of types ("moov/trak[1]/mdia/...": [n] picks
// the n-th of that type, from 0), or empty.
inline std::string_view box_at(std::string_view bytes, std::string_view path) {
    while (!path.empty()) {
        const auto slash = path.find('/');
        auto part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        std::size_t index = 0;
        if (const auto b = part.find('['); b != std::string_view::npos) {
            index = static_cast<std::size_t>(std::stoul(std::string(part.substr(b + 1))));
            part = part.substr(0, b);
        }
        bool found = false;
        for (const auto& box : remux::children(bytes)) {
            if (box.type != part) continue;
            if (index-- != 0) continue;
            bytes = bytes.substr(box.payload, box.length);
            found = true;
            break;
        }
        if (!found) return {};
    }
    return bytes;
}

inline std::uint32_t u32(std::string_view b, std::size_t at) {
    return (std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24) | (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8) | std::uint32_t{static_cast<std::uint8_t>(b[at + 3])};
}

}  // namespace remux_test
