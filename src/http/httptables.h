#pragma once
// The two fixed tables of HTTP answers: reason phrases by status, and content types by file
// extension.

#include <cstddef>
#include <string_view>

namespace quarno {

// The reason phrase of a status, e.g. 413 => "Request Entity Too Large"; "" for unknown ones.
std::string_view reasonPhrase(int status);

// The content type for a file name by its extension (after the last "."), compared with
// letter case; "application/octet-stream" when the table lacks it, "" for a name without ".".
//   "main.js" => "application/javascript"   "main.js.map" => "application/octet-stream"
std::string_view contentTypeOfFile(std::string_view fileName);

// How many extensions the content-type table knows.
std::size_t contentTypeCount();

}  // namespace quarno
