#pragma once
// The program's own executable file, so that its read-only data (the compiled-in dashboard)
// can go to a socket straight from the page cache with sendfile, rather than be copied from
// memory into the socket on every answer.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quarno {

class ProgramFile {
 public:
  // Opens the executable and notes where its read-only segments are mapped. When that fails
  // (no /proc), offsetOf() finds nothing and answers are copied as before.
  ProgramFile();
  ~ProgramFile();
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;

  // The descriptor to send from, or -1.
  int fd() const { return fd_; }

  // Where `bytes` lie in the file, when they lie whole in one read-only mapping of it and the
  // file holds exactly these bytes there (a mapping's pages could differ from the file, e.g.
  // relocated data made read-only afterwards). The comparison reads the file, so callers
  // remember the answer for bytes they send again.
  std::optional<off_t> offsetOf(std::string_view bytes) const;

 private:
  struct Segment {
    std::uintptr_t start, end;  // addresses
    off_t offset;               // of `start` in the file
  };
  bool holds(std::string_view bytes, off_t offset) const;

  int fd_ = -1;
  std::vector<Segment> segments_;
};

}  // namespace quarno
