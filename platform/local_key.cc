#include "platform/local_key.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/crash_report.h"
#include "platform/named_event.h"
#include "platform/owner_only.h"
#include "platform/paths.h"

namespace platform {
namespace {

constexpr mode_t kKeyMode = 0600;

// The private runtime folder, opened and checked; -1 with `*error`.
int OpenFolder(std::string* dir, std::string* error) {
  std::string refused;
  const int fd = OpenPrivateObjectsFolder(dir, &refused);
  if (fd < 0) *error = !refused.empty() ? refused : "folder " + *dir + " cannot be opened: " + std::strerror(errno);
  return fd;
}

bool FillRandom(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

constexpr char kStale[] = "is stale: no process holds it";
constexpr char kReplaced[] = "replaced";  // ReadKeyOnce: the name moved on to another file
constexpr int kReadTries = 8;

// One read of the key file `name` in the folder `dir_fd`; empty, or why not
// (kReplaced: look again).
std::string ReadKeyOnce(int dir_fd, const std::string& name, LocalKey* key, bool only_held) {
  const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? "refused: a link" : std::string("cannot be read: ") + std::strerror(errno);
  struct stat st;
  struct stat now;
  std::string why;
  if (fstat(fd, &st) != 0) {
    why = std::string("cannot be read: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "refused: not a regular file";
  } else if (const std::string not_ours = NotOursAlone(st); !not_ours.empty()) {
    why = "refused: " + not_ours;
  } else if ((st.st_mode & 07777) != kKeyMode) {
    why = "refused: mode " + OctalMode(st.st_mode) + ", not " + OctalMode(kKeyMode);
  } else if (st.st_size != static_cast<off_t>(kLocalKeySize)) {
    why = "refused: " + std::to_string(st.st_size) + " bytes, not " + std::to_string(kLocalKeySize);
  } else if (only_held && flock(fd, LOCK_SH | LOCK_NB) == 0) {
    // No one holds this file (the lock goes with the close below). It is
    // stale when it still has the name; else its maker replaced or removed
    // it after the open, and the name is looked at again.
    const bool still_named = fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                             now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    why = still_named ? kStale : kReplaced;
  } else if (only_held && errno != EWOULDBLOCK) {
    why = std::string("cannot be read: lock test: ") + std::strerror(errno);
  } else {
    size_t got = 0;
    while (got < kLocalKeySize) {
      const ssize_t r = pread(fd, key->data() + got, kLocalKeySize - got, static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got != kLocalKeySize) why = "cannot be read: cut short";
  }
  close(fd);
  return why;
}

// Reads the key file `name` in the folder `dir_fd`; empty, or why not. With
// `only_held`, a file on which a shared lock can be had (no maker holds its
// exclusive one any more) is stale and not read.
std::string ReadKeyAt(int dir_fd, const std::string& name, LocalKey* key, bool only_held) {
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    const std::string why = ReadKeyOnce(dir_fd, name, key, only_held);
    if (why != kReplaced) return why;
  }
  return kStale;  // replaced again and again, each file unheld when looked at
}

}  // namespace

bool MakeLocalKey(const std::string& name, LocalKey* key, int* held, std::string* error, std::string* path_out) {
  *held = -1;
  std::string dir;
  const int dir_fd = OpenFolder(&dir, error);
  if (dir_fd < 0) return false;
  const std::string path = dir + "/" + name;
  if (!FillRandom(key->data(), key->size())) {
    *error = "key file " + path + " cannot be made: no random bytes: " + std::strerror(errno);
    close(dir_fd);
    return false;
  }
  // A new file of a name of its own: O_EXCL neither follows nor reuses
  // anything found there.
  std::string fresh;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 10; ++attempt) {
    uint32_t tag = 0;
    FillRandom(reinterpret_cast<uint8_t*>(&tag), sizeof tag);
    fresh = "." + name + "." + std::to_string(tag) + ".new";
    fd = openat(dir_fd, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kKeyMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  int failure = fd < 0 ? errno : 0;
  if (fd >= 0) {
    // Held before it has its name: a reader never finds it unheld while
    // its maker runs.
    if (fchmod(fd, kKeyMode) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
      failure = errno;
    else
      failure = crash::WriteAll(fd, reinterpret_cast<const char*>(key->data()), key->size());
    if (failure == 0 && renameat(dir_fd, fresh.c_str(), dir_fd, name.c_str()) != 0) failure = errno;
    if (failure != 0) {
      unlinkat(dir_fd, fresh.c_str(), 0);
      close(fd);
    } else {
      *held = fd;
    }
  }
  if (failure != 0) *error = "key file " + path + " cannot be made: " + std::strerror(failure);
  if (failure == 0 && path_out) *path_out = path;
  close(dir_fd);
  return failure == 0;
}

bool ReadLocalKey(const std::string& name, LocalKey* key, std::string* error) {
  std::string dir;
  const int dir_fd = OpenFolder(&dir, error);
  if (dir_fd < 0) return false;
  const std::string why = ReadKeyAt(dir_fd, name, key, true);
  close(dir_fd);
  if (why.empty()) return true;
  *error = "key file " + dir + "/" + name + " " + why;
  return false;
}

void RemoveLocalKey(const std::string& path, const LocalKey& key) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return;
  const std::string dir = paths::DirName(path);
  const std::string name = path.substr(slash + 1);
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return;
  struct stat st;
  LocalKey found{};
  // Judged by its content, held or not: only a file with this key goes.
  if (fstat(dir_fd, &st) == 0 && NotOursAlone(st).empty() && ReadKeyAt(dir_fd, name, &found, false).empty() &&
      SameBytes(found.data(), key.data(), key.size()))
    unlinkat(dir_fd, name.c_str(), 0);
  close(dir_fd);
}

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  // Every byte is looked at; the differences are gathered without a branch.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff = diff | static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace platform
