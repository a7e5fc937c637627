/*
 * Escapes text byte by byte for a log line: printable ASCII passes, a backslash doubles, and any
 * other byte becomes \x plus two lowercase hex digits.
 */
#include "platform/printable.h"

namespace velk::platform {

std::string Printable(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace velk::platform
