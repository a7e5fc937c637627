// Text between the narrow form (UTF-8, the system's narrow code page on
// Linux) and wchar_t strings (UTF-32 on Linux). Invalid UTF-8 bytes become
// U+FFFD; code points that UTF-8 cannot carry become U+FFFD too.
#pragma once

#include <string>
#include <string_view>

namespace velk::platform {

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

}  // namespace velk::platform
