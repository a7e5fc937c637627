#include "PANELHOST/src/UserFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/owner_only.h"

namespace user_folders {
namespace {

bool OwnedByUs(const struct stat& st, bool rootToo) {
  return st.st_uid == geteuid() || (rootToo && st.st_uid == 0);
}

std::string WrongOwner(const struct stat& st) {
  return "owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(geteuid());
}

// Empty when the folder `st` describes is ours (or root's, with rootToo)
// and writable by nobody else; else why not.
std::string NotOursToWrite(const struct stat& st, bool rootToo) {
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (!OwnedByUs(st, rootToo)) return WrongOwner(st);
  if (st.st_mode & 022) return "mode " + platform::OctalMode(st.st_mode) + " lets group or others write";
  return std::string();
}

// Empty when nobody but root and us can change what `path` (absolute, no
// trailing "/") names: every folder that holds an entry along it is root's
// or ours and writable by nobody else, or sticky with that entry (a folder
// or a link) root's or ours.
std::string PathOpenToOthers(const std::string& path) {
  struct stat st;
  if (stat("/", &st) != 0) return std::string("/: ") + strerror(errno);
  std::string folder = "/";
  size_t at = 1;
  while (at < path.size()) {
    // `st` describes `folder`, which holds the next entry.
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    if (st.st_uid != 0 && st.st_uid != geteuid()) return folder + " is " + WrongOwner(st);
    const bool open = st.st_mode & 022;
    const bool sticky = open && (st.st_mode & S_ISVTX);
    if (open && !sticky)
      return folder + " has mode " + platform::OctalMode(st.st_mode) + ", which lets group or others write";
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string entry = path.substr(0, slash);
    struct stat own;
    if (lstat(entry.c_str(), &own) != 0) return entry + ": " + strerror(errno);
    // In a sticky folder others may keep entries of their own.
    if (sticky && own.st_uid != 0 && own.st_uid != geteuid())
      return entry + " is " + WrongOwner(own) + " in a folder open to others";
    if (slash == path.size()) break;
    if (stat(entry.c_str(), &st) != 0) return entry + ": " + strerror(errno);
    folder = entry;
    at = slash + 1;
  }
  return std::string();
}

std::string Trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The value of `name` in the environment, or empty.
std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

}  // namespace

std::string NotOurFolder(const std::string& given, bool rootToo) {
  if (given.empty() || given[0] != '/') return "not an absolute path";
  const std::string path = Trimmed(given);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return "a link, not a folder";
    if (const std::string why = NotOursToWrite(st, rootToo); !why.empty()) return why;
    return PathOpenToOthers(path);
  }
  if (errno != ENOENT) return strerror(errno);
  // Not there yet: it is made in the nearest folder that exists, which must
  // be one that nobody else can write.
  std::string parent = path;
  for (;;) {
    const size_t slash = parent.rfind('/');
    parent = slash == 0 ? "/" : parent.substr(0, slash);
    if (stat(parent.c_str(), &st) == 0) break;
    if (errno != ENOENT || parent == "/") return parent + ": " + strerror(errno);
  }
  if (const std::string why = NotOursToWrite(st, true); !why.empty())
    return "does not exist, and " + parent + " is " + why;
  return PathOpenToOthers(parent);
}

void UseOnlyOurXdgFolders() {
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    const std::string value = Env(name);
    if (value.empty()) continue;
    const std::string why = NotOurFolder(value);
    if (why.empty()) continue;
    std::fprintf(stderr, "%s %s not used: %s\n", name, value.c_str(), why.c_str());
    unsetenv(name);
  }
  // System folders: root's or ours.
  for (const char* name : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
    const std::string value = Env(name);
    if (value.empty()) continue;
    std::string kept;
    size_t at = 0;
    for (;;) {
      const size_t colon = value.find(':', at);
      const std::string entry = value.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
      if (!entry.empty()) {
        if (const std::string why = NotOurFolder(entry, true); why.empty())
          kept += (kept.empty() ? "" : ":") + entry;
        else
          std::fprintf(stderr, "%s entry %s not used: %s\n", name, entry.c_str(), why.c_str());
      }
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    if (kept.empty())
      unsetenv(name);
    else if (kept != value)
      setenv(name, kept.c_str(), 1);
  }
  platform::DropUntrustedXdgRuntimeDir();
}

}  // namespace user_folders
