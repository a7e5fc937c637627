#include "platform/trusted_file.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"
#include "platform/printable.h"

namespace platform {
namespace {

// `path` made absolute against the current folder; empty (with `*why`)
// when the current folder cannot be told.
std::string Absolute(const std::string& path, std::string* why) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) {
    *why = errno == ERANGE || errno == ENAMETOOLONG
               ? "the current folder's path is longer than " + std::to_string(PATH_MAX) + " bytes"
               : "the current folder: " + std::string(strerror(errno));
    return {};
  }
  std::string rest = path;
  while (rest.rfind("./", 0) == 0) rest.erase(0, 2);
  return paths::Join(cwd, rest);
}

}  // namespace

Reached TrustedFile(const std::string& path, std::string* absoluteOut) {
  Reached out;
  const std::string absolute = Absolute(path, &out.why);
  if (absoluteOut) *absoluteOut = absolute;
  if (absolute.empty()) return out;
  WalkRules rules;
  rules.holders = Owners::kUsOrRoot;
  rules.sticky = true;
  rules.links = true;  // folders on the way may be links; the file itself may not
  rules.last = {Owners::kUsOrRoot, 022, S_IFREG};
  rules.name_last = true;
  return Walk(absolute, rules);
}

std::string CaFileNotUsedLine(const std::string& setting, const std::string& path) {
  const std::string why = TrustedFile(path).why;
  if (why.empty()) return {};
  return setting + " " + velk::platform::Printable(path) + " not used: " + velk::platform::Printable(why) +
         "; the system's CA bundle is used";
}

}  // namespace platform
