// printf-style formatting into a std::string.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace ferrylink {

std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Every byte as two upper-case hexadecimal digits followed by a blank.
std::string HexBytes(const uint8_t* data, size_t length);

}  // namespace ferrylink
