#pragma once
// Counting TCP sockets: those open on the machine (in the process's network namespace, IPv4 and
// IPv6, every state but closed: listening, connected, closing, in TIME_WAIT and half-open,
// which is what /proc/net/tcp and tcp6 list) and those among them that the process holds.

#include <cstdint>
#include <optional>

namespace quarno {

// The machine's figure from the kernel's summaries (/proc/net/sockstat and sockstat6: sockets
// in use and in TIME_WAIT) and, for the half-open ones that the summaries leave out, a dump of
// the kernel's socket diagnostics asking for those alone. Its cost hardly grows with the
// sockets. Nothing where the summaries or the diagnostics can't be read.
std::optional<std::int64_t> machineTcpSockets();

struct TcpSocketCounts {
  std::int64_t machine = 0;
  std::int64_t process = 0;
};

// Both figures from the tables /proc/net/tcp and tcp6, the process's among them found by the
// inodes of its descriptors: a walk of every socket, dear with tens of thousands of them.
// Without `countProcess`, the process's figure is left at 0 and its descriptors aren't looked
// at (for a caller that knows it otherwise). Nothing where neither table can be read.
std::optional<TcpSocketCounts> tableTcpSockets(bool countProcess = true);

}  // namespace quarno
