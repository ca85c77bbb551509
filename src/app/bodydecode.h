#pragma once
// The body of a posted settings record, decoded by its content type: JSON, form fields, the text
// fields of a multipart form, or XML. JSON and XML bodies may arrive compressed.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/models.h"

namespace quarno {

// The most that a compressed body may expand to, the same as the largest body the server takes.
inline constexpr std::size_t maxDecodedBody = 4u << 20;

// Decodes `body` into `settings`, which arrives at its zero values. `contentType` and
// `contentEncoding` are the request's header values, "" when absent. The error is one line for
// the log, and a failure leaves `settings` as it was.
//
// The decoder is chosen by the content type, lower-cased; a "+suffix" before the first ";"
// becomes the subtype and the parameters are dropped; then the start of the result decides:
//   "application/json; charset=utf-8"          => JSON
//   "Application/VND.api+JSON; charset=utf-8"  => "application/json" => JSON
//   "text/plain; x=a+json"                     => "text/plain" => "Unprocessable Entity"
//   "application/x-www-form-urlencoded"        => form fields
//   "multipart/form-data; boundary=XyZ"        => the text fields of the form (boundary "XyZ")
//   "text/xml", "application/xml"              => XML
//   "", "text/plain"                           => fails with "Unprocessable Entity"
//
// JSON: the reading rules of the settings file (a value of the wrong kind fails; null leaves a
// field at zero; a top-level null gives the all-zero record).
//
// Form fields, multipart text fields and XML elements name fields as JSON keys do (selectField
// of text/fields.h); other names are skipped, and a repeated name is applied again, so
// the last one wins. Multipart parts that carry a filename are files and are skipped. Values:
//   text fields:    the value as it stands (form fields percent-decoded, "+" as a blank)
//   boolean fields: "true", "1", "on", "yes" => true; "false", "0", "off", "no", "" => false
//                   (any letter case, blanks around ignored); anything else fails
//   integer fields: "42", "+42", "-7", " 007 " => 42, 42, -7, 7; "" => 0 (blanks around
//                   ignored); "1.5", "1e3", "0x10", "9223372036854775808", "4 2" fail
//   "ConAlertVal=5&conalertval=6&Other=x"  => ConAlertVal 6
//   "ConEn=%zz"                            => fails (malformed escape)
//
// XML: one root element of any name; its child elements set the fields, with their text (text
// and CDATA) as the value. A field's element that holds elements fails; other elements, the
// root's attributes and text, comments and processing instructions are ignored. No document
// type definition is read and no entity beyond the five predefined ones and character
// references is expanded.
//   <Settings><ConEn>on</ConEn><ConAlias>A&amp;B</ConAlias></Settings> => ConEn true, "A&B"
//   <s><ConAlias><b>x</b></ConAlias></s>                               => fails
//
// A "Content-Encoding" of exactly "gzip", "deflate" (zlib-wrapped or raw), "br" or "brotli"
// decompresses a JSON or XML body first; any other value leaves the body as it is. A body that
// doesn't decompress, or whose data goes on after the end of the compressed stream, fails, and
// so does one that would expand beyond maxDecodedBody: decompression stops there, so a small
// body can't make the process allocate more.
std::expected<void, std::string> decodeSettingsBody(std::string_view contentType,
                                                    std::string_view contentEncoding, std::string_view body,
                                                    Settings& settings);

}  // namespace quarno
