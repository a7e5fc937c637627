// The device's settings as every module reads them (GetPrivateProfileString
// → a reader of our own): section "config" of ./config.ini in the host's
// current folder, keys "ip" and "port". The bridge connects to that address
// and the stream plug-in takes datagrams only from it, so both ask here.
//
// The profile reader's rules: "[section]" lines and "key=value" lines;
// section and key names compare without regard to case and lose their
// surrounding blanks; the first line of a key in a section of that name
// wins; the value is trimmed of blanks and otherwise kept as written
// (quotation marks included); a key that is present with an empty value
// reads as empty, not as the default; lines starting with ';' are comments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velk::platform {

// The value of `key` in `section`, trimmed of blanks, or nothing when the
// file, the section or the key is missing.
std::optional<std::string> ReadProfileString(const std::string& path, const std::string& section,
                                             const std::string& key);

// The value read as a decimal integer (optional sign, leading digits; 0 when
// it does not start with a number); `fallback` when the key is missing.
long long ReadProfileInt(const std::string& path, const std::string& section,
                         const std::string& key, long long fallback);

inline constexpr char kDeviceSettingsFile[] = "./config.ini";
inline constexpr char kDefaultDeviceAddress[] = "192.168.42.11";
inline constexpr uint16_t kDefaultDevicePort = 9211;

struct DeviceSettings {
  std::string ip;     // as written, at most 127 characters; not checked here
  uint16_t port = 0;  // a larger number is taken modulo 65536
};

// "ip" and "port" of section "config" of `path`, with the defaults above
// where a key (or the file) is missing.
DeviceSettings ReadDeviceSettings(const std::string& path = kDeviceSettingsFile);

}  // namespace velk::platform
