#include "app/bodydecode.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <charconv>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <span>
#include <variant>
#include <vector>

#include "text/ascii.h"
#include "text/blanks.h"
#include "text/hexdigits.h"
#include "text/json.h"

namespace quarno {
namespace {

using Decoded = std::expected<void, std::string>;

// Blanks in header parameters and around field values: spaces, tabs and line ends.
constexpr std::string_view blanks = " \t\r\n";

bool isBlank(char c) { return blanks.find(c) != std::string_view::npos; }

// ---- Choosing the decoder -------------------------------------------------------------------

// The content type that chooses the decoder.
//   "Application/VND.api+JSON; charset=utf-8" => "application/json"
//   "application/json; charset=utf-8"        => unchanged, lower-cased
//   "text/plain; x=a+json"                   => "text/plain"
std::string decoderType(std::string_view contentType) {
  std::string lowered = lowerAscii(contentType);
  std::size_t semicolon = lowered.find(';');
  std::size_t plus = lowered.find('+');
  if (plus != std::string::npos && plus < semicolon) {
    // The suffix replaces the subtype, which starts after the "/" (or the whole type without one).
    std::size_t slash = lowered.rfind('/', plus);
    std::string suffix =
        lowered.substr(plus + 1, semicolon == std::string::npos ? std::string::npos : semicolon - plus - 1);
    return slash == std::string::npos ? suffix : lowered.substr(0, slash + 1) + suffix;
  }
  if (semicolon != std::string::npos) lowered.resize(semicolon);
  return lowered;
}

// ---- Header parameters ----------------------------------------------------------------------

// The value of the parameter `name` (compared in lower case) in a header value such as a
// content type or a content disposition: a token or a quoted string with its escapes removed.
//   ("multipart/form-data; boundary=\"a b\"", "boundary") => "a b"
//   ("form-data; name=ConEn; filename=x.txt", "filename") => "x.txt"
std::optional<std::string> headerParameter(std::string_view header, std::string_view name) {
  std::size_t at = header.find(';');
  // A quoted value may hold ";" and "=", so the parameters are read left to right.
  while (at != std::string_view::npos && at < header.size()) {
    ++at;  // past ";"
    while (at < header.size() && isBlank(header[at])) ++at;
    std::size_t nameEnd = at;
    while (nameEnd < header.size() && header[nameEnd] != '=' && header[nameEnd] != ';') ++nameEnd;
    std::string_view parameter = trimBlanks(header.substr(at, nameEnd - at), blanks);
    std::string value;
    at = nameEnd;
    if (at < header.size() && header[at] == '=') {
      ++at;
      while (at < header.size() && isBlank(header[at])) ++at;
      if (at < header.size() && header[at] == '"') {
        for (++at; at < header.size() && header[at] != '"'; ++at) {
          if (header[at] == '\\' && at + 1 < header.size()) ++at;
          value += header[at];
        }
        if (at < header.size()) ++at;  // past the closing quote
      } else {
        std::size_t end = header.find(';', at);
        value = trimBlanks(
            header.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at), blanks);
        at = end == std::string_view::npos ? header.size() : end;
      }
    }
    if (equalsIgnoringCase(parameter, name)) return value;
    at = header.find(';', at);
  }
  return std::nullopt;
}

// ---- Field values in text form --------------------------------------------------------------

// Sets the field that `name` selects from the text of a form field or an XML element; names
// that select no field are skipped.
Decoded setFromText(std::span<const RecordField> fields, std::string_view name, std::string_view text) {
  std::optional<std::size_t> selected = selectField(name, fields);
  if (!selected) return {};
  const RecordField& field = fields[*selected];
  std::string_view value = trimBlanks(text, blanks);

  if (auto* target = std::get_if<std::string*>(&field.target)) {
    **target = std::string(text);
  } else if (auto* target = std::get_if<bool*>(&field.target)) {
    std::string lowered = lowerAscii(value);
    if (lowered == "true" || lowered == "1" || lowered == "on" || lowered == "yes") {
      **target = true;
    } else if (lowered.empty() || lowered == "false" || lowered == "0" || lowered == "off" ||
               lowered == "no") {
      **target = false;
    } else {
      return std::unexpected("field " + std::string(field.name) + " is not a boolean");
    }
  } else if (auto* target = std::get_if<std::int64_t*>(&field.target)) {
    if (value.empty()) {
      **target = 0;
      return {};
    }
    // from_chars takes a "-" but no "+".
    std::string_view digits = value.front() == '+' ? value.substr(1) : value;
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    bool signOnce = !(value.front() == '+' && !digits.empty() && digits.front() == '-');
    if (error != std::errc() || end != digits.data() + digits.size() || !signOnce) {
      return std::unexpected("field " + std::string(field.name) + " is not a 64-bit integer");
    }
    **target = number;
  }
  return {};
}

// ---- Form fields ----------------------------------------------------------------------------

// "a+b%26c" => "a b&c"; "%zz", "%4" => nothing
std::optional<std::string> formUnescape(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      plain += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexDigitValue(text[i + 1]), low = hexDigitValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      plain += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

Decoded decodeForm(std::string_view body, std::span<const RecordField> fields) {
  while (!body.empty()) {
    std::size_t end = body.find('&');
    std::string_view pair = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (pair.empty()) continue;
    std::size_t equals = pair.find('=');
    auto name = formUnescape(pair.substr(0, equals));
    auto value =
        formUnescape(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (!name || !value) return std::unexpected("malformed form body: a bad percent escape");
    if (auto set = setFromText(fields, *name, *value); !set) return set;
  }
  return {};
}

// ---- Multipart form -------------------------------------------------------------------------

// The text fields of a multipart/form-data body: each part between the delimiter lines
// "--boundary", up to the closing "--boundary--"; a part is its header lines, an empty line and
// its content. Parts with a filename are files and are skipped, and so are parts without a name.
Decoded decodeMultipart(std::string_view body, std::string_view contentType,
                        std::span<const RecordField> fields) {
  std::optional<std::string> boundary = headerParameter(contentType, "boundary");
  if (!boundary || boundary->empty()) return std::unexpected("multipart body without a boundary");
  const std::string delimiter = "--" + *boundary;
  const std::string separator = "\r\n" + delimiter;

  // The first delimiter opens the body or follows the preamble's line end.
  std::size_t at;
  if (body.starts_with(delimiter)) {
    at = delimiter.size();
  } else {
    at = body.find(separator);
    if (at == std::string_view::npos) return std::unexpected("malformed multipart body: no boundary line");
    at += separator.size();
  }
  for (;;) {
    // After a delimiter: "--" closes the body; otherwise blanks, then the line end.
    if (body.substr(at, 2) == "--") return {};
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (body.substr(at, 2) != "\r\n") return std::unexpected("malformed multipart body: bad boundary line");
    at += 2;

    std::size_t headersEnd = body.find("\r\n\r\n", at);
    std::size_t contentStart;
    if (body.substr(at, 2) == "\r\n") {  // a part without headers
      headersEnd = at;
      contentStart = at + 2;
    } else if (headersEnd == std::string_view::npos) {
      return std::unexpected("malformed multipart body: a part's headers are cut short");
    } else {
      contentStart = headersEnd + 4;
    }
    std::size_t contentEnd = body.find(separator, contentStart);
    if (contentEnd == std::string_view::npos) return std::unexpected("malformed multipart body: cut short");

    std::optional<std::string> name;
    bool isFile = false;
    std::string_view headers = body.substr(at, headersEnd - at);
    while (!headers.empty()) {
      std::size_t lineEnd = headers.find("\r\n");
      std::string_view line = headers.substr(0, lineEnd);
      headers = lineEnd == std::string_view::npos ? std::string_view() : headers.substr(lineEnd + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos ||
          !equalsIgnoringCase(trimBlanks(line.substr(0, colon), blanks), "content-disposition"))
        continue;
      std::string_view disposition = line.substr(colon + 1);
      name = headerParameter(disposition, "name");
      isFile = headerParameter(disposition, "filename").has_value() ||
               headerParameter(disposition, "filename*").has_value();
    }
    if (name && !isFile) {
      if (auto set = setFromText(fields, *name, body.substr(contentStart, contentEnd - contentStart)); !set)
        return set;
    }
    at = contentEnd + separator.size();
  }
}

// ---- XML --------------------------------------------------------------------------------------

// The element's text: its text and CDATA children, in order.
std::string elementText(const pugi::xml_node& element) {
  std::string text;
  for (const pugi::xml_node& child : element.children())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  return text;
}

Decoded decodeXml(std::string_view body, std::span<const RecordField> fields) {
  pugi::xml_document document;
  // Whitespace-only text is kept when it is an element's only child, so a blank text survives.
  pugi::xml_parse_result parsed =
      document.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!parsed) {
    return std::unexpected("malformed XML body: " + std::string(parsed.description()) + " at offset " +
                           std::to_string(parsed.offset));
  }
  std::vector<pugi::xml_node> roots;
  for (const pugi::xml_node& node : document.children())
    if (node.type() == pugi::node_element) roots.push_back(node);
  if (roots.size() != 1) return std::unexpected("malformed XML body: not exactly one root element");

  for (const pugi::xml_node& element : roots.front().children()) {
    if (element.type() != pugi::node_element) continue;
    std::optional<std::size_t> selected = selectField(element.name(), fields);
    if (!selected) continue;
    if (element.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; })) {
      return std::unexpected("element " + std::string(fields[*selected].name) + " holds elements");
    }
    if (auto set = setFromText(fields, element.name(), elementText(element)); !set) return set;
  }
  return {};
}

// ---- Decompression --------------------------------------------------------------------------

// Appends a decompressed chunk unless the whole would exceed the limit.
bool keepChunk(std::string& out, const void* chunk, std::size_t size) {
  if (out.size() + size > maxDecodedBody) return false;
  out.append(static_cast<const char*>(chunk), size);
  return true;
}

std::string tooLarge() {
  return "decompressed body larger than " + std::to_string(maxDecodedBody) + " bytes";
}

// gzip (one member or several in a row), or deflate: zlib-wrapped, or raw as some clients send.
std::expected<std::string, std::string> inflateBody(std::string_view body, bool gzip) {
  const char* what = gzip ? "gzip" : "deflate";
  int windowBits = 15 + 16;
  if (!gzip) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
    bool zlibHeader = body.size() >= 2 && (byte(0) & 0x0F) == 8 && (byte(0) >> 4) <= 7 &&
                      ((byte(0) << 8) | byte(1)) % 31 == 0;
    windowBits = zlibHeader ? 15 : -15;
  }
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK) return std::unexpected(std::string(what) + ": no memory");
  std::unique_ptr<z_stream, decltype(&inflateEnd)> end(&stream, inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());  // bodies are at most 4 MiB

  std::string out;
  unsigned char chunk[16384];
  for (;;) {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    int result = inflate(&stream, Z_NO_FLUSH);
    if (!keepChunk(out, chunk, sizeof chunk - stream.avail_out)) return std::unexpected(tooLarge());
    if (result == Z_STREAM_END) {
      if (stream.avail_in == 0) return out;
      // Another gzip member may follow; anything else after the stream is not part of it.
      if (gzip && stream.avail_in >= 2 && stream.next_in[0] == 0x1F && stream.next_in[1] == 0x8B) {
        inflateReset(&stream);
        continue;
      }
      return std::unexpected(std::string("malformed ") + what + " body: data after the end of the stream");
    }
    if (result == Z_BUF_ERROR && stream.avail_in == 0)
      return std::unexpected(std::string("malformed ") + what + " body: cut short");
    if (result != Z_OK) {
      return std::unexpected(std::string("malformed ") + what +
                             " body: " + (stream.msg != nullptr ? stream.msg : "no progress"));
    }
  }
}

std::expected<std::string, std::string> brotliBody(std::string_view body) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::unexpected("brotli: no memory");
  std::size_t availableIn = body.size();
  const auto* nextIn = reinterpret_cast<const std::uint8_t*>(body.data());

  std::string out;
  std::uint8_t chunk[16384];
  for (;;) {
    std::size_t availableOut = sizeof chunk;
    std::uint8_t* nextOut = chunk;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    if (!keepChunk(out, chunk, sizeof chunk - availableOut)) return std::unexpected(tooLarge());
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (availableIn != 0)
          return std::unexpected("malformed brotli body: data after the end of the stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return std::unexpected("malformed brotli body: cut short");
      default:
        return std::unexpected(std::string("malformed brotli body: ") +
                               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

// The body as the content encoding left it: decompressed, or as it stands.
std::expected<std::string, std::string> decodedBody(std::string_view contentEncoding, std::string_view body) {
  if (contentEncoding == "gzip") return inflateBody(body, true);
  if (contentEncoding == "deflate") return inflateBody(body, false);
  if (contentEncoding == "br" || contentEncoding == "brotli") return brotliBody(body);
  return std::string(body);
}

}  // namespace

std::expected<void, std::string> decodeSettingsBody(std::string_view contentType,
                                                    std::string_view contentEncoding, std::string_view body,
                                                    Settings& settings) {
  // Decoded into a copy, which replaces the record only when the whole body decoded.
  Settings posted = settings;
  auto fields = settingsFields(posted);
  std::string type = decoderType(contentType);

  Decoded decoded;
  if (type.starts_with("application/json")) {
    auto plain = decodedBody(contentEncoding, body);
    if (!plain) return std::unexpected(plain.error());
    auto applied = applyJsonObject(*plain, fields);
    if (!applied) decoded = std::unexpected(applied.error().message);
  } else if (type.starts_with("application/x-www-form-urlencoded")) {
    decoded = decodeForm(body, fields);
  } else if (type.starts_with("multipart/form-data")) {
    decoded = decodeMultipart(body, contentType, fields);
  } else if (type.starts_with("text/xml") || type.starts_with("application/xml")) {
    auto plain = decodedBody(contentEncoding, body);
    if (!plain) return std::unexpected(plain.error());
    decoded = decodeXml(*plain, fields);
  } else {
    return std::unexpected("Unprocessable Entity");
  }
  if (!decoded) return decoded;
  settings = std::move(posted);
  return {};
}

}  // namespace quarno
