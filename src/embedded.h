#pragma once
// The dashboard files compiled into the program (generated from web/build at build time).

#include <span>
#include <string_view>

namespace quarno {

struct EmbeddedFile {
  std::string_view path;  // relative, "/" between elements, e.g. "web/build/index.html"
  std::string_view data;  // the file's bytes, static for the whole run
};

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> embeddedFiles();

}  // namespace quarno
