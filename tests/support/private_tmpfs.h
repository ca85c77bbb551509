#pragma once
// Small tmpfs file systems of a test's own, to run writes out of space or inodes: mounted in a
// mount namespace private to the test process (and the children it starts), so that nothing
// else on the machine sees them. Needs root.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quarno::test {

// Moves the calling process into a mount namespace of its own, once. Why that isn't possible,
// or "". Call it from the test's own thread, before starting the children that should see the
// mounts.
inline std::string enterPrivateMounts() {
  static const std::string reason = []() -> std::string {
    if (::geteuid() != 0) return "needs root to mount a file system of its own";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making the mounts private: ") + std::strerror(errno);
    }
    return "";
  }();
  return reason;
}

// A tmpfs over the directory `dir` with the mount options `options`, e.g.
// "size=256k,nr_inodes=16,mode=0755"; detached when the object goes, so that a process still
// working in it keeps it until it ends. `type` "ramfs" gives a file system in memory without
// limits and without fallocate.
class Tmpfs {
 public:
  Tmpfs(std::string dir, const std::string& options, const std::string& type = "tmpfs")
      : dir_(std::move(dir)) {
    if (::mount("quarno-test", dir_.c_str(), type.c_str(), 0, options.c_str()) != 0) {
      throw std::runtime_error("mount " + type + " on " + dir_ + ": " + std::strerror(errno));
    }
  }
  ~Tmpfs() { ::umount2(dir_.c_str(), MNT_DETACH); }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

// Binds the file `source` over the file `target`, detached when the object goes.
class BindMount {
 public:
  BindMount(const std::string& source, std::string target) : target_(std::move(target)) {
    if (::mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error("bind " + source + " on " + target_ + ": " + std::strerror(errno));
    }
  }
  ~BindMount() { ::umount2(target_.c_str(), MNT_DETACH); }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

 private:
  std::string target_;
};

// Makes the mount at `dir` read-only: whatever is created or changed there fails with EROFS,
// except in what is mounted on top of it.
inline void remountReadOnly(const std::string& dir) {
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    throw std::runtime_error("remount " + dir + " read-only: " + std::strerror(errno));
  }
}

// Fills the file system of the directory `dir` up with the file `dir`/`name`, which grows until
// no byte more fits. Removing the file gives the room back.
inline void useUpSpace(const std::string& dir, const std::string& name = "filler") {
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("create " + path + ": " + std::strerror(errno));
  char block[4096] = {};
  // Whole blocks, then single bytes for a last partly used block.
  for (std::size_t size : {sizeof block, std::size_t{1}}) {
    while (::write(fd, block, size) > 0) {
    }
  }
  int failure = errno;
  ::close(fd);
  if (failure != ENOSPC) throw std::runtime_error("filling " + path + ": " + std::strerror(failure));
}

// Takes every free inode of the file system of the directory `dir` with empty files
// `dir`/`prefix`0, 1, ... Returns how many it made.
inline int useUpInodes(const std::string& dir, const std::string& prefix = "inode-") {
  for (int n = 0;; ++n) {
    std::string path = dir + "/" + prefix + std::to_string(n);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == ENOSPC) return n;
      throw std::runtime_error("create " + path + ": " + std::strerror(errno));
    }
    ::close(fd);
  }
}

}  // namespace quarno::test
