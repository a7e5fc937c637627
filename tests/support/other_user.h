// A process of another user (nobody, uid and gid 65534) for tests of what
// other users can do to files that several users share: it runs a setup
// step in a folder it gets open, keeps what it holds (open files, locks)
// while the object lives, and runs a further step on request (Poke). Needs
// root.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velk_test {

// Makes the folder `path` of the user and group `uid` with exactly `mode`
// (whatever the umask). False when any step failed.
inline bool MakeFolderOf(const std::string& path, mode_t mode, uid_t uid = 0) {
  return mkdir(path.c_str(), 0700) == 0 && chown(path.c_str(), uid, uid) == 0 && chmod(path.c_str(), mode) == 0;
}

// The permission bits of `path` itself (a link is not followed); 0 when it
// is not there.
inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names in a folder, sorted.
inline std::vector<std::string> SortedNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The calling process becomes the user and group `id` with no
// supplementary groups (system calls only: fine in a child forked from a
// process with threads). False when that was refused.
inline bool BecomeUser(uid_t id) {
  return setgroups(0, nullptr) == 0 && setresgid(id, id, id) == 0 && setresuid(id, id, id) == 0;
}

class OtherUser {
 public:
  using Step = std::function<bool(int dir_fd)>;
  OtherUser(const std::string& dir, const Step& setup, const Step& later = nullptr) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (pipe(ready_) != 0 || pipe(poke_) != 0) {
      close(fd);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready_[0]);
      close(poke_[1]);
      if (!BecomeUser(65534)) _exit(2);
      char r = setup(fd) ? 'y' : 'n';
      if (write(ready_[1], &r, 1) != 1) _exit(3);
      char c;
      while (read(poke_[0], &c, 1) == 1) {
        r = later && later(fd) ? 'y' : 'n';
        if (write(ready_[1], &r, 1) != 1) _exit(3);
      }
      _exit(0);
    }
    close(fd);
    close(ready_[1]);
    close(poke_[0]);
    char r = 0;
    ok_ = pid_ > 0 && read(ready_[0], &r, 1) == 1 && r == 'y';
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  ~OtherUser() {
    if (pid_ <= 0) return;
    close(poke_[1]);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(ready_[0]);
  }
  bool ok() const { return ok_; }
  // Runs `later` in the other process; true when it returned true.
  bool Poke() {
    char c = 'p', r = 0;
    return write(poke_[1], &c, 1) == 1 && read(ready_[0], &r, 1) == 1 && r == 'y';
  }

 private:
  pid_t pid_ = -1;
  int ready_[2] = {-1, -1};
  int poke_[2] = {-1, -1};
  bool ok_ = false;
};

// Makes `file` in the folder `dir_fd` with `size` zero bytes and `mode`;
// `lock` (LOCK_SH, LOCK_EX or 0) is taken on it and kept (the descriptor
// stays open in the process).
inline bool MakeFileAt(int dir_fd, const char* file, off_t size, int lock = 0, mode_t mode = 0666) {
  const int fd = openat(dir_fd, file, O_RDWR | O_CREAT | O_EXCL, mode);
  return fd >= 0 && fchmod(fd, mode) == 0 && ftruncate(fd, size) == 0 && (!lock || flock(fd, lock | LOCK_NB) == 0);
}

}  // namespace velk_test
