/*
 * Builds the page of figures that a monitoring system fetches. Each request gathers the current
 * figures into one ScrapeFigures, and scrapeText turns that into text through a Writer, so the
 * formatting touches no shared state and depends only on the struct it is given. The process
 * figures are read from the system anew each time, and a source that fails leaves its fields at 0
 * and the rest of the page intact.
 */
#include "app/webscrape.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>

#include "base/proctext.h"
#include "base/uptime.h"
#include "text/numfmt.h"

namespace quarno {
namespace {

// A value of the text format: integers as such, other numbers in their shortest form.
//   23.5 => "23.5", 1765843200.5 => "1765843200.5", 1e-05 => "1e-05", inf => "+Inf", nan => "NaN"
std::string value(double number) {
  // std::to_chars would write "inf" and "nan", which aren't the spellings promised above, so these
  // go another way.
  if (!std::isfinite(number)) return logNumber(number);
  char text[64];
  // The shortest form of a double has at most 24 characters, so 64 can't overflow and the error
  // code needs no check. to_chars adds no terminating null; the returned end pointer bounds the
  // string.
  return std::string(text, std::to_chars(text, text + sizeof text, number).ptr);
}
// Integers have their own overloads because the double one would write 1000000 as "1e+06" and
// round counts above 2^53. A plain int argument is ambiguous between the three, so cast it first.
std::string value(std::uint64_t number) { return std::to_string(number); }
std::string value(std::int64_t number) { return std::to_string(number); }

// Collects the page in call order. It checks neither names nor order: the caller must write a
// family's samples right after its header, under the same name. Help and label texts go in
// unescaped, so they must not hold a raw line feed.
class Writer {
 public:
  // "# HELP" and "# TYPE" of a family; its samples follow.
  Writer& family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    return *this;
  }
  // One sample; `labels` is "" or `name="value"`.
  Writer& sample(std::string_view name, std::string_view labels, const std::string& value) {
    text_.append(name);
    if (!labels.empty()) text_.append("{").append(labels).append("}");
    text_.append(" ").append(value).append("\n");
    return *this;
  }
  // Moves the text out, so it is the last call on a Writer.
  std::string finish() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

ProcessFigures processFigures() {
  ProcessFigures figures;
  if (std::optional<ProcessStat> stat = readProcessStat()) {
    // The kernel counts these times in clock ticks. At 100 ticks a second, 250 user and 50 system
    // ticks give 3.0 seconds; dividing as doubles keeps the fractions.
    double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    figures.cpuSeconds = static_cast<double>(stat->userTicks + stat->systemTicks) / ticks;
    // The start is counted in ticks since boot, so the boot time makes it a Unix time: 1765843000
    // + 20050 / 100 = 1765843200.5.
    figures.startTime = static_cast<double>(bootTime()) + static_cast<double>(stat->startTicks) / ticks;
    figures.virtualBytes = static_cast<std::int64_t>(stat->virtualBytes);
    // Resident memory comes in pages, unlike the virtual size: 1000 pages of 4096 bytes are
    // 4096000.
    figures.residentBytes = static_cast<std::int64_t>(stat->residentPages) * ::sysconf(_SC_PAGESIZE);
  }
  figures.openDescriptors = static_cast<std::int64_t>(openDescriptorCount());
  rlimit limit{};
  // An unlimited soft limit has no number to show, so the field keeps its 0, as it does when the
  // call fails.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    figures.maxDescriptors = static_cast<std::int64_t>(limit.rlim_cur);
  }
  return figures;
}

std::string scrapeText(const ScrapeFigures& f) {
  Writer out;
  // Header and sample are dropped together, so a failed reading shows as a gap, not as an old or
  // zero temperature. The next family is written either way and tells why.
  if (f.reading.valid) {
    out.family("quarno_temperature_celsius", "gauge", "The latest temperature read from the device.")
        .sample("quarno_temperature_celsius", "", value(f.reading.value));
  }
  out.family("quarno_reading_valid", "gauge", "1 when the latest reading attempt gave a temperature, else 0.")
      .sample("quarno_reading_valid", "", f.reading.valid ? "1" : "0");
  out.family("quarno_device_exchanges_total", "counter",
             "Exchanges with the device: ok with a reply line, failed without one.")
      .sample("quarno_device_exchanges_total", "result=\"ok\"", value(f.tallies.exchangesOk))
      .sample("quarno_device_exchanges_total", "result=\"failed\"", value(f.tallies.exchangesFailed));
  out.family("quarno_cloud_reports_total", "counter",
             "State reports to the cloud service: ok (2xx), rejected (another status), failed (no answer).")
      .sample("quarno_cloud_reports_total", "result=\"ok\"", value(f.tallies.reportsOk))
      .sample("quarno_cloud_reports_total", "result=\"rejected\"", value(f.tallies.reportsRejected))
      .sample("quarno_cloud_reports_total", "result=\"failed\"", value(f.tallies.reportsFailed));
  out.family("quarno_cloud_active", "gauge",
             "1 when the cloud service has confirmed the linked account, else 0.")
      .sample("quarno_cloud_active", "", f.cloudActive ? "1" : "0");
  out.family("quarno_uptime_seconds", "gauge", "Seconds since the program started.")
      .sample("quarno_uptime_seconds", "", value(f.uptimeSeconds));
  out.family("quarno_http_requests_total", "counter", "HTTP answers sent, by status code.");
  // One sample for each status: {200: 3, 404: 1} gives two lines. With no answers yet, the header
  // stands alone.
  for (const StatusCount& answered : f.answers) {
    out.sample("quarno_http_requests_total", "code=\"" + std::to_string(answered.status) + "\"",
               value(answered.count));
  }
  // These names lack the program's prefix because they are the customary ones of Prometheus client
  // libraries, which ready-made dashboards look for.
  const ProcessFigures& p = f.process;
  out.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.")
      .sample("process_cpu_seconds_total", "", value(p.cpuSeconds));
  out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.")
      .sample("process_resident_memory_bytes", "", value(p.residentBytes));
  out.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.")
      .sample("process_virtual_memory_bytes", "", value(p.virtualBytes));
  out.family("process_open_fds", "gauge", "Number of open file descriptors.")
      .sample("process_open_fds", "", value(p.openDescriptors));
  out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.")
      .sample("process_max_fds", "", value(p.maxDescriptors));
  out.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.")
      .sample("process_start_time_seconds", "", value(p.startTime));
  return out.finish();
}

// The handler keeps references to both arguments, so they must outlive it. The figures are loaded
// one after another, not as one snapshot, so a reading and the tallies may be from slightly
// different moments.
WebHandler scrapeHandler(const SharedReading& reading, const std::atomic<bool>& active) {
  return answerNow([&reading, &active](const WebRequest&, WebResponse& response) -> WebResult {
    ScrapeFigures figures;
    figures.reading = reading.load();
    figures.cloudActive = active.load();
    // The steady clock keeps the uptime right when the system time is changed.
    figures.uptimeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    figures.tallies = tallies();
    figures.answers = answerCounts();
    figures.process = processFigures();
    response.setContentType(scrapeContentType);
    response.text(scrapeText(figures));
    return {};
  });
}

}  // namespace quarno
