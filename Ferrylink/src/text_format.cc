/*
 * Formats printf-style arguments into a std::string and writes bytes as spaced upper-case
 * hexadecimal text.
 */
#include "Ferrylink/src/text_format.h"

#include <cstdio>

namespace ferrylink {

std::string StringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Measures the length on a copy, because a va_list is used up once it has been read.
  const int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    // The extra byte lets vsnprintf put its terminating null in the string's own terminator slot.
    vsnprintf(out.data(), out.size() + 1, format, args);
  }
  va_end(args);
  return out;
}

std::string HexBytes(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
    out.push_back(' ');
  }
  return out;
}

}  // namespace ferrylink
