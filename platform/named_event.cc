#include "platform/named_event.h"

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

bool EnsureDir(const std::string& dir, mode_t mode) {
  // Create each missing level of the folder.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), pos == dir.size() ? mode : 0755) != 0 && errno != EEXIST)
      return false;
  }
  if (mode & S_ISVTX) chmod(dir.c_str(), mode);  // umask drops the sticky bits
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

long Futex(std::atomic<uint32_t>* addr, int op, uint32_t val, const timespec* ts) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), op, val, ts, nullptr, 0);
}

// Serialises create/open/exists of one name across processes.
class NameGuard {
 public:
  explicit NameGuard(const std::string& path, mode_t mode) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      fchmod(fd_, mode);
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

struct Paths {
  std::string dir, lock, state, guard;
  mode_t file_mode;
};

bool MakePaths(const std::string& name, Paths* p) {
  const bool global = IsGlobal(name);
  p->dir = NamedObjectDir(name);
  p->file_mode = global ? 0666 : 0600;
  if (!EnsureDir(p->dir, global ? 01777 : 0700)) return false;
  const std::string base = p->dir + "/" + Escape(Bare(name));
  p->lock = base + ".lock";
  p->state = base + ".state";
  p->guard = base + ".guard";
  return true;
}

// Opening or probing a name that was never created must leave no file
// behind: names can come from the network (one per datagram sender).
bool NameWasEverCreated(const Paths& p) {
  struct stat st;
  return stat(p.lock.c_str(), &st) == 0;
}

// True when some handle holds the name (its lock file carries a shared lock).
bool HeldBySomeone(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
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
  name_ = name;
  if (name.empty()) {
    shared_ = new (std::nothrow) Shared{};
    if (!shared_) return false;
    shared_->signalled.store(initially_signalled ? 1 : 0);
    shared_->manual = kind == Kind::kManualReset;
    mapped_ = false;
    return true;
  }
  Paths p;
  if (!MakePaths(name, &p)) return false;
  NameGuard guard(p.guard, p.file_mode);
  if (!guard.ok()) return false;
  int lock = open(p.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, p.file_mode);
  if (lock < 0) return false;
  fchmod(lock, p.file_mode);
  const bool held = HeldBySomeone(lock);
  int state = open(p.state.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, p.file_mode);
  if (state < 0 || (!held && ftruncate(state, 0) != 0) ||
      ftruncate(state, sizeof(Shared)) != 0) {
    if (state >= 0) close(state);
    close(lock);
    return false;
  }
  fchmod(state, p.file_mode);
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
  name_ = name;
  if (name.empty()) return false;
  Paths p;
  if (!MakePaths(name, &p) || !NameWasEverCreated(p)) return false;
  NameGuard guard(p.guard, p.file_mode);
  if (!guard.ok()) return false;
  int lock = open(p.lock.c_str(), O_RDWR | O_CLOEXEC);
  if (lock < 0) return false;
  if (!HeldBySomeone(lock)) {
    close(lock);
    return false;
  }
  int state = open(p.state.c_str(), O_RDWR | O_CLOEXEC);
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

bool NamedEvent::Exists(const std::string& name) {
  if (name.empty()) return false;
  Paths p;
  if (!MakePaths(name, &p) || !NameWasEverCreated(p)) return false;
  NameGuard guard(p.guard, p.file_mode);
  int lock = open(p.lock.c_str(), O_RDWR | O_CLOEXEC);
  if (lock < 0) return false;
  const bool held = HeldBySomeone(lock);
  close(lock);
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
