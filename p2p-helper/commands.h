#pragma once

#include "p2p-helper/shared.h"

#include <optional>
#include <string>

namespace quelto::p2p {

// The command protocol: JSON lines in on standard input, JSON lines out on standard output.

// Writes one event line: {"kind":…} followed by "sdp", "port" and "route" when set, in that order.
void writeEvent(const char *kind, const std::string &sdp = {}, int port = 0, const std::string &route = {});

// The command of one line; none when the line is not a command.
std::optional<Command> decodeCommand(const std::string &line);

// Starts the reader of standard input. When reading ends for any reason it closes the queue and
// cancels everything, so the end of the input ends every wait.
void readCommands();

// The next command, or none when the queue closed (a pending command is taken first).
std::optional<Command> nextCommand();

} // namespace quelto::p2p
