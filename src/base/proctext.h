#pragma once
// The one place where the process reads the kernel's files under /proc: a file line by line or
// whole, its blank-separated fields and numbers, and the count of the process's descriptors.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarno {

// Calls `line` for every line of a file, reading it in pieces so that a large file (the
// socket tables of a busy machine) never sits in memory whole. False when it can't be read.
template <typename Line>
bool forEachLine(const char* path, Line line) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char piece[16384];
  std::string carry;
  for (;;) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view rest(piece, static_cast<std::size_t>(n));
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
      if (carry.empty()) {
        line(rest.substr(0, end));
      } else {
        carry.append(rest.substr(0, end));
        line(std::string_view(carry));
        carry.clear();
      }
      rest.remove_prefix(end + 1);
    }
    carry.append(rest);
  }
  ::close(fd);
  if (!carry.empty()) line(std::string_view(carry));
  return true;
}

// The blank-separated fields of a line.
//   ("  cpu  12 3\t4") => {"cpu", "12", "3", "4"}
inline std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// ("42") => 42;  ("x"), ("") => 0
template <typename Number>
Number numberOr0(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} ? value : Number{};
}

// The whole of a file of /proc, each line ended by "\n", or "" when it can't be read.
inline std::string readProcFile(const char* path) {
  std::string text;
  forEachLine(path, [&](std::string_view line) { text.append(line).push_back('\n'); });
  return text;
}

// The figures of /proc/self/stat that the metrics and scrape pages show, in the kernel's units.
struct ProcessStat {
  std::uint64_t userTicks = 0;
  std::uint64_t systemTicks = 0;
  std::uint64_t startTicks = 0;  // after the machine's boot
  std::uint64_t virtualBytes = 0;
  std::uint64_t residentPages = 0;
};

// /proc/self/stat, read from after the program's name (which may hold blanks and parentheses);
// nothing where it can't be read.
inline std::optional<ProcessStat> readProcessStat() {
  std::string stat = readProcFile("/proc/self/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // From the field after the name: state(0) ... utime(11) stime(12) ... starttime(19) vsize(20)
  // rss(21).
  std::vector<std::string_view> rest = fields(std::string_view(stat).substr(close + 1));
  if (rest.size() < 22) return std::nullopt;
  return ProcessStat{numberOr0<std::uint64_t>(rest[11]), numberOr0<std::uint64_t>(rest[12]),
                     numberOr0<std::uint64_t>(rest[19]), numberOr0<std::uint64_t>(rest[20]),
                     numberOr0<std::uint64_t>(rest[21])};
}

// The machine's boot time in seconds since the epoch ("btime" of /proc/stat), read once.
inline std::uint64_t bootTime() {
  static const std::uint64_t seconds = [] {
    std::uint64_t found = 0;
    forEachLine("/proc/stat", [&found](std::string_view line) {
      std::vector<std::string_view> words = fields(line);
      if (words.size() >= 2 && words[0] == "btime") found = numberOr0<std::uint64_t>(words[1]);
    });
    return found;
  }();
  return seconds;
}

// The descriptors that the process holds open: the entries of /proc/self/fd, less the one that
// the listing itself takes. 0 where /proc can't be read.
inline std::size_t openDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (numberOr0<int>(entry->d_name) == own) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace quarno
