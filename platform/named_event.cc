#include "platform/named_event.h"

#include "platform/mapping_guard.h"
#include "platform/owner_only.h"
#include "platform/paths.h"
#include "platform/trusted_folder.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Opens the folder `dir` of names, made when missing. A private folder is
// trusted only when it is a real folder of our own user that nobody else
// may enter; the shared folder of "Global\" names holds every user's files
// (made open to all when it is ours). -1 when it cannot be opened or is
// refused; a refusal leaves what it found untouched and says why in
// `*refused`.
int OpenObjectsFolder(const std::string& dir, bool global, std::string* refused) {
  auto refuse = [&](const std::string& why) {
    *refused = "named objects folder " + dir + " refused: " + why;
    return -1;
  };
  paths::MakeFolders(dir, global ? 01777 : 0700);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0) {
    // What cannot be opened is named for what it is: a link, no folder, a
    // folder of another user (which we may not enter), else the error.
    const int e = errno;
    if (lstat(dir.c_str(), &st) == 0) {
      std::string why = Untrusted(st, {Owners::kUs, 077, S_IFDIR});
      refuse(why.empty() ? strerror(e) : why);
    }
    return -1;
  }
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  if (global) {
    if (st.st_uid == geteuid()) fchmod(fd, 01777);  // the umask takes off the bits for others
    return fd;
  }
  const std::string problem = NotOursAlone(st);
  if (problem.empty()) return fd;
  close(fd);
  return refuse(problem);
}

}  // namespace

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
    fd_ = OpenObjectsFolder(dir_, global_, refused);
    return fd_ >= 0;
  }

  // True when the name's lock file is there. Opening or probing a name that
  // was never created must leave no file behind: names can come from the
  // network (one per datagram sender).
  bool WasEverCreated() const {
    struct stat st;
    return fstatat(fd_, (base_ + ".lock").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  bool global() const { return global_; }

  // Opens "<name><suffix>" for reading and writing (made when `create`);
  // -1 when it is missing, cannot be opened or is refused. `*created` (optional)
  // tells whether this call made the file: only such a file gets its mode
  // set, and only its size may be anything before it is sized. `*size`
  // (optional) gets the file's size. In the shared folder a file with more
  // than one link is refused: it may name a file elsewhere.
  int OpenFile(const char* suffix, bool create, std::string* refused, bool* created = nullptr,
               off_t* size = nullptr) const {
    const std::string file = base_ + suffix;
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    bool made = false;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
      if (create) {
        fd = openat(fd_, file.c_str(), flags | O_CREAT | O_EXCL, FileMode());
        made = fd >= 0;
        if (fd >= 0 || errno != EEXIST) break;
      }
      fd = openat(fd_, file.c_str(), flags);
      if (fd >= 0 || errno != ENOENT || !create) break;  // removed in between: make it again
    }
    struct stat st;
    if (fd < 0) {
      if (fstatat(fd_, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        RefuseFile(file, S_ISLNK(st.st_mode) ? "a link" : "not a regular file", refused);
      return -1;
    }
    std::string why;
    if (fstat(fd, &st) != 0) {
      why = "cannot be examined";
    } else if (!global_) {
      why = Untrusted(st, {Owners::kUs, 0, S_IFREG});
    } else if (!S_ISREG(st.st_mode)) {
      why = "not a regular file";
    } else if (st.st_nlink != 1) {
      why = std::to_string(st.st_nlink) + " links, not 1";
    }
    if (!why.empty()) {
      close(fd);
      RefuseFile(file, why, refused);
      return -1;
    }
    if (made) fchmod(fd, FileMode());  // the umask may have taken bits off
    if (created) *created = made;
    if (size) *size = st.st_size;
    return fd;
  }

  void RefuseFile(const std::string& file, const std::string& why, std::string* refused) const {
    *refused = "named object file " + dir_ + "/" + file + " refused: " + why;
  }
  void CannotMake(const std::string& file, int error, std::string* refused) const {
    *refused = "named object file " + dir_ + "/" + file + " cannot be made: " + std::strerror(error);
  }
  std::string FileName(const char* suffix) const { return base_ + suffix; }

 private:
  mode_t FileMode() const { return global_ ? 0666 : 0600; }

  int fd_ = -1;
  bool global_ = false;
  std::string dir_;
  std::string base_;
};

namespace {

// How often a wait on an object of the shared folder looks whether its file
// was cut short.
constexpr timespec kBrokenCheck{1, 0};

long Futex(std::atomic<uint32_t>* addr, int op, uint32_t val, const timespec* ts) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), op, val, ts, nullptr, 0);
}

// How long a lock in the shared folder is tried for: another user can hold
// one there for ever.
constexpr int kSharedLockTryMs = 50;

// Takes the flock `op` on `fd`. In a private folder it waits as long as it
// takes (only our own processes hold those locks, briefly); in the shared
// folder it tries without waiting and retries for kSharedLockTryMs at most,
// or not at all with LockWait::kNoWait. False when the lock could not be
// had; `*refused` then says so.
bool Lock(const ObjectFolder& folder, int fd, int op, const char* suffix, NamedEvent::LockWait wait,
          std::string* refused) {
  if (!folder.global()) {
    while (flock(fd, op) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  if (wait == NamedEvent::LockWait::kNoWait) {
    for (;;) {
      if (flock(fd, op | LOCK_NB) == 0) return true;
      if (errno != EINTR) break;
    }
    if (errno == EWOULDBLOCK) folder.RefuseFile(folder.FileName(suffix), "locked by another process", refused);
    return false;
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  long pause_us = 500;
  for (;;) {
    if (flock(fd, op | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long waited_us = (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000;
    if (waited_us >= kSharedLockTryMs * 1000L) break;
    usleep(static_cast<useconds_t>(std::min(pause_us, kSharedLockTryMs * 1000L - waited_us)));
    pause_us = std::min(pause_us * 2, 8000L);
  }
  folder.RefuseFile(folder.FileName(suffix),
                    "locked by another process for more than " + std::to_string(kSharedLockTryMs) + " ms",
                    refused);
  return false;
}

// Serialises create/open/exists of one name across processes.
class NameGuard {
 public:
  NameGuard(const ObjectFolder& folder, std::string* refused,
            NamedEvent::LockWait wait = NamedEvent::LockWait::kBounded) {
    fd_ = folder.OpenFile(".guard", true, refused);
    if (fd_ >= 0 && !Lock(folder, fd_, LOCK_EX, ".guard", wait, refused)) {
      close(fd_);
      fd_ = -1;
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

// Opens and maps the name's state file of `size` bytes. The file is sized
// first when this call made it, or when nobody holds the name (`fresh`: the
// caller creates under the guard) and it is empty or private; otherwise it
// must have exactly that size. Its pages are then reserved: the folders lie
// in shared memory that any user can fill, and a write to a page that finds
// no room ends the process with SIGBUS. A mapping of the shared folder is
// watched for being cut short (`*slot`). Null when the file cannot be had.
void* MapState(const ObjectFolder& folder, bool create, bool fresh, size_t size, int* slot, std::string* refused) {
  bool created = false;
  off_t have = 0;
  const int fd = folder.OpenFile(".state", create, refused, &created, &have);
  if (fd < 0) return nullptr;
  const off_t want = static_cast<off_t>(size);
  if (created || (fresh && (have == 0 || !folder.global()))) {
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, want) != 0) {
      close(fd);
      return nullptr;
    }
    have = want;
  }
  if (have != want) {
    close(fd);
    folder.RefuseFile(folder.FileName(".state"),
                      "size " + std::to_string(have) + " bytes, not " + std::to_string(want), refused);
    return nullptr;
  }
  if (const int error = mapping_guard::Reserve(fd, size); error != 0) {
    close(fd);
    folder.CannotMake(folder.FileName(".state"), error, refused);
    return nullptr;
  }
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (m == MAP_FAILED) return nullptr;
  *slot = -1;
  if (folder.global() && (*slot = mapping_guard::Watch(m, size)) < 0) {
    munmap(m, size);
    folder.RefuseFile(folder.FileName(".state"), "cannot be guarded against being cut short", refused);
    return nullptr;
  }
  return m;
}

void Unmap(void* m, size_t size, int slot) {
  mapping_guard::Unwatch(slot);
  munmap(m, size);
}

}  // namespace

int OpenPrivateObjectsFolder(std::string* dir, std::string* refused) {
  *dir = NamedObjectDir(std::string());
  return OpenObjectsFolder(*dir, false, refused);
}

std::string NamedObjectDir(const std::string& name) {
  if (IsGlobal(name)) {
    const char* g = getenv("VELK_GLOBAL_RUNTIME_DIR");
    return (g && *g) ? std::string(g) : std::string("/dev/shm/velk-global");
  }
  const std::string runtime = TrustedXdgRuntimeDir();
  if (!runtime.empty()) return runtime + "/velk-objects";
  return PrivateRuntimeFallback();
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
  const int lock = folder.OpenFile(".lock", true, &refused_);
  if (lock < 0) return false;
  const bool held = HeldBySomeone(lock);
  return Attach(folder, lock, true, held, kind, initially_signalled, LockWait::kBounded);
}

bool NamedEvent::Open(const std::string& name, LockWait wait) {
  Close();
  existed_ = false;
  refused_.clear();
  name_ = name;
  if (name.empty()) return false;
  ObjectFolder folder;
  if (!folder.Open(name, &refused_) || !folder.WasEverCreated()) return false;
  NameGuard guard(folder, &refused_, wait);
  if (!guard.ok()) return false;
  const int lock = folder.OpenFile(".lock", false, &refused_);
  if (lock < 0) return false;
  if (!HeldBySomeone(lock)) {
    close(lock);
    return false;
  }
  return Attach(folder, lock, false, true, Kind::kAutoReset, false, wait);
}

// Maps the state of a name whose guard the caller holds, sets it up when
// nobody held the name, and adds this handle's claim (a shared lock on
// `lock`, which it takes over).
bool NamedEvent::Attach(const ObjectFolder& folder, int lock, bool create, bool held, Kind kind,
                        bool initially_signalled, LockWait wait) {
  int slot = -1;
  void* m = MapState(folder, create, create && !held, sizeof(Shared), &slot, &refused_);
  if (!m) {
    close(lock);
    return false;
  }
  Shared* s = static_cast<Shared*>(m);
  if (!held) {
    s->manual = kind == Kind::kManualReset;
    s->signalled.store(initially_signalled ? 1 : 0);
  }
  if (!Lock(folder, lock, LOCK_SH, ".lock", wait, &refused_)) {
    Unmap(m, sizeof(Shared), slot);
    close(lock);
    return false;
  }
  shared_ = s;
  mapped_ = true;
  guard_slot_ = slot;
  lock_fd_ = lock;
  existed_ = held;
  return true;
}

bool NamedEvent::Exists(const std::string& name, std::string* refused) {
  std::string why;
  const bool held = HeldName(name, &why);
  if (refused) *refused = why;
  return held;
}

bool NamedEvent::Broken() const { return mapping_guard::Broken(guard_slot_); }

bool NamedEvent::Set() {
  if (!shared_ || Broken()) return false;
  shared_->signalled.store(1);
  const int op = mapped_ ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE;
  Futex(&shared_->signalled, op, shared_->manual ? INT_MAX : 1, nullptr);
  return !Broken();
}

bool NamedEvent::Reset() {
  if (!shared_ || Broken()) return false;
  shared_->signalled.store(0);
  return !Broken();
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
    if (Broken()) return kWaitFailed;
    bool signalled;
    if (shared_->manual) {
      signalled = shared_->signalled.load() != 0;
    } else {
      uint32_t one = 1;
      signalled = shared_->signalled.compare_exchange_strong(one, 0);
    }
    if (Broken()) return kWaitFailed;  // that access met a file cut short
    if (signalled) return kWaitObject0;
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
    // A sleeper is not woken when the file is cut short: a watched mapping
    // is looked at again at least every kBrokenCheck.
    if (guard_slot_ >= 0 && (!ts || rel.tv_sec >= kBrokenCheck.tv_sec)) ts = &kBrokenCheck;
    Futex(&shared_->signalled, op, 0, ts);
  }
}

void NamedEvent::Close() {
  if (shared_) {
    if (mapped_)
      Unmap(shared_, sizeof(Shared), guard_slot_);
    else
      delete shared_;
  }
  shared_ = nullptr;
  mapped_ = false;
  guard_slot_ = -1;
  if (lock_fd_ >= 0) close(lock_fd_);  // drops this handle's claim on the name
  lock_fd_ = -1;
}

}  // namespace platform
