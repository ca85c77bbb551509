#pragma once
// The process-wide logger: one line per message, "2024/03/01 14:05:09 message", written to
// standard error until the log switch sends every line of every task to quarno.log.

#include <expected>
#include <string>
#include <string_view>

namespace quarno {

// Writes one line with the local date and time in front. Safe from any thread; a line is
// written with a single write, so lines of different tasks never interleave. A write that
// fails (a full disk, a closed pipe) loses the line and nothing else.
void logLine(std::string_view message);

// Opens `path` for appending (created 0666 less the umask) and sends every later line there.
// A symbolic link is followed only when trusted (links.h). The error is the text of the
// failed open, e.g. "open quarno.log: permission denied", or "open quarno.log: symbolic link
// to /etc/shadow not followed: its owner doesn't own the target".
std::expected<void, std::string> logToFile(const std::string& path);

// Logs the message and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace quarno
