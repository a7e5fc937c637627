// Tunables read from the environment. Every delay, time-out, port or name
// that a test may need to change is a setting whose default is the product
// value; an unset, malformed or out-of-range value keeps that default.
#pragma once

#include <climits>
#include <string>

namespace velk::platform {

// A whole decimal number in [min_value, max_value] from variable `name`,
// else `fallback`.
long long SettingInt(const char* name, long long fallback, long long min_value = 0,
                     long long max_value = LLONG_MAX);

// The text of variable `name` when set and not empty, else `fallback`.
std::string SettingString(const char* name, const std::string& fallback);

}  // namespace velk::platform
