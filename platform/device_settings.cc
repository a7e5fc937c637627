#include "platform/device_settings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/printable.h"
#include "platform/trusted_file.h"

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

// What the reading of a file came to.
enum class FileText { kRead, kMissing, kRefused };

// Reads the settings file at `path` into `*text`, as the header says: a
// regular file of ours or root's that nobody else can change, read once
// with a bound, never waited on.
FileText ReadSettingsText(const std::string& path, std::string* text, std::string* why) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return FileText::kMissing;
  std::string absolute;
  ::platform::Reached reached = ::platform::TrustedFile(path, &absolute);
  if (!reached.why.empty()) {
    *why = reached.why;
    return FileText::kRefused;
  }
  struct stat judged;
  if (fstat(reached.fd, &judged) != 0) {
    *why = absolute + ": " + strerror(errno);
    return FileText::kRefused;
  }
  // The entry that was judged, opened for reading; O_NONBLOCK so that
  // nothing could ever wait on it.
  const std::string opened = "/proc/self/fd/" + std::to_string(reached.fd);
  const int fd = open(opened.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = absolute + " cannot be opened: " + strerror(errno);
    return FileText::kRefused;
  }
  const std::string too_large = absolute + " is larger than " + std::to_string(kDeviceSettingsMaxBytes) + " bytes";
  FileText result = FileText::kRead;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != judged.st_dev || st.st_ino != judged.st_ino) {
    *why = absolute + " changed while it was opened";
    result = FileText::kRefused;
  } else if (static_cast<unsigned long long>(st.st_size) > kDeviceSettingsMaxBytes) {
    *why = too_large;
    result = FileText::kRefused;
  } else {
    // One byte more than the bound tells a file that grew meanwhile.
    text->assign(kDeviceSettingsMaxBytes + 1, '\0');
    size_t got = 0;
    while (got < text->size()) {
      const ssize_t n = read(fd, text->data() + got, text->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *why = absolute + " cannot be read: " + strerror(errno);
        result = FileText::kRefused;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (result == FileText::kRead && got > kDeviceSettingsMaxBytes) {
      *why = too_large;
      result = FileText::kRefused;
    }
    text->resize(result == FileText::kRead ? got : 0);
  }
  close(fd);
  return result;
}

}  // namespace

std::optional<std::string> ProfileString(const std::string& text, const std::string& section,
                                         const std::string& key) {
  std::istringstream in(text);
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

long long ProfileInt(const std::string& text, const std::string& section, const std::string& key,
                     long long fallback) {
  const std::optional<std::string> value = ProfileString(text, section, key);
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

DeviceSettings ParseDeviceSettings(const std::string& text) {
  DeviceSettings s;
  // The address was read into a 128-byte buffer: at most 127 characters.
  s.ip = ProfileString(text, "config", "ip").value_or(kDefaultDeviceAddress);
  if (s.ip.size() > 127) s.ip.resize(127);
  // A byte that no address has and that a line cannot show (a NUL, a line
  // feed, a byte past ASCII) keeps the value a non-address for every check
  // that reads it, also one that stops at a NUL, and every line that logs
  // it shows it: it is written escaped.
  s.ip = Printable(s.ip);
  // Used as a 16-bit value: larger numbers wrap modulo 65536.
  const long long port = ProfileInt(text, "config", "port", kDefaultDevicePort);
  s.port = static_cast<uint16_t>(static_cast<unsigned long long>(port) & 0xFFFF);
  return s;
}

DeviceSettings ReadDeviceSettings(const std::string& path) {
  std::string text, why;
  const FileText read = ReadSettingsText(path, &text, &why);
  DeviceSettings s = ParseDeviceSettings(read == FileText::kRead ? text : std::string());
  if (read == FileText::kRefused) s.refused = why;
  return s;
}

std::string DeviceSettingsNotUsedLine(const DeviceSettings& settings) {
  return "config.ini not used: " + Printable(settings.refused) + "; the default device " + kDefaultDeviceAddress +
         " port " + std::to_string(kDefaultDevicePort) + " is used";
}

}  // namespace velk::platform
