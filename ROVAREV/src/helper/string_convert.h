// Conversion between wide strings and the system's narrow (ANSI) code page,
// which on Linux is UTF-8. A wide string holds one Unicode code point per
// wchar_t (4 bytes here). Embedded zero characters are converted like any
// other. What the other side cannot represent (invalid UTF-8 bytes, lone
// surrogates, values beyond U+10FFFF) becomes U+FFFD.
#pragma once

#include <string>

namespace VELK {
namespace sHelper {

std::string WideToAnsi(const std::wstring& text);
std::wstring AnsiToWide(const std::string& text);
// printf-style formatting into a string.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sHelper
}  // namespace VELK
