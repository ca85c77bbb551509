/*
 * Finds where bytes in memory lie in the running executable's file. The constructor opens that
 * file and records its readable, unwritable mappings; offsetOf translates an address through them
 * and answers only once holds has compared the file's content. If setup fails there are no
 * segments, so offsetOf finds nothing.
 */
#include "base/programfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quarno {

ProgramFile::ProgramFile() {
  fd_ = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return;
  struct stat file {};
  FILE* maps = ::fopen("/proc/self/maps", "re");
  if (::fstat(fd_, &file) != 0 || maps == nullptr) {
    if (maps) ::fclose(maps);
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
    return;
  }
  // "start-end perms offset major:minor inode path": the executable's mappings are the ones
  // of its device and inode, which also holds when its path has been replaced since.
  std::array<char, 4096> line;
  while (::fgets(line.data(), static_cast<int>(line.size()), maps)) {
    std::uintmax_t start, end, offset, inode;
    unsigned major, minor;
    char perms[8];
    if (std::sscanf(line.data(), "%jx-%jx %7s %jx %x:%x %ju", &start, &end, perms, &offset, &major, &minor,
                    &inode) != 7) {
      continue;
    }
    // Writable mappings are left out because their memory may have changed from the file.
    if (perms[0] != 'r' || perms[1] != '-' || inode != file.st_ino || major != ::major(file.st_dev) ||
        minor != ::minor(file.st_dev)) {
      continue;
    }
    segments_.push_back(
        {static_cast<std::uintptr_t>(start), static_cast<std::uintptr_t>(end), static_cast<off_t>(offset)});
  }
  ::fclose(maps);
}

ProgramFile::~ProgramFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<off_t> ProgramFile::offsetOf(std::string_view bytes) const {
  const auto first = reinterpret_cast<std::uintptr_t>(bytes.data());
  for (const Segment& segment : segments_) {
    // Subtracting from the end avoids the overflow that first + size could cause. Bytes running
    // past the segment's end don't match it.
    if (first < segment.start || first >= segment.end || bytes.size() > segment.end - first) continue;
    // With a segment at 0x5000 and file offset 0x1000, bytes at 0x5200 give 0x1200.
    const off_t offset = segment.offset + static_cast<off_t>(first - segment.start);
    if (!holds(bytes, offset)) return std::nullopt;
    return offset;
  }
  return std::nullopt;
}

// Compares in pieces of up to 16384 bytes. A short read just advances `done`, while the file
// ending early counts as a mismatch. pread leaves the descriptor's position alone.
bool ProgramFile::holds(std::string_view bytes, off_t offset) const {
  std::array<char, 16384> chunk;
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t want = std::min(chunk.size(), bytes.size() - done);
    ssize_t n = ::pread(fd_, chunk.data(), want, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::memcmp(chunk.data(), bytes.data() + done, static_cast<std::size_t>(n)) != 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace quarno
