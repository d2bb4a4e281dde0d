// The sentence a person reads for an error whose own text is a library's, a transport's or the
// operating system's (SQLite, the JSON reader, the HTTP client, the file system). The system's
// own errors already carry a sentence of the catalogue and keep it.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace plain {

// The catalogue's sentence for the outermost `error` when its text is foreign; none when its
// own text is the system's.
[[nodiscard]] std::optional<std::string> sentence(const std::exception& error);
// What to show or keep for `error`: its own text when that is the system's, else the
// catalogue's sentence, with the error's whole text logged.
[[nodiscard]] std::string text(const std::exception& error) noexcept;

}  // namespace plain
