#include "platform/trusted_folder.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/owner_only.h"
#include "platform/paths.h"

namespace platform {
namespace {

std::string WrongOwner(const struct stat& st) {
  return "owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(geteuid());
}

bool OwnedByUsOrRoot(const struct stat& st) { return st.st_uid == geteuid() || st.st_uid == 0; }

// Empty when the folder `st` describes is ours (or root's, with rootToo)
// and writable by nobody else; else why not.
std::string NotOursToWrite(const struct stat& st, bool rootToo) {
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != geteuid() && !(rootToo && st.st_uid == 0)) return WrongOwner(st);
  if (st.st_mode & 022) return "mode " + OctalMode(st.st_mode) + " lets group or others write";
  return std::string();
}

// The components of `path` in reverse order (the next one last).
void PushComponents(const std::string& path, std::vector<std::string>* todo) {
  const std::vector<std::string> parts = paths::Components(path);
  todo->insert(todo->end(), parts.rbegin(), parts.rend());
}

std::string Child(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Parent(const std::string& folder) {
  const size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

// Empty when nobody but root and us can change what `path` (absolute)
// names: walked from "/" as the kernel resolves it, every folder that holds
// an entry along it (the links' targets included) is root's or ours and
// writable by nobody else, or sticky with that entry (a folder or a link)
// root's or ours. The last entry itself is the caller's to judge.
std::string PathOpenToOthers(const std::string& path) {
  std::vector<std::string> todo;
  PushComponents(path, &todo);
  std::string folder = "/";  // a real path: no link in it
  struct stat st;
  if (lstat("/", &st) != 0) return std::string("/: ") + strerror(errno);
  int links = 0;
  while (!todo.empty()) {
    const std::string name = todo.back();
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // Every folder above a real path has been looked at on the way down.
      folder = Parent(folder);
      if (lstat(folder.c_str(), &st) != 0) return folder + ": " + strerror(errno);
      continue;
    }
    // `st` describes `folder`, which holds the entry `name`.
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    if (!OwnedByUsOrRoot(st)) return folder + " is " + WrongOwner(st);
    const bool open = st.st_mode & 022;
    const bool sticky = open && (st.st_mode & S_ISVTX);
    if (open && !sticky)
      return folder + " has mode " + OctalMode(st.st_mode) + ", which lets group or others write";
    const std::string entry = Child(folder, name);
    struct stat own;
    if (lstat(entry.c_str(), &own) != 0) return entry + ": " + strerror(errno);
    // In a sticky folder others may keep entries of their own.
    if (sticky && !OwnedByUsOrRoot(own))
      return entry + " is " + WrongOwner(own) + " in a folder open to others";
    if (S_ISLNK(own.st_mode)) {
      if (++links > 40) return entry + ": " + strerror(ELOOP);
      char target[PATH_MAX];
      const ssize_t n = readlink(entry.c_str(), target, sizeof target);
      if (n < 0 || static_cast<size_t>(n) >= sizeof target) return entry + ": link not readable";
      const std::string to(target, static_cast<size_t>(n));
      PushComponents(to, &todo);
      if (!to.empty() && to[0] == '/') {
        folder = "/";
        if (lstat("/", &st) != 0) return std::string("/: ") + strerror(errno);
      }
      continue;
    }
    if (todo.empty()) break;
    folder = entry;
    st = own;
  }
  return std::string();
}

std::string Trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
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
    parent = Parent(parent);
    if (stat(parent.c_str(), &st) == 0) break;
    if (errno != ENOENT || parent == "/") return parent + ": " + strerror(errno);
  }
  if (const std::string why = NotOursToWrite(st, true); !why.empty())
    return "does not exist, and " + parent + " is " + why;
  return PathOpenToOthers(parent);
}

}  // namespace platform
