/*
 * Reads settings from environment variables. SettingInt needs a digit or '-' first, so blanks or a
 * '+' that strtoll would skip give the fallback, as do an empty value, trailing text, overflow and
 * out-of-range numbers.
 */
#include "platform/settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace velk::platform {

long long SettingInt(const char* name, long long fallback, long long min_value, long long max_value) {
  const char* text = std::getenv(name);
  if (!text || !(std::isdigit(static_cast<unsigned char>(*text)) || *text == '-')) return fallback;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || n < min_value || n > max_value) return fallback;
  return n;
}

std::string SettingString(const char* name, const std::string& fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::string(text) : fallback;
}

}  // namespace velk::platform
