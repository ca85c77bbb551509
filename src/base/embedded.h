#pragma once
// The files compiled into the program at build time: the dashboard (generated from web/build)
// and the metrics page (from web/monitor).

#include <span>
#include <string_view>

namespace quarno {

struct EmbeddedFile {
  std::string_view path;  // relative, "/" between elements, e.g. "web/build/index.html"
  std::string_view data;  // the file's bytes, static for the whole run
};

// Every dashboard file, sorted by path.
std::span<const EmbeddedFile> embeddedFiles();

// The metrics page's files, sorted by path: "web/monitor/monitor.html".
std::span<const EmbeddedFile> embeddedMonitorFiles();

}  // namespace quarno
