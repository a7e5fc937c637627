/*
 * Moves, removes, lists and prunes log files without following links and without touching files
 * still being written. A file counts as in use when some process holds an flock on it:
 * LockClosedFile takes an exclusive non-blocking lock and reports EBUSY, and MoveIfClosed,
 * RemoveIfClosed, IsLive and PruneOldest all go through it. Entry splits each path into an opened
 * parent folder and a bare name, so later calls use the *at functions with O_NOFOLLOW on that
 * folder. Moves never replace an existing target: rename with RENAME_NOREPLACE, else link then
 * unlink, else copy across file systems.
 */
#include "VELKLog/log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/file.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "platform/paths.h"

namespace VELK::sLog::files {

// Returns false only for an empty name or when OpenFolder fails; a failed narrowing still returns
// true.
bool CreatePrivateFolder(const std::string& dir) {
  if (dir.empty()) return false;
  const int fd = platform::paths::OpenFolder(dir, true);
  if (fd < 0) return false;
  // An existing folder of ours that others may enter is narrowed; a link
  // (and what it names) is left alone, and so is the program's own folder
  // (where logs lie when no folder is set). The name is looked at without
  // its trailing slashes: "link/" names the link's target.
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  const std::string folder = dir.substr(0, end);
  struct stat named, opened;
  // lstat sees a link itself, so device and inode match the opened folder only when the name is
  // not a link; a "logs" link to elsewhere is never narrowed.
  if (lstat(folder.c_str(), &named) == 0 && fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
      named.st_ino == opened.st_ino) {
    const int rd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rd >= 0) {
      if (!SameFolder(folder, platform::paths::ExecutableDir())) NarrowToOwner(rd);
      close(rd);
    }
  }
  close(fd);
  return true;
}

// Acts only for the effective owner and only when group or others hold any bit; keeps owner bits
// alone, so 0755 becomes 0700 and 0644 becomes 0600.
void NarrowToOwner(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) == 0) return;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
  fchmod(fd, st.st_mode & 0700);
}

namespace {

// The folder that holds `path`, opened as platform::paths::OpenFolder does
// (no link below the state root), and the entry's name in it.
struct Entry {
  int folder = -1;
  std::string name;
  // "a/b.log" gives folder "a" and name "b.log", "x.log" uses ".", "/x" uses "/"; an empty name,
  // "." or ".." leaves folder at -1 with errno EINVAL.
  explicit Entry(const std::string& path) {
    const size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (name.empty() || name == "." || name == "..") {
      errno = EINVAL;
      return;
    }
    folder = platform::paths::OpenFolder(dir, false);
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() {
    if (folder >= 0) close(folder);
  }
};

// Opens the entry and takes an exclusive flock; -1 with errno EBUSY when
// some process holds it for logging.
int LockClosedFile(const Entry& entry) {
  if (entry.folder < 0) return -1;
  // O_NONBLOCK keeps the open from waiting on a FIFO before the regular-file check turns it away.
  int fd = openat(entry.folder, entry.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return -1;
  }
  // A writer holding its lock makes this fail at once; EWOULDBLOCK becomes EBUSY so callers can
  // tell in use from other errors.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(fd);
    errno = e == EWOULDBLOCK ? EBUSY : e;
    return -1;
  }
  return fd;
}

// Another file system: copy into a new file (O_EXCL refuses an existing
// target), then delete the source. A failed copy leaves no half target.
int CopyThenRemove(const Entry& from, const Entry& to) {
  const int in = openat(from.folder, from.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return errno;
  struct stat st;
  // Only owner bits carry over to the copy; 0600 when fstat fails.
  const mode_t mode = fstat(in, &st) == 0 ? (st.st_mode & 0700) : 0600;
  const int out = openat(to.folder, to.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    const int e = errno;
    close(in);
    return e;
  }
  int rc = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = errno;
      break;
    }
    if (n == 0) break;
    // Loops over short writes; a write error breaks here with rc set, and the outer check stops
    // reading.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        rc = errno;
        break;
      }
      done += w;
    }
    if (rc != 0) break;
  }
  // A failing close counts as a failed copy, so the target is removed and the source kept.
  if (close(out) != 0 && rc == 0) rc = errno;
  close(in);
  if (rc != 0) {
    unlinkat(to.folder, to.name.c_str(), 0);
    return rc;
  }
  unlinkat(from.folder, from.name.c_str(), 0);
  return 0;
}

int RenameNoReplace(const Entry& from, const Entry& to) {
  if (renameat2(from.folder, from.name.c_str(), to.folder, to.name.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno == EXDEV) return CopyThenRemove(from, to);
  // EINVAL or ENOSYS mean the flag is unsupported here; other errors such as EEXIST are returned
  // as they are.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: link() refuses an existing target.
  if (linkat(from.folder, from.name.c_str(), to.folder, to.name.c_str(), 0) != 0)
    return errno == EXDEV ? CopyThenRemove(from, to) : errno;
  unlinkat(from.folder, from.name.c_str(), 0);
  return 0;
}

}  // namespace

// Returns 0 or an errno value; the lock stays held until the move is done.
int MoveIfClosed(const std::string& from, const std::string& to) {
  const Entry source(from);
  int fd = LockClosedFile(source);
  if (fd < 0) return errno;
  const Entry target(to);
  if (target.folder < 0) {
    const int e = errno;
    close(fd);
    return e;
  }
  NarrowToOwner(fd);
  int rc = RenameNoReplace(source, target);
  close(fd);
  return rc;
}

int RemoveIfClosed(const std::string& path) {
  const Entry entry(path);
  int fd = LockClosedFile(entry);
  if (fd < 0) return errno;
  int rc = unlinkat(entry.folder, entry.name.c_str(), 0) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

int OpenLogFile(const std::string& path, int flags, mode_t mode) {
  const Entry entry(path);
  if (entry.folder < 0) return -1;
  return openat(entry.folder, entry.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool IsCrashReport(const std::string& name) {
  static const char kSuffix[] = ".dmp.log";
  const size_t n = sizeof(kSuffix) - 1;
  return name.size() > n && strcasecmp(name.c_str() + name.size() - n, kSuffix) == 0;
}

// std::set orders paths bytewise, so with timestamped names the first is the oldest; five backups
// with keep 3 remove the first two. Crash reports and live files are neither counted nor removed;
// each failed removal is returned with its errno.
std::vector<std::pair<std::string, int>> PruneOldest(const std::string& folder,
                                                     const std::string& pattern, size_t keep) {
  std::set<std::string> paths;
  for (const std::string& name : ListMatching(folder, pattern)) {
    if (IsCrashReport(name)) continue;
    const std::string path = (!folder.empty() && folder.back() == '/' ? folder : folder + "/") + name;
    if (!IsLive(path)) paths.insert(path);  // a file being written is no backup
  }
  std::vector<std::pair<std::string, int>> failures;
  while (paths.size() > keep) {
    const std::string oldest = *paths.begin();
    paths.erase(paths.begin());
    const int rc = RemoveIfClosed(oldest);
    if (rc != 0) failures.emplace_back(oldest, rc);
  }
  return failures;
}

// Only EBUSY means live; a missing or unopenable file counts as not live.
bool IsLive(const std::string& path) {
  int fd = LockClosedFile(Entry(path));
  if (fd >= 0) {
    close(fd);
    return false;
  }
  return errno == EBUSY;
}

// False when either stat fails or a is not a folder.
bool SameFolder(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// An empty folder means "."; only regular files whose names do not start with a dot, matched
// case-insensitively.
std::vector<std::string> ListMatching(const std::string& folder, const std::string& pattern) {
  std::vector<std::string> out;
  const int at = platform::paths::OpenFolder(folder.empty() ? "." : folder, false);
  if (at < 0) return out;
  for (auto& entry : platform::paths::ListFolder(at, pattern, FNM_CASEFOLD, S_IFREG))
    if (entry.name[0] != '.') out.push_back(std::move(entry.name));
  close(at);
  return out;
}

// "a.b.log" gives "a.b"; a name like ".profile", whose only dot leads, stays whole.
std::string Stem(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace VELK::sLog::files
