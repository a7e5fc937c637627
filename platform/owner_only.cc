/*
 * Decides whether files and folders belong to the effective user alone, and picks the private
 * runtime folder. Both ownership checks hand a stat result to Untrusted with Owners::kUs and the
 * mask 077. The folder check adds S_IFDIR and gets its stat from lstat, so a link at the path is
 * judged itself, not its target. DropUntrustedXdgRuntimeDir prints TrustedXdgRuntimeDir's reason
 * and unsets the variable.
 */
#include "platform/owner_only.h"

#include "platform/trusted_folder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

std::string OctalMode(mode_t mode) {
  char text[8];
  // The 07777 mask keeps the permission and setuid, setgid and sticky bits: 040755 gives "0755".
  // Four digits and the terminating zero fit in 8 bytes.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string FileKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO: return "a FIFO";
    case S_IFDIR: return "a folder";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a link";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    // Also covers S_IFREG and any type not listed.
    default: return "a regular file";
  }
}

std::string NotOursAlone(const struct stat& st) { return Untrusted(st, {Owners::kUs, 077, 0}); }

std::string NotOurPrivateFolder(const std::string& path) {
  struct stat st;
  // A failed lstat returns errno's text, e.g. "No such file or directory", which is non-empty, so
  // the caller refuses the path.
  if (lstat(path.c_str(), &st) != 0) return strerror(errno);
  return Untrusted(st, {Owners::kUs, 077, S_IFDIR});
}

std::string TrustedXdgRuntimeDir(std::string* why_not) {
  if (why_not) why_not->clear();
  const char* x = getenv("XDG_RUNTIME_DIR");
  // Unset or empty gives an empty result with no reason.
  if (!x || !*x) return std::string();
  const std::string problem = NotOurPrivateFolder(x);
  if (problem.empty()) return x;
  if (why_not) *why_not = std::string("XDG_RUNTIME_DIR ") + x + " not used: " + problem;
  return std::string();
}

void DropUntrustedXdgRuntimeDir() {
  std::string why_not;
  // Returns quietly when the variable is trusted or unset, where why_not stays empty; only a set
  // but untrusted value is reported.
  if (!TrustedXdgRuntimeDir(&why_not).empty() || why_not.empty()) return;
  std::fprintf(stderr, "%s\n", why_not.c_str());
  unsetenv("XDG_RUNTIME_DIR");
}

std::string PrivateRuntimeFallback() {
  const uid_t uid = geteuid();
  // Chosen by effective uid, matching the owner the checks above compare against.
  if (uid == 0) return "/run/velk-0";
  return "/dev/shm/velk-" + std::to_string(uid);
}

}  // namespace platform
