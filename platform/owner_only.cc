#include "platform/owner_only.h"

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string NotOursAlone(const struct stat& st) {
  if (st.st_uid != geteuid())
    return "owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(geteuid());
  if (st.st_mode & 077) return "mode " + OctalMode(st.st_mode) + " lets group or others in";
  return std::string();
}

std::string NotOurPrivateFolder(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return strerror(errno);
  if (S_ISLNK(st.st_mode)) return "a link, not a folder";
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  return NotOursAlone(st);
}

std::string TrustedXdgRuntimeDir(std::string* why_not) {
  if (why_not) why_not->clear();
  const char* x = getenv("XDG_RUNTIME_DIR");
  if (!x || !*x) return std::string();
  const std::string problem = NotOurPrivateFolder(x);
  if (problem.empty()) return x;
  const std::string line = std::string("XDG_RUNTIME_DIR ") + x + " not used: " + problem;
  static std::atomic<bool> said{false};
  if (!said.exchange(true) && FirstInProcess("velk-xdg-runtime-dir-not-used"))
    std::fprintf(stderr, "%s\n", line.c_str());
  if (why_not) *why_not = line;
  return std::string();
}

std::string PrivateRuntimeFallback() {
  const uid_t uid = geteuid();
  if (uid == 0) return "/run/velk-0";
  return "/dev/shm/velk-" + std::to_string(uid);
}

bool FirstInProcess(const char* mark) {
  const std::string want = std::string("/memfd:") + mark + " (deleted)";
  // Looked for and made under the lock of standard error, which every copy
  // shares: of two copies asking at once, one is first.
  flockfile(stderr);
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) {
    funlockfile(stderr);
    return true;
  }
  bool seen = false;
  while (dirent* e = readdir(fds)) {
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n > 0 && want.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
      seen = true;
      break;
    }
  }
  closedir(fds);
  if (!seen) memfd_create(mark, MFD_CLOEXEC);  // kept open for the life of the process
  funlockfile(stderr);
  return !seen;
}

}  // namespace platform
