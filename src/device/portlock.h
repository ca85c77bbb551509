#pragma once
// The serial port's one owner across programs: a lock file named after the device, as serial
// programs on Linux share it (the UUCP convention). quarno takes it at start and holds it for
// the whole run, although the port itself is opened and closed for each exchange, so that a
// second quarno (or a terminal program that honours the convention) never talks to the device
// between two of its exchanges.
//
//   /run/lock/LCK..ttyUSB0     "     12345\n": the holder's PID, ten characters right-aligned
//
// A lock whose PID no longer runs is stale and taken over; a live one refuses the start.

#include <optional>
#include <string>
#include <string_view>

namespace quarno {

inline constexpr std::string_view portLockDirectory = "/run/lock";

// The lock file's name for a device: its path below /dev with "/" as "_", or its last name
// elsewhere. The name is that of the device a link resolves to (resolvedDevice), so that
// /dev/serial/by-id/... and /dev/ttyUSB0 share one lock.
//   "/dev/ttyUSB0" => "LCK..ttyUSB0"    "/dev/pts/3" => "LCK..pts_3"    "/tmp/port" => "LCK..port"
std::string portLockName(std::string_view resolvedDevice);

// The lock file's text for a PID: ten characters, right-aligned, and a line feed.
//   12345 => "     12345\n"
std::string portLockText(long pid);

// The PID that a lock file's text names: decimal digits with blanks around them (the UUCP
// form, or a plain number); none for anything else (an empty file, one being written).
//   "     12345\n" => 12345    "12345" => 12345    "" => none    "12a" => none    "0\n" => none
std::optional<long> portLockHolder(std::string_view text);

struct PortLock {
  enum class Outcome {
    locked,       // this process holds the lock
    held,         // another live process holds it: `holder`
    unavailable,  // the lock directory can't be written: `reason`; no lock
  };
  Outcome outcome;
  std::string path;  // the lock file
  long holder = 0;
  std::string reason;
};

// Takes the lock of the port (a device name, a link to one, or a name that doesn't exist yet,
// which is then used as given) in `directory`. A stale lock (its PID gone, or no PID in it once
// it has had time to be written) is removed first. Once locked, SIGHUP (and SIGTERM and SIGINT
// where they aren't blocked) removes the lock file before it ends the process as it would have.
PortLock lockPort(const std::string& port, std::string_view directory = portLockDirectory);

// Removes the lock file that lockPort took, if any (before an orderly end of the process).
void releasePortLock();

}  // namespace quarno
