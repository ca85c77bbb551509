/*
 * Resolves a path one symbolic link at a time, at each hop weighing the link's owner against the
 * process's effective user and the target's owner. The loop carries the target's lstat result over
 * as the next hop's `link`, so a chain passes only if every link in it does.
 */
#include "base/links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

namespace quarno {

std::expected<std::string, std::string> followTrustedLinks(const std::string& path) {
  std::string current = path;
  struct stat link {};
  // A failed lstat also returns the path unchanged, which leaves reporting the error to the
  // caller's own open.
  if (::lstat(current.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return current;

  for (int hops = 0; hops < 40; ++hops) {
    char text[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), text, sizeof text);
    // readlink cuts a long target without an error, so a completely filled buffer counts as
    // unreadable.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) {
      return std::unexpected(path + ": unreadable symbolic link");
    }
    std::string target(text, static_cast<std::size_t>(n));
    // A relative target counts from the link's own directory.
    auto slash = current.rfind('/');
    // From "conf/a", target "b" gives "conf/b" and "/b" stays "/b".
    std::string next =
        target.front() == '/' || slash == std::string::npos ? target : current.substr(0, slash + 1) + target;

    const bool ownLink = link.st_uid == ::geteuid();
    struct stat pointed {};
    if (::lstat(next.c_str(), &pointed) != 0) {
      if (errno == ENOENT && ownLink) return next;  // created where our own link says
      std::string reason = errno == ENOENT ? "the target is missing" : std::strerror(errno);
      if (!reason.empty())
        reason.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(reason.front())));
      return std::unexpected(path + ": symbolic link to " + target + " not followed: " + reason);
    }
    if (!ownLink && pointed.st_uid != link.st_uid) {
      return std::unexpected(path + ": symbolic link to " + target +
                             " not followed: its owner doesn't own the target");
    }
    if (!S_ISLNK(pointed.st_mode)) return next;
    current = std::move(next);
    link = pointed;
  }
  return std::unexpected(path + ": too many levels of symbolic links");
}

}  // namespace quarno
