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
//
// The file lies in whatever folder the host was started in, so it is input
// like a datagram. It is used only when it is a regular file of this user's
// or root's that no other user can write, in folders (all the way from "/")
// where no other user can replace it (platform/trusted_folder: sticky
// folders such as /tmp hold it when it is ours); it is opened without
// blocking and following no link at its name, and read once, address and
// port together, up to kDeviceSettingsMaxBytes. Anything else (a FIFO, a
// device, a folder, a link, another user's file, a file past the bound)
// reads as a missing file, and the reading says why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velk::platform {

// The value of `key` in `section` of the profile text, trimmed of blanks,
// or nothing when the section or the key is missing.
std::optional<std::string> ProfileString(const std::string& text, const std::string& section,
                                         const std::string& key);

// The value read as a decimal integer (optional sign, leading digits; 0 when
// it does not start with a number); `fallback` when the key is missing.
long long ProfileInt(const std::string& text, const std::string& section, const std::string& key,
                     long long fallback);

inline constexpr char kDeviceSettingsFile[] = "./config.ini";
inline constexpr char kDefaultDeviceAddress[] = "192.168.42.11";
inline constexpr uint16_t kDefaultDevicePort = 9211;
// The most a settings file may hold; a larger one is not read at all.
inline constexpr size_t kDeviceSettingsMaxBytes = 65536;

struct DeviceSettings {
  // As written, at most 127 bytes of it, not checked here; except that a
  // byte outside printable ASCII, which no IPv4 address has, and a
  // backslash are written escaped ("10.1.2.3\x00junk" for a NUL after
  // 10.1.2.3, see platform/printable.h): such a value is a non-address like
  // any other, also where it is read up to a NUL, and it prints safely.
  std::string ip;
  uint16_t port = 0;  // a larger number is taken modulo 65536
  // Empty when the file was read or is not there. Otherwise why it was not
  // used, a sentence naming it ("/w/config.ini is not a regular file"); the
  // defaults then stand.
  std::string refused;
};

// "ip" and "port" of section "config" of the profile text, with the
// defaults above where a key is missing.
DeviceSettings ParseDeviceSettings(const std::string& text);

// The file at `path` (relative to the current folder, or absolute) read
// once as above; the defaults where it is missing or refused.
DeviceSettings ReadDeviceSettings(const std::string& path = kDeviceSettingsFile);

// The line a module logs when `settings.refused` is set: "config.ini not
// used: <why>; the default device 192.168.42.11 port 9211 is used", the
// reason escaped as platform/printable.h says (a folder's name may hold any
// byte).
std::string DeviceSettingsNotUsedLine(const DeviceSettings& settings);

}  // namespace velk::platform
