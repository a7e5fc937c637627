/*
 * Reads and rewrites small ini files line by line. Readers take the first matching key inside a
 * matching section, comparing section and key names without regard to case. SetString edits that
 * key in place, or inserts it after the section's last non-blank line, appending the section at
 * the end when it is missing. It then writes the whole text to path.tmp and renames it over path.
 */
#include "Upkeeper/LibUpgrade/src/ProfileFile.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace VELK::sUpgrade {

namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A missing file reads as no lines, so readers return their default and SetString creates the
// file. A trailing carriage return is dropped, and lines are written back ending in a newline
// only.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Both the line and the name inside the brackets are trimmed, so [ x ] names section x.
bool IsSection(const std::string& line, std::string* name) {
  const std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  *name = Trim(t.substr(1, t.size() - 2));
  return true;
}

// Only the first = splits the line, so a value may itself contain =. The value is trimmed of
// surrounding blanks.
bool IsKey(const std::string& line, const std::string& key, std::string* value) {
  const auto eq = line.find('=');
  if (eq == std::string::npos) return false;
  if (strcasecmp(Trim(line.substr(0, eq)).c_str(), key.c_str()) != 0) return false;
  if (value) *value = Trim(line.substr(eq + 1));
  return true;
}

}  // namespace

std::string ProfileFile::GetString(const std::string& path, const std::string& section, const std::string& key,
                                   const std::string& defaultValue) {
  std::string current;
  bool inSection = false;
  // The section flag is recomputed at every header, so a repeated section of the same name is
  // searched too, and the first match in the file wins.
  for (const auto& line : ReadLines(path)) {
    if (IsSection(line, &current)) {
      inSection = strcasecmp(current.c_str(), section.c_str()) == 0;
      continue;
    }
    std::string value;
    if (inSection && IsKey(line, key, &value)) return value;
  }
  return defaultValue;
}

int64_t ProfileFile::GetInt64(const std::string& path, const std::string& section, const std::string& key,
                              int64_t defaultValue) {
  const std::string text = GetString(path, section, key, "");
  if (text.empty()) return defaultValue;
  // Text that does not start with a number reads as 0, not as defaultValue. 12abc reads as 12.
  return std::strtoll(text.c_str(), nullptr, 10);
}

bool ProfileFile::SetString(const std::string& path, const std::string& section, const std::string& key,
                            const std::string& value) {
  std::vector<std::string> lines = ReadLines(path);
  std::string current;
  bool inSection = false;
  bool sectionSeen = false;
  bool done = false;
  // Where a new key line goes. It points just past the matching section's last non-blank line, so
  // the trailing blank lines before the next section stay after it.
  size_t insertAt = lines.size();
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    if (IsSection(lines[i], &current)) {
      // The next header ends the matching section, and the insert goes right before that header.
      if (inSection) {
        insertAt = i;
        break;
      }
      inSection = strcasecmp(current.c_str(), section.c_str()) == 0;
      if (inSection) {
        sectionSeen = true;
        insertAt = i + 1;
      }
      continue;
    }
    if (inSection) {
      if (IsKey(lines[i], key, nullptr)) {
        // The replaced line takes the key as the caller spells it and drops the original spacing.
        lines[i] = key + "=" + value;
        done = true;
      } else if (!Trim(lines[i]).empty()) {
        insertAt = i + 1;
      }
    }
  }
  if (!done) {
    // Section not found: its header is appended at the end and the key goes right after it.
    if (!sectionSeen) {
      lines.push_back("[" + section + "]");
      insertAt = lines.size();
    }
    lines.insert(lines.begin() + static_cast<long>(insertAt), key + "=" + value);
  }
  std::ostringstream out;
  for (const auto& line : lines) out << line << "\n";
  const std::string text = out.str();
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A single write. A short write counts as failure.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // On any failure the temporary file is removed and the original file is left as it was, because
  // the rename is the only step that touches it.
  if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace VELK::sUpgrade
