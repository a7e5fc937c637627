// velkpath: the programs' own judgement of the folders that the scripts
// around them (./run, ./test, scripts/) use, so that a script applies the
// same rule instead of a copy of it.
//
//   velkpath state-root [--make]
//       Judges the state root the programs would use ($VELK_ROOT, else the
//       fallback they choose) as they do at their start. Refused: the
//       programs' line ("VELK_ROOT <path> not used: <why>") on standard
//       error, exit 1. Used: its path on standard output, exit 0; with
//       --make, a missing root is made first as the programs make it (0700,
//       the folders missing above it 0755), from the checked folder above it
//       and without following a link. Without VELK_ROOT the fallback is
//       chosen as the programs choose it.
//   velkpath temp-folder
//       The temporary folder to use, on standard output: $TMPDIR when it is
//       an existing folder of this user's own that nobody else may write, in
//       a path that nobody else can change (the rule of the XDG folders);
//       otherwise /tmp, with one line on standard error that says why.
//
// Exit code 2 on a usage error.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/paths.h"
#include "platform/trusted_folder.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: velkpath state-root [--make]\n"
               "       velkpath temp-folder\n");
  return 2;
}

int StateRoot(bool make) {
  const std::string refused = platform::paths::CheckStateRoot();
  if (!refused.empty()) {
    std::fprintf(stderr, "%s\n", refused.c_str());
    return 1;
  }
  const std::string root = platform::paths::Root();
  // Without VELK_ROOT the fallback is only ever one that can be made: a
  // path below /dev/null says that nothing can be kept.
  if (root.rfind("/dev/null/", 0) == 0) {
    std::fprintf(stderr, "no state root can be used (%s)\n", root.c_str());
    return 1;
  }
  if (make) {
    const int fd = platform::paths::OpenFolder(root, true);
    if (fd < 0) {
      std::fprintf(stderr, "state root %s cannot be made: %s\n", root.c_str(), std::strerror(errno));
      return 1;
    }
    close(fd);
  }
  std::printf("%s\n", root.c_str());
  return 0;
}

int TempFolder() {
  const char* t = getenv("TMPDIR");
  std::string named = t ? t : "";
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  // Unset, or naming the system temporary folder itself: that folder.
  if (named.empty() || named == "/tmp") {
    std::printf("/tmp\n");
    return 0;
  }
  std::string why;
  struct stat st;
  if (t[0] != '/')
    why = "not an absolute path";
  else if (stat(t, &st) != 0)
    why = std::strerror(errno);
  else
    why = platform::NotOurFolder(t);
  if (why.empty()) {
    std::printf("%s\n", t);
    return 0;
  }
  std::fprintf(stderr, "TMPDIR %s not used: %s; the system temporary folder /tmp is used\n", t, why.c_str());
  std::printf("/tmp\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "state-root") == 0) {
    if (argc == 2) return StateRoot(false);
    if (argc == 3 && std::strcmp(argv[2], "--make") == 0) return StateRoot(true);
    return Usage();
  }
  if (argc == 2 && std::strcmp(argv[1], "temp-folder") == 0) return TempFolder();
  return Usage();
}
