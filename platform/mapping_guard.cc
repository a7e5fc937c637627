#include "platform/mapping_guard.h"

#include "platform/crash_report.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace platform::mapping_guard {
namespace {

constexpr int kSlots = 128;
enum SlotState : int { kFree = 0, kFilling = 1, kWatched = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<uintptr_t> begin{0};
  std::atomic<size_t> length{0};  // whole pages
  std::atomic<bool> broken{false};
};

Slot g_slots[kSlots];

// The handlers that were in place before each installation of ours: the
// last one is what our handler on top passes a foreign fault to. When a
// handler installed over ours hands the fault back to us, it is passed to
// the one before (counted per thread by the depth of the chain).
constexpr int kMaxInstalls = 8;
struct sigaction g_previous[kMaxInstalls];
std::atomic<int> g_installs{0};
std::mutex g_install_mutex;

constexpr int kDepthSlots = 64;
struct Depth {
  std::atomic<long> tid{0};
  int depth = 0;
};
Depth g_depths[kDepthSlots];

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Maps zero pages over the watched mapping that holds `address`; true when
// there was one (async-signal-safe).
bool Recover(uintptr_t address) {
  for (Slot& s : g_slots) {
    if (s.state.load(std::memory_order_acquire) != kWatched) continue;
    const uintptr_t begin = s.begin.load(std::memory_order_relaxed);
    const size_t length = s.length.load(std::memory_order_relaxed);
    if (address < begin || address - begin >= length) continue;
    // The raw call, not a sanitizer's interceptor.
    const long got = syscall(SYS_mmap, begin, length, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (static_cast<uintptr_t>(got) != begin) return false;
    s.broken.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

Depth* DepthOf(long tid) {
  for (Depth& d : g_depths)
    if (d.tid.load() == tid) return &d;
  for (Depth& d : g_depths) {
    long free = 0;
    if (d.tid.compare_exchange_strong(free, tid)) {
      d.depth = 0;
      return &d;
    }
  }
  return nullptr;
}

// Passes a fault that is not ours to `prev`.
void PassOn(const struct sigaction& prev, int sig, siginfo_t* info, void* context) {
  if (crash::CallsHandler(prev)) {
    if (prev.sa_flags & SA_SIGINFO)
      prev.sa_sigaction(sig, info, context);
    else
      prev.sa_handler(sig);
    return;
  }
  const bool from_kernel = info && info->si_code > 0;
  if (prev.sa_handler == SIG_IGN && !from_kernel) return;  // a sent SIGBUS stays ignored
  // The default action: for a fault it recurs when the handler returns,
  // for a sent signal it is delivered again once the handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  if (!from_kernel) raise(sig);
}

void OnBus(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (info && info->si_code > 0 && Recover(reinterpret_cast<uintptr_t>(info->si_addr))) {
    errno = saved_errno;
    return;
  }
  const int installs = g_installs.load();
  Depth* d = DepthOf(static_cast<long>(syscall(SYS_gettid)));
  const int level = d ? d->depth : 0;
  const int index = installs - 1 - level;
  if (d) ++d->depth;
  if (index >= 0) {
    PassOn(g_previous[index], sig, info, context);
  } else {
    struct sigaction dfl {};  // should not happen: ends the chain as the default would
    dfl.sa_handler = SIG_DFL;
    PassOn(dfl, sig, info, context);
  }
  if (d && --d->depth == 0) d->tid.store(0);
  errno = saved_errno;
}

bool IsOurs(const struct sigaction& sa) { return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == &OnBus; }

// Puts our handler on top of SIGBUS unless it is there already. False only
// when it was never installed. After kMaxInstalls it stays where it is (two
// copies of this code taking turns on top would otherwise grow the chain
// without end; between themselves their order does not matter).
bool EnsureOnTop() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  const int installs = g_installs.load();
  struct sigaction current {};
  if (sigaction(SIGBUS, nullptr, &current) != 0) return installs > 0;
  if (IsOurs(current) || installs == kMaxInstalls) return true;
  if (installs == 0) {
    // The handler's code stays mapped while it may be called.
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&OnBus), &self) && self.dli_fname) {
      if (void* h = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(h);
    }
    PageSize();
  }
  g_previous[installs] = current;
  g_installs.store(installs + 1);
  struct sigaction sa {};
  sa.sa_sigaction = &OnBus;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  struct sigaction replaced {};
  if (sigaction(SIGBUS, &sa, &replaced) != 0) {
    g_installs.store(installs);
    return installs > 0;
  }
  if (!IsOurs(replaced)) g_previous[installs] = replaced;  // changed in between
  return true;
}

}  // namespace

int Watch(void* address, size_t length) {
  if (!EnsureOnTop()) return -1;
  const size_t page = PageSize();
  for (int i = 0; i < kSlots; ++i) {
    Slot& s = g_slots[i];
    int free = kFree;
    if (!s.state.compare_exchange_strong(free, kFilling)) continue;
    s.begin.store(reinterpret_cast<uintptr_t>(address), std::memory_order_relaxed);
    s.length.store((length + page - 1) / page * page, std::memory_order_relaxed);
    s.broken.store(false, std::memory_order_relaxed);
    s.state.store(kWatched, std::memory_order_release);
    return i;
  }
  return -1;
}

bool Broken(int slot) {
  return slot >= 0 && slot < kSlots && g_slots[slot].broken.load(std::memory_order_acquire);
}

void Unwatch(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  g_slots[slot].state.store(kFree, std::memory_order_release);
}

int Reserve(int fd, size_t length) {
  int err = 0;
  do {
    err = posix_fallocate(fd, 0, static_cast<off_t>(length));
  } while (err == EINTR);
  return err;
}

}  // namespace platform::mapping_guard
