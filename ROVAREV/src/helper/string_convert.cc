/*
 * Wraps the platform's wide/UTF-8 conversions and formats printf-style text into a std::string.
 */
#include "ROVAREV/src/helper/string_convert.h"

#include <cstdarg>
#include <cstdio>

#include "platform/wide_text.h"

namespace VELK {
namespace sHelper {

std::string WideToAnsi(const std::wstring& text) { return velk::platform::WideToUtf8(text); }

std::wstring AnsiToWide(const std::string& text) { return velk::platform::Utf8ToWide(text); }

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The size is measured on a copy because vsnprintf consumes the argument list; length + 1 leaves
  // room for the terminator, which is trimmed afterwards. A zero or negative length gives an empty
  // string.
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (length > 0) {
    out.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(length));
  }
  va_end(args);
  return out;
}

}  // namespace sHelper
}  // namespace VELK
