#include "platform/named_event.h"

#include "platform/owner_only.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace platform {

struct NamedEvent::Shared {
  std::atomic<uint32_t> signalled;
  uint32_t manual;
};

namespace {

constexpr char kGlobal[] = "Global\\";
constexpr char kLocal[] = "Local\\";

bool StartsWith(const std::string& s, const char* p) {
  return s.rfind(p, 0) == 0;
}

bool IsGlobal(const std::string& name) { return StartsWith(name, kGlobal); }

std::string Bare(const std::string& name) {
  if (IsGlobal(name)) return name.substr(sizeof(kGlobal) - 1);
  if (StartsWith(name, kLocal)) return name.substr(sizeof(kLocal) - 1);
  return name;
}

std::string Escape(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        c == '.' || c == '_' || c == '-') {
      if (out.empty() && c == '.') {
        out += "%2E";
        continue;
      }
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Creates each missing level of `dir`; the last one gets `mode`.
void MakeFolders(const std::string& dir, mode_t mode) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    mkdir(dir.substr(0, pos).c_str(), pos == dir.size() ? mode : 0755);
  }
}

// The folder of a name, opened once and checked, and its three files opened
// inside it without following links. A private folder is trusted only when
// it is a real folder of our own user that nobody else may enter; the shared
// folder of "Global\" names holds every user's files. A refusal leaves what
// it found untouched and says why in `*refused`.
class ObjectFolder {
 public:
  ObjectFolder() = default;
  ~ObjectFolder() {
    if (fd_ >= 0) close(fd_);
  }
  ObjectFolder(const ObjectFolder&) = delete;
  ObjectFolder& operator=(const ObjectFolder&) = delete;

  bool Open(const std::string& name, std::string* refused) {
    global_ = IsGlobal(name);
    dir_ = NamedObjectDir(name);
    base_ = Escape(Bare(name));
    MakeFolders(dir_, global_ ? 01777 : 0700);
    fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
      struct stat st;
      if (lstat(dir_.c_str(), &st) == 0)
        Refuse(S_ISLNK(st.st_mode) ? "a link, not a folder" : "not a folder", refused);
      return false;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0) return false;
    if (global_) {
      if (st.st_uid == geteuid()) fchmod(fd_, 01777);  // the umask takes off the bits for others
      return true;
    }
    const std::string problem = NotOursAlone(st);
    return problem.empty() || Refuse(problem, refused);
  }

  // True when the name's lock file is there. Opening or probing a name that
  // was never created must leave no file behind: names can come from the
  // network (one per datagram sender).
  bool WasEverCreated() const {
    struct stat st;
    return fstatat(fd_, (base_ + ".lock").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // Opens "<name><suffix>" for reading and writing (made when `create`);
  // -1 when it is missing, cannot be opened or is refused.
  int OpenFile(const char* suffix, bool create, std::string* refused) const {
    const std::string file = base_ + suffix;
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
    const int fd = openat(fd_, file.c_str(), flags, FileMode());
    struct stat st;
    if (fd < 0) {
      if (fstatat(fd_, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        RefuseFile(file, S_ISLNK(st.st_mode) ? "a link" : "not a regular file", refused);
      return -1;
    }
    const char* why = nullptr;
    std::string owner;
    if (fstat(fd, &st) != 0) {
      why = "cannot be examined";
    } else if (!S_ISREG(st.st_mode)) {
      why = "not a regular file";
    } else if (!global_ && st.st_uid != geteuid()) {
      owner = "owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(geteuid());
      why = owner.c_str();
    }
    if (why) {
      close(fd);
      RefuseFile(file, why, refused);
      return -1;
    }
    if (create) fchmod(fd, FileMode());
    return fd;
  }

 private:
  mode_t FileMode() const { return global_ ? 0666 : 0600; }
  bool Refuse(const std::string& why, std::string* refused) const {
    *refused = "named objects folder " + dir_ + " refused: " + why;
    return false;
  }
  void RefuseFile(const std::string& file, const std::string& why, std::string* refused) const {
    *refused = "named object file " + dir_ + "/" + file + " refused: " + why;
  }

  int fd_ = -1;
  bool global_ = false;
  std::string dir_;
  std::string base_;
};

long Futex(std::atomic<uint32_t>* addr, int op, uint32_t val, const timespec* ts) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), op, val, ts, nullptr, 0);
}

// Serialises create/open/exists of one name across processes.
class NameGuard {
 public:
  NameGuard(const ObjectFolder& folder, std::string* refused) {
    fd_ = folder.OpenFile(".guard", true, refused);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~NameGuard() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// True when some handle holds the name (its lock file carries a shared lock).
bool HeldBySomeone(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

bool HeldName(const std::string& name, std::string* refused) {
  if (name.empty()) return false;
  ObjectFolder folder;
  if (!folder.Open(name, refused) || !folder.WasEverCreated()) return false;
  NameGuard guard(folder, refused);
  if (!guard.ok()) return false;
  const int lock = folder.OpenFile(".lock", false, refused);
  if (lock < 0) return false;
  const bool held = HeldBySomeone(lock);
  close(lock);
  return held;
}

}  // namespace

std::string NamedObjectDir(const std::string& name) {
  if (IsGlobal(name)) {
    const char* g = getenv("VELK_GLOBAL_RUNTIME_DIR");
    return (g && *g) ? std::string(g) : std::string("/dev/shm/velk-global");
  }
  const char* x = getenv("XDG_RUNTIME_DIR");
  if (x && *x) return std::string(x) + "/velk-objects";
  return "/dev/shm/velk-" + std::to_string(getuid());
}

NamedEvent::NamedEvent() = default;
NamedEvent::~NamedEvent() { Close(); }

bool NamedEvent::IsOpen() const { return shared_ != nullptr; }

bool NamedEvent::Create(const std::string& name, Kind kind, bool initially_signalled) {
  Close();
  existed_ = false;
  refused_.clear();
  name_ = name;
  if (name.empty()) {
    shared_ = new (std::nothrow) Shared{};
    if (!shared_) return false;
    shared_->signalled.store(initially_signalled ? 1 : 0);
    shared_->manual = kind == Kind::kManualReset;
    mapped_ = false;
    return true;
  }
  ObjectFolder folder;
  if (!folder.Open(name, &refused_)) return false;
  NameGuard guard(folder, &refused_);
  if (!guard.ok()) return false;
  int lock = folder.OpenFile(".lock", true, &refused_);
  if (lock < 0) return false;
  const bool held = HeldBySomeone(lock);
  int state = folder.OpenFile(".state", true, &refused_);
  if (state < 0 || (!held && ftruncate(state, 0) != 0) ||
      ftruncate(state, sizeof(Shared)) != 0) {
    if (state >= 0) close(state);
    close(lock);
    return false;
  }
  void* m = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, state, 0);
  close(state);
  if (m == MAP_FAILED) {
    close(lock);
    return false;
  }
  Shared* s = static_cast<Shared*>(m);
  if (!held) {
    s->manual = kind == Kind::kManualReset;
    s->signalled.store(initially_signalled ? 1 : 0);
  }
  flock(lock, LOCK_SH);
  shared_ = s;
  mapped_ = true;
  lock_fd_ = lock;
  existed_ = held;
  return true;
}

bool NamedEvent::Open(const std::string& name) {
  Close();
  existed_ = false;
  refused_.clear();
  name_ = name;
  if (name.empty()) return false;
  ObjectFolder folder;
  if (!folder.Open(name, &refused_) || !folder.WasEverCreated()) return false;
  NameGuard guard(folder, &refused_);
  if (!guard.ok()) return false;
  int lock = folder.OpenFile(".lock", false, &refused_);
  if (lock < 0) return false;
  if (!HeldBySomeone(lock)) {
    close(lock);
    return false;
  }
  int state = folder.OpenFile(".state", false, &refused_);
  if (state < 0) {
    close(lock);
    return false;
  }
  void* m = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, state, 0);
  close(state);
  if (m == MAP_FAILED) {
    close(lock);
    return false;
  }
  flock(lock, LOCK_SH);
  shared_ = static_cast<Shared*>(m);
  mapped_ = true;
  lock_fd_ = lock;
  existed_ = true;
  return true;
}

bool NamedEvent::Exists(const std::string& name, std::string* refused) {
  std::string why;
  const bool held = HeldName(name, &why);
  if (refused) *refused = why;
  return held;
}

bool NamedEvent::Set() {
  if (!shared_) return false;
  shared_->signalled.store(1);
  const int op = mapped_ ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE;
  Futex(&shared_->signalled, op, shared_->manual ? INT_MAX : 1, nullptr);
  return true;
}

bool NamedEvent::Reset() {
  if (!shared_) return false;
  shared_->signalled.store(0);
  return true;
}

uint32_t NamedEvent::Wait(uint32_t milliseconds) {
  if (!shared_) return kWaitFailed;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  const int op = mapped_ ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE;
  for (;;) {
    if (shared_->manual) {
      if (shared_->signalled.load() != 0) return kWaitObject0;
    } else {
      uint32_t one = 1;
      if (shared_->signalled.compare_exchange_strong(one, 0)) return kWaitObject0;
    }
    const timespec* ts = nullptr;
    timespec rel{};
    if (milliseconds != kInfinite) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      rel.tv_sec = deadline.tv_sec - now.tv_sec;
      rel.tv_nsec = deadline.tv_nsec - now.tv_nsec;
      if (rel.tv_nsec < 0) {
        rel.tv_sec -= 1;
        rel.tv_nsec += 1000000000L;
      }
      if (rel.tv_sec < 0) return kWaitTimeout;
      ts = &rel;
    }
    Futex(&shared_->signalled, op, 0, ts);
  }
}

void NamedEvent::Close() {
  if (shared_) {
    if (mapped_)
      munmap(shared_, sizeof(Shared));
    else
      delete shared_;
  }
  shared_ = nullptr;
  mapped_ = false;
  if (lock_fd_ >= 0) close(lock_fd_);  // drops this handle's claim on the name
  lock_fd_ = -1;
}

}  // namespace platform
