#include "platform/device_settings.h"

#include <strings.h>

#include <cstdlib>
#include <fstream>

namespace velk::platform {
namespace {

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

std::optional<std::string> ReadProfileString(const std::string& path, const std::string& section,
                                             const std::string& key) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  bool in_section = false;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t[0] == '[') {
      const size_t close = t.find(']');
      in_section = close != std::string::npos && SameName(Trim(t.substr(1, close - 1)), section);
      continue;
    }
    if (!in_section) continue;
    const size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (SameName(Trim(t.substr(0, eq)), key)) return Trim(t.substr(eq + 1));
  }
  return std::nullopt;
}

long long ReadProfileInt(const std::string& path, const std::string& section,
                         const std::string& key, long long fallback) {
  const std::optional<std::string> value = ReadProfileString(path, section, key);
  if (!value) return fallback;
  size_t i = 0;
  bool negative = false;
  if (i < value->size() && ((*value)[i] == '-' || (*value)[i] == '+')) negative = (*value)[i++] == '-';
  long long n = 0;
  for (; i < value->size() && (*value)[i] >= '0' && (*value)[i] <= '9'; ++i) {
    n = n * 10 + ((*value)[i] - '0');
    if (n > 0xFFFFFFFFLL) break;  // beyond any 32-bit value: stop before overflowing
  }
  return negative ? -n : n;
}

DeviceSettings ReadDeviceSettings(const std::string& path) {
  DeviceSettings s;
  // The address was read into a 128-byte buffer: at most 127 characters.
  s.ip = ReadProfileString(path, "config", "ip").value_or(kDefaultDeviceAddress);
  if (s.ip.size() > 127) s.ip.resize(127);
  // Used as a 16-bit value: larger numbers wrap modulo 65536.
  const long long port = ReadProfileInt(path, "config", "port", kDefaultDevicePort);
  s.port = static_cast<uint16_t>(static_cast<unsigned long long>(port) & 0xFFFF);
  return s;
}

}  // namespace velk::platform
