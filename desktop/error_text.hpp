// What a person reads when something fails. The system's own errors carry a sentence of the
// catalogue, shown as it stands; an error that carries the words of a library, a transport or
// the operating system (SQLite, the JSON reader, the HTTP client, the file system) is shown as
// a catalogue sentence in the reader's language instead, and its own words go to the log.
#pragma once

#include <exception>
#include <string>
#include <system_error>

namespace klipso_desktop {

// The text a page shows for `error`: the outermost error's own text when it is the system's,
// else the catalogue's sentence for what went wrong (the error's whole text is logged then).
[[nodiscard]] std::string error_text(std::exception_ptr error) noexcept;
// Whether the outermost error's text is a library's, a transport's or the system's own.
[[nodiscard]] bool foreign(std::exception_ptr error) noexcept;
// Inside a catch block: rethrows the error being handled, wrapped in a context whose text is
// `error_text` when its own text is foreign, so that what keeps an error's text (a task's
// record) keeps the reader's sentence. The original stays nested inside.
[[noreturn]] void rethrow_shown();
// A file error's code as the reason after a colon ("…: the disk is full"); for a code the
// catalogue has no words for, a general reason. The caller logs the error's own text.
[[nodiscard]] std::string reason_text(std::error_code code);

}  // namespace klipso_desktop
