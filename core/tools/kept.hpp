// Programs started to outlive this one (the desktop application that the browser's host
// starts): apart from the tools, whose trees die with their handles and with the program.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tools {

struct Command;

// Starts the command in a session of its own, not killed with this process, left alone by the
// sweeps of tools' leftovers and by `kill_all`. Standard input and output go to /dev/null;
// `err_fd`, when not negative, becomes its standard error. A thread of its own waits for its
// end, so it is always reaped, and hands `ended` the wait status, or none and the wait's error.
// Throws std::system_error when it cannot start.
void start_kept(const Command& command, int err_fd,
                std::function<void(std::optional<int> status, std::string error)> ended);

}  // namespace tools
