// Reader of ini-style text files: the whole file is read once; lookups by
// section and key (exact, case-sensitive). Keys before the first section
// header belong to the section with the empty name.
#pragma once

#include <map>
#include <string>

namespace VELK {
namespace sFileManager {

class IniFile {
 public:
  explicit IniFile(const std::string& path);

  // The stored value; defaultValue when the section or key is missing or the
  // stored value is empty.
  std::string GetString(const std::string& section, const std::string& key,
                        const std::string& defaultValue) const;

  const std::string& path() const { return m_path; }
  // Parses text as the file loader does (for callers that hold the text).
  void Parse(const std::string& text);

 private:
  void Load();
  void Store(const std::string& section, const std::string& key, std::string value);

  std::map<std::string, std::map<std::string, std::string>> m_sections;
  std::string m_path;
};

}  // namespace sFileManager
}  // namespace VELK
