// Small ini ("private profile") files that the updater both reads and writes,
// such as the download state file velkcheck. Values are whole lines: 64-bit
// numbers and texts of any length survive a round trip. A write replaces the
// file at once (temporary file + rename).
#pragma once

#include <cstdint>
#include <string>

namespace VELK::sUpgrade {

class ProfileFile {
 public:
  static std::string GetString(const std::string& path, const std::string& section, const std::string& key,
                               const std::string& defaultValue);
  static int64_t GetInt64(const std::string& path, const std::string& section, const std::string& key,
                          int64_t defaultValue);
  static bool SetString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value);
};

}  // namespace VELK::sUpgrade
