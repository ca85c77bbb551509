/*
 * Samples CPU, memory and TCP socket figures of this process and of the machine from /proc, and
 * serves them as JSON or as a page. The sampler's background thread takes one sample per period
 * and publishes it under a mutex; the HTTP handler only copies the latest one, so a request
 * doesn't read /proc itself. The CPU counters pass from sample to sample, since machine load is
 * the difference between two readings. The handler keeps a reference to the sampler, which must
 * outlive it.
 */
#include "webmetrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "embedded.h"
#include "json.h"
#include "numfmt.h"

namespace quarno {
namespace {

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
      // Pieces "ab\ncd" and "ef\n" give "ab" straight from the buffer, then "cdef" put together in
      // `carry`. Either view is valid only during the call, so a callback must copy what it keeps.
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

// An unreadable file gives "", which the callers' checks on field counts then skip.
std::string readSmallFile(const char* path) {
  std::string text;
  forEachLine(path, [&](std::string_view line) { text.append(line).push_back('\n'); });
  return text;
}

// The blank-separated fields of a line.
std::vector<std::string_view> fields(std::string_view line) {
  // The fields are views into the line's text, which must outlive them.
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

template <typename Number>
Number numberOr0(std::string_view text) {
  // Parsing stops at the first character that isn't part of the number: "12kB" gives 12. Text
  // without leading digits, or a value too large for the type, gives 0.
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} ? value : Number{};
}

// The inodes of the sockets among the process's descriptors, sorted.
std::vector<std::uint64_t> ownSocketInodes() {
  std::vector<std::uint64_t> inodes;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return inodes;
  int dirFd = ::dirfd(dir);
  char target[64];
  while (dirent* entry = ::readdir(dir)) {
    ssize_t n = ::readlinkat(dirFd, entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    // "socket:[12345]" has 14 characters: 8 before the number and 1 after it, so 14 - 9 = 5 are
    // taken.
    inodes.push_back(numberOr0<std::uint64_t>(link.substr(8, link.size() - 9)));
  }
  ::closedir(dir);
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

// Counts the TCP sockets of the machine and those among `own`.
void countTcpSockets(const std::vector<std::uint64_t>& own, std::int64_t& machine, std::int64_t& process) {
  machine = 0;
  process = 0;
  // A table that can't be opened, as on a machine without IPv6, simply adds nothing.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    bool header = true;
    forEachLine(table, [&](std::string_view line) {
      if (header) {
        header = false;
        return;
      }
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::vector<std::string_view> columns = fields(line);
      if (columns.size() < 10) return;
      ++machine;
      std::uint64_t inode = numberOr0<std::uint64_t>(columns[9]);
      // Sockets without an owning descriptor, such as those in TIME_WAIT, show inode 0: they count
      // for the machine only. The binary search relies on `own` being sorted.
      if (inode != 0 && std::binary_search(own.begin(), own.end(), inode)) ++process;
    });
  }
}

void sampleProcessCpu(MetricsFigures& figures) {
  std::string stat = readSmallFile("/proc/self/stat");
  // The command name in parentheses may itself contain blanks and ")", so fields are counted from
  // the last ")". Field n of the file is then rest[n - 3]: utime is 14 - 3 = 11.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return;
  // Fields from the third on: state ppid ... utime(14) stime(15) ... starttime(22).
  std::vector<std::string_view> rest = fields(std::string_view(stat).substr(close + 1));
  if (rest.size() < 20) return;
  double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double cpuSeconds = static_cast<double>(numberOr0<std::uint64_t>(rest[11]) + numberOr0<std::uint64_t>(rest[12])) /
                      ticksPerSecond;
  double startedAt = static_cast<double>(numberOr0<std::uint64_t>(rest[19])) / ticksPerSecond;
  std::string uptime = readSmallFile("/proc/uptime");
  double now = std::strtod(uptime.c_str(), nullptr);
  // Both times count from boot, so this averages over the life of the process and needs no earlier
  // sample. The check keeps the divisor positive, also when the uptime couldn't be read and `now`
  // is 0.
  if (now > startedAt) figures.PidCpu = cpuSeconds / (now - startedAt) * 100 / 10;
}

void sampleMachineCpu(MetricsFigures& figures, CpuCounters& previous) {
  std::string stat = readSmallFile("/proc/stat");
  std::vector<std::string_view> cpu = fields(std::string_view(stat).substr(0, stat.find('\n')));
  if (cpu.size() < 9 || cpu[0] != "cpu") return;
  // user nice system idle iowait irq softirq steal
  std::uint64_t values[8];
  for (int i = 0; i < 8; ++i) values[i] = numberOr0<std::uint64_t>(cpu[static_cast<std::size_t>(i) + 1]);
  CpuCounters now;
  for (std::uint64_t v : values) now.total += v;
  now.busy = now.total - values[3] - values[4];
  // Busy up by 100 ticks while the total rose by 400 gives 25. With `previous` still zero the
  // figure is the average since boot. The counters are unsigned, so a busy count that went back
  // would wrap around without this check.
  if (now.total > previous.total && now.busy >= previous.busy) {
    figures.OsCpu = static_cast<double>(now.busy - previous.busy) / static_cast<double>(now.total - previous.total) * 100;
  }
  // Stored even when no figure was set, so that the next difference starts from this reading.
  previous = now;
}

void sampleMemory(MetricsFigures& figures) {
  long pageSize = ::sysconf(_SC_PAGESIZE);
  std::vector<std::string_view> statm;
  std::string statmText = readSmallFile("/proc/self/statm");
  statm = fields(statmText);
  // The second field is the resident size in pages: 2500 pages of 4096 bytes give 10240000.
  if (statm.size() >= 2) figures.PidRam = numberOr0<std::int64_t>(statm[1]) * pageSize;

  std::int64_t total = 0;
  std::int64_t available = 0;
  forEachLine("/proc/meminfo", [&](std::string_view line) {
    std::vector<std::string_view> columns = fields(line);
    if (columns.size() < 2) return;
    if (columns[0] == "MemTotal:") total = numberOr0<std::int64_t>(columns[1]) * 1024;
    if (columns[0] == "MemAvailable:") available = numberOr0<std::int64_t>(columns[1]) * 1024;
  });
  figures.OsTotalRam = total;
  // Memory the kernel can reclaim, such as page cache, is part of "available" and so doesn't count
  // as used.
  figures.OsRam = total >= available ? total - available : 0;
}

// A figure that can't be written (not finite) reads as 0.
std::string number(double value) { return jsonNumber(value).value_or("0"); }

}  // namespace

MetricsFigures sampleMetrics(CpuCounters& previous) {
  MetricsFigures figures;
  sampleProcessCpu(figures);
  sampleMachineCpu(figures, previous);
  sampleMemory(figures);
  std::string loadavg = readSmallFile("/proc/loadavg");
  // Takes only the first number, the one-minute average; empty text gives 0.
  figures.OsLoadAvg = std::strtod(loadavg.c_str(), nullptr);
  countTcpSockets(ownSocketInodes(), figures.OsConns, figures.PidConns);
  return figures;
}

std::string metricsJson(const MetricsFigures& f) {
  std::string process = JsonObjectWriter()
                            .raw("cpu", number(f.PidCpu))
                            .integer("ram", f.PidRam)
                            .integer("conns", f.PidConns)
                            .finish();
  std::string machine = JsonObjectWriter()
                            .raw("cpu", number(f.OsCpu))
                            .integer("ram", f.OsRam)
                            .integer("total_ram", f.OsTotalRam)
                            .raw("load_avg", number(f.OsLoadAvg))
                            .integer("conns", f.OsConns)
                            .finish();
  // Both parts are finished JSON objects, so they go in raw; as strings they would be quoted.
  return JsonObjectWriter().raw("pid", process).raw("os", machine).finish();
}

MetricsSampler::MetricsSampler(std::chrono::milliseconds period) : period_(period) {
  // Sampled before the thread starts, so latest() has real figures from the beginning and no lock
  // is needed yet.
  figures_ = sampleMetrics(counters_);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

MetricsSampler::~MetricsSampler() = default;  // the jthread asks the task to stop and joins it

MetricsFigures MetricsSampler::latest() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

void MetricsSampler::run(std::stop_token stop) {
  std::mutex sleepMutex;
  std::condition_variable_any sleeper;
  for (;;) {
    {
      std::unique_lock lock(sleepMutex);
      // Nothing notifies `sleeper`: the wait ends when the period is over or at once on a stop
      // request, so destruction needn't sit out a long period.
      if (sleeper.wait_for(lock, stop, period_, [] { return false; }) || stop.stop_requested()) return;
    }
    // Sampled before the lock is taken, so that latest() waits only for the copy, not for the
    // reads of /proc.
    MetricsFigures next = sampleMetrics(counters_);
    std::lock_guard lock(mutex_);
    figures_ = next;
  }
}

WebHandler monitorHandler(const MetricsSampler& sampler) {
  return answerNow([&sampler](const WebRequest& request, WebResponse& response) -> WebResult {
    // A "GET" route also takes HEAD, which is therefore answered 405 here.
    if (request.method != "GET") return failStatus(405);
    // The whole header value must match: "application/json, text/html" gets the page.
    if (request.header("Accept") == "application/json") {
      response.json(metricsJson(sampler.latest()));
    } else {
      response.setContentType("text/html; charset=utf-8");
      response.staticBytes(monitorPage());
    }
    return {};
  });
}

std::string_view monitorPage() {
  // web/monitor/monitor.html, self-contained: the charts are drawn by the page's own script, so
  // that the page works on a network without access to the internet.
  static const std::string_view page = [] {
    // Searched once, on the first call; later calls return the same view. Without that entry the
    // page is empty.
    for (const EmbeddedFile& file : embeddedMonitorFiles()) {
      if (file.path == "web/monitor/monitor.html") return file.data;
    }
    return std::string_view();
  }();
  return page;
}

}  // namespace quarno
