// Reading values from an ini-style profile file ("[section]" lines and
// "key=value" lines; names compare case-insensitively).
#pragma once

#include <optional>
#include <string>

namespace ferrylink {

// The value of `key` in `section`, trimmed of blanks, or nothing when the
// file, the section or the key is missing.
std::optional<std::string> ReadProfileString(const std::string& path, const std::string& section,
                                             const std::string& key);

// The value read as a decimal integer (optional sign, leading digits; 0 when
// it does not start with a number); `fallback` when the key is missing.
long long ReadProfileInt(const std::string& path, const std::string& section,
                         const std::string& key, long long fallback);

}  // namespace ferrylink
