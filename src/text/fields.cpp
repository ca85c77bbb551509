#include "text/fields.h"

#include "text/ascii.h"

namespace quarno {
namespace {

// The key equals the ASCII field name under Unicode case folding: equalsIgnoringCase (ascii.h)
// plus the two letters beyond ASCII that fold onto ASCII ones, U+017F (long s) and U+212A
// (Kelvin sign).
//   ("conalertval", "ConAlertVal") => true   ("\xE2\x84\xAAey", "key") => true   ("ConEn ", "ConEn") => false
bool foldEquals(std::string_view key, std::string_view name) {
  std::size_t k = 0;
  for (char n : name) {
    if (k >= key.size()) return false;
    char folded;
    if (key.substr(k, 2) == "\xC5\xBF") {
      folded = 's';
      k += 2;
    } else if (key.substr(k, 3) == "\xE2\x84\xAA") {
      folded = 'k';
      k += 3;
    } else {
      folded = lowerAscii(key[k]);
      k += 1;
    }
    if (folded != lowerAscii(n)) return false;
  }
  return k == key.size();
}

}  // namespace

std::optional<std::size_t> selectField(std::string_view name, std::span<const RecordField> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == name) return i;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (foldEquals(name, fields[i].name)) return i;
  return std::nullopt;
}

}  // namespace quarno
