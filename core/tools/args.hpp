// Raw tool arguments that callers hand down (add requests, AI tools, presets, conversion
// extras) pass one check before any process starts: options that run commands, load
// configuration, read further inputs or write files of their own are refused with a coded
// error. Each tool has its table; the reading of an argument list is shared.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace args {

// The code of the error that refuses an argument.
inline constexpr std::string_view REFUSED = "UNSAFE_ARG";

// Throws errors::Coded REFUSED naming the argument.
[[noreturn]] void refuse(std::string_view arg);

// Whether the text begins with a protocol prefix ("http:", "concat:", "file:"): a word of two
// or more letters, digits, '+', '-' or '.' that starts with a letter and ends at ':'.
[[nodiscard]] bool has_protocol(std::string_view text) noexcept;
// Whether a path leaves the folder it is given in: absolute, from a home folder, or through "..".
[[nodiscard]] bool leaves_folder(std::string_view path) noexcept;

// Output options placed before ffmpeg's output file. Refused: a further input ("-i", movie
// sources, option values loaded from files), a file of its own (a lone name, which ffmpeg
// takes for another output, log, pass, statistics and side files, muxers that write more
// files), any value with a protocol prefix or a path leaving the folder, and filter graphs
// whose filters open a file (through any option that names one, given by name or by place),
// load code, listen on the network or pass commands on to other filters.
void check_ffmpeg(const std::vector<std::string>& extra);

// Raw arguments for a download engine (yt-dlp for site links, aria2c for direct links). Both
// read any unambiguous prefix of a long option as that option, so a word is judged by every
// option it could stand for. Refused: options that run commands, load configuration, cookies,
// plugins or further inputs, start servers or detach, update the program, or write files of
// their own; an output name or folder leaving the save folder or naming an environment
// variable. Returns the first refused word, or none when the list passes.
[[nodiscard]] std::optional<std::string> engine_refusal(const std::vector<std::string>& args);

}  // namespace args
