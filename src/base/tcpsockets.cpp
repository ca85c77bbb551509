#include "base/tcpsockets.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "base/proctext.h"

namespace quarno {
namespace {

// The sockets in use from a summary line, and those in TIME_WAIT where it has them.
//   "TCP: inuse 5 orphan 0 tw 4 alloc 6 mem 230" => 5 + 4
//   "TCP6: inuse 2"                               => 2
std::optional<std::int64_t> summaryCount(const char* path, std::string_view protocol) {
  std::optional<std::int64_t> count;
  forEachLine(path, [&](std::string_view line) {
    std::vector<std::string_view> columns = fields(line);
    if (columns.empty() || columns[0] != protocol) return;
    count = 0;
    for (std::size_t i = 1; i + 1 < columns.size(); i += 2) {
      if (columns[i] == "inuse" || columns[i] == "tw") *count += numberOr0<std::int64_t>(columns[i + 1]);
    }
  });
  return count;
}

// Counts the half-open TCP sockets of one address family (a request that has not been accepted
// yet, listed as SYN_RECV) from a dump of the kernel's socket diagnostics that asks for that
// state alone, so that the others are passed over inside the kernel. Nothing when the kernel
// refuses or the dump breaks off.
std::optional<std::int64_t> halfOpen(int channel, std::uint8_t family) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = family;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1U << TCP_SYN_RECV;  // the kernel's own request sockets included
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(channel, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }

  // The replies: one record per socket, many to a datagram, then a closing message.
  alignas(nlmsghdr) char buffer[32768];
  std::int64_t count = 0;
  for (;;) {
    ssize_t n = ::recv(channel, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    auto length = static_cast<unsigned int>(n);
    for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(reply, length);
         reply = NLMSG_NEXT(reply, length)) {
      if (reply->nlmsg_seq != family) continue;
      if (reply->nlmsg_type == NLMSG_DONE) return count;
      if (reply->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY) ++count;
    }
  }
}

// The inodes of the sockets among the process's descriptors, sorted: a stat of each entry of
// /proc/self/fd, which follows the entry to the open file itself. Only the descriptors in use
// are looked at, and none of them is touched: the server's threads open and close sockets while
// this runs, and a descriptor closed meanwhile is only missing from the list.
std::vector<std::uint64_t> ownSocketInodes() {
  std::vector<std::uint64_t> inodes;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return inodes;
  const int self = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    struct stat info {};
    if (::fstatat(self, entry->d_name, &info, 0) == 0 && S_ISSOCK(info.st_mode)) inodes.push_back(info.st_ino);
  }
  ::closedir(directory);
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

}  // namespace

std::optional<std::int64_t> machineTcpSockets() {
  std::optional<std::int64_t> inUse = summaryCount("/proc/net/sockstat", "TCP:");
  if (!inUse) return std::nullopt;
  // Without IPv6 there is neither a summary nor a table for it.
  std::int64_t machine = *inUse + summaryCount("/proc/net/sockstat6", "TCP6:").value_or(0);

  int channel = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (channel < 0) return std::nullopt;
  std::optional<std::int64_t> halfOpen4 = halfOpen(channel, AF_INET);
  std::optional<std::int64_t> halfOpen6 = halfOpen4 ? halfOpen(channel, AF_INET6) : std::nullopt;
  ::close(channel);
  if (!halfOpen6) return std::nullopt;
  return machine + *halfOpen4 + *halfOpen6;
}

std::optional<TcpSocketCounts> tableTcpSockets(bool countProcess) {
  const std::vector<std::uint64_t> own = countProcess ? ownSocketInodes() : std::vector<std::uint64_t>{};
  TcpSocketCounts counts;
  bool read = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    bool header = true;
    read |= forEachLine(table, [&](std::string_view line) {
      if (header) {
        header = false;
        return;
      }
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::vector<std::string_view> columns = fields(line);
      if (columns.size() < 10) return;
      ++counts.machine;
      std::uint64_t inode = numberOr0<std::uint64_t>(columns[9]);
      if (inode != 0 && std::binary_search(own.begin(), own.end(), inode)) ++counts.process;
    });
  }
  if (!read) return std::nullopt;
  return counts;
}

}  // namespace quarno
