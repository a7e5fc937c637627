/*
 * Loads an ini file in one pass. Load reads all bytes, stops at the first zero byte, drops a CR
 * before each LF and hands the text to Parse. Parse is a character-by-character state machine that
 * records section names and key/value pairs into m_sections through Store. Every newline resets it
 * to kLineStart, so an unclosed header or a key without "=" is discarded. A later duplicate of a
 * key overwrites the earlier one.
 */
#include "ROVAREV/src/file/IniFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace VELK {
namespace sFileManager {
namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

IniFile::IniFile(const std::string& path) : m_path(path) { Load(); }

std::string IniFile::GetString(const std::string& section, const std::string& key,
                               const std::string& defaultValue) const {
  auto s = m_sections.find(section);
  if (s == m_sections.end()) return defaultValue;
  auto k = s->second.find(key);
  if (k == s->second.end() || k->second.empty()) return defaultValue;
  return k->second;
}

void IniFile::Load() {
  m_sections.clear();
  int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing or unreadable file leaves the map empty, so every lookup returns its default.
  if (fd < 0) return;
  std::string raw;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than taken as end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // The text ends at its first zero byte; a carriage return before a line
  // feed is dropped, as a text-mode read does.
  size_t zero = raw.find('\0');
  if (zero != std::string::npos) raw.resize(zero);
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  Parse(text);
}

void IniFile::Store(const std::string& section, const std::string& key, std::string value) {
  size_t b = 0, e = value.size();
  while (b < e && IsSpace(value[b])) ++b;
  while (e > b && IsSpace(value[e - 1])) --e;
  // Surrounding white space is trimmed, then one enclosing pair of double quotes is removed, e.g.
  // `  "a b" ` becomes `a b`, while a lone `"` stays.
  value = value.substr(b, e - b);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  m_sections[section][key] = value;
}

void IniFile::Parse(const std::string& text) {
  enum { kSectionOpen = 0, kSectionName = 1, kSectionBlank = 2, kKey = 3, kKeyBlank = 4,
         kValue = 5, kLineStart = 6 };
  int state = kLineStart;
  std::string section, key;
  size_t nameStart = 0, mark = 0, valueStart = 0;
  // Text given straight to Parse may still hold a zero byte, so it stops there as Load does.
  const size_t end = text.find('\0') == std::string::npos ? text.size() : text.find('\0');
  for (size_t i = 0; i < end; ++i) {
    const char c = text[i];
    if (c == '\n') {
      if (state == kValue) {
        size_t valueEnd = i;
        // A CR still present in text given straight to Parse is dropped from the end of the value.
        if (valueEnd > valueStart && text[valueEnd - 1] == '\r') --valueEnd;
        Store(section, key, text.substr(valueStart, valueEnd - valueStart));
      }
      state = kLineStart;
      continue;
    }
    switch (state) {
      case kLineStart:
        if (c == '[') {
          state = kSectionOpen;
        } else if (c == '=') {
          key.clear();
          valueStart = i + 1;
          state = kValue;
        } else if (!IsSpace(c)) {
          nameStart = i;
          state = kKey;
        }
        break;
      case kSectionOpen:
        if (c == ']') {
          section.clear();
          state = kLineStart;
        } else if (!IsSpace(c)) {
          nameStart = i;
          state = kSectionName;
        }
        break;
      case kSectionName:
        if (c == ']') {
          section = text.substr(nameStart, i - nameStart);
          state = kLineStart;
        } else if (IsSpace(c)) {
          // mark keeps the latest blank after a name part, so trailing blanks are cut while inner
          // ones stay: "[ my sec ]" gives "my sec".
          mark = i;
          state = kSectionBlank;
        }
        break;
      case kSectionBlank:
        if (c == ']') {
          section = text.substr(nameStart, mark - nameStart);
          state = kLineStart;
        } else if (!IsSpace(c)) {
          state = kSectionName;
        }
        break;
      case kKey:
        if (c == '=') {
          key = text.substr(nameStart, i - nameStart);
          valueStart = i + 1;
          state = kValue;
        } else if (IsSpace(c)) {
          // Same rule as section names: "my key = v" yields key "my key".
          mark = i;
          state = kKeyBlank;
        }
        break;
      case kKeyBlank:
        if (c == '=') {
          key = text.substr(nameStart, mark - nameStart);
          valueStart = i + 1;
          state = kValue;
        } else if (!IsSpace(c)) {
          state = kKey;
        }
        break;
      case kValue:
        // After "=" the rest of the line, including further "=" or "[", belongs to the value.
        break;
    }
  }
  // A last line without a newline still stores its value.
  if (state == kValue) Store(section, key, text.substr(valueStart, end - valueStart));
}

}  // namespace sFileManager
}  // namespace VELK
