/*
 * Writes a crash report from a signal handler to up to four targets, each a file named from a
 * template and/or a chunk writer. Install fills a Slot, may prune old reports, warms up backtrace
 * and the alternate stack, then sets Handler for each signal in kSignals and keeps the earlier
 * action. Handler lets one thread write through WriteReport, which opens each slot's file, builds
 * every line in a fixed Line buffer and passes it to Emit. It then calls the earlier handler, if
 * any, and raises the signal again under the default action. Uninstall restores the earlier
 * actions that Handler still replaces, and frees all slots.
 */
#include "platform/crash_report.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fnmatch.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <utility>
#include <vector>

#include "platform/paths.h"

namespace platform::crash {
namespace {

// Each Install takes one slot; this count also sizes g_fds and g_names.
constexpr int kSlots = 4;
// Install refuses templates of this length or more, so a copied template with its terminator
// always fits file_template.
constexpr size_t kTemplateMax = 4096;
// g_previous and g_ours are indexed in parallel with this list; IndexOf maps a signal to its
// index.
constexpr int kSignals[] = {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM};

struct Slot {
  // Set last in Install, after the other fields; the handler only reads slots that have it.
  bool used = false;
  char file_template[kTemplateMax] = {0};
  ChunkWriter writer = nullptr;
  void* context = nullptr;
  FileNote note = nullptr;
  void* note_context = nullptr;
  // For a report below the state root: its folder, opened at Install
  // without a link on the way (-1: refused, no report file); -2 outside it,
  // where the report's name is opened as written.
  int folder = -2;
};

Slot g_slots[kSlots];
// The action each signal had before Handler replaced it: Handler forwards to it and Uninstall
// restores it.
struct sigaction g_previous[sizeof(kSignals) / sizeof(kSignals[0])];
// True where our sigaction call succeeded; a later Install skips these, so g_previous keeps the
// earlier action and never our own Handler, which would make Handler call itself.
bool g_ours[sizeof(kSignals) / sizeof(kSignals[0])] = {};
bool g_installed = false;
// Sticky: once any Install asks for SIGTERM, later Installs handle it too.
bool g_sigterm = false;
// Seconds east of UTC, cached so the handler never calls localtime.
std::atomic<long> g_gmtoff{0};
// Kernel id of the thread writing a report, 0 when none. Only that thread writes; a second signal
// in that same thread skips the report and goes on to forwarding.
std::atomic<long> g_handling_tid{0};

constexpr size_t kAltStackSize = 64 * 1024;

// The alternate stack this module gave the current thread: mapped on
// demand, taken out of use and unmapped when the thread ends. A stack the
// thread already had (from the runtime or a sanitizer) is left in place.
class ThreadAltStack {
 public:
  // Keeps an enabled stack of at least 64 KiB that is already in place; otherwise maps one and
  // installs it, giving up without error on failure.
  void Ensure() {
    if (mapped_) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kAltStackSize)
      return;
    void* p = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = p;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(p, kAltStackSize);
      return;
    }
    mapped_ = p;
  }
  ~ThreadAltStack() {
    if (!mapped_) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || current.ss_sp != mapped_) return;  // replaced by someone else
    // A thread that ends while a handler is still running on this stack must not have it unmapped.
    if (current.ss_flags & SS_ONSTACK) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (sigaltstack(&off, nullptr) == 0) munmap(mapped_, kAltStackSize);
  }

 private:
  void* mapped_ = nullptr;
};

// Being thread_local, each thread's destructor runs at that thread's exit and unmaps only that
// thread's stack.
thread_local ThreadAltStack t_alt_stack;

// Small text buffer for one report line.
struct Line {
  char buf[1024];
  size_t len = 0;
  // Text beyond 1024 bytes is dropped; nothing allocates, so this runs in the signal handler.
  void Str(const char* s) {
    while (*s && len < sizeof buf) buf[len++] = *s++;
  }
  // Decimal, left-padded with fill up to width: Num(7, 2) gives "07", while a wider number like
  // 123 is never cut.
  void Num(unsigned long v, int width = 0, char fill = '0') {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    for (; width > n && len < sizeof buf; --width) buf[len++] = fill;
    while (n > 0 && len < sizeof buf) buf[len++] = tmp[--n];
  }
  // Lowercase hex with a 0x prefix and no padding: 0 gives "0x0", 255 gives "0xff".
  void Hex(uintptr_t v) {
    static const char digits[] = "0123456789abcdef";
    Str("0x");
    char tmp[20];
    int n = 0;
    do {
      tmp[n++] = digits[v & 15];
      v >>= 4;
    } while (v);
    while (n > 0 && len < sizeof buf) buf[len++] = tmp[--n];
  }
};

// Counts years from March, so a leap day ends its year. Example: z = 0 gives era 4, doe 135080,
// yoe 369, doy 306, mp 10, so day 1, month 1, year 369 + 1600 + 1 = 1970.
void CivilFromDays(long z, int* y, int* m, int* d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(static_cast<long>(yoe) + era * 400 + (*m <= 2));
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGTERM: return "SIGTERM";
    default: return "signal";
  }
}

// Expands the template into `out` (async-signal-safe).
size_t Expand(const char* tpl, char* out, size_t cap) {
  const LocalTime t = LocalTimeNow();
  Line l;
  for (const char* p = tpl; *p; ++p) {
    // A lone % at the end of the template is copied as is.
    if (*p != '%' || !p[1]) {
      if (l.len < sizeof l.buf) l.buf[l.len++] = *p;
      continue;
    }
    switch (*++p) {
      case 'D': l.Num(t.year, 4); l.Num(t.month, 2); l.Num(t.day, 2); break;
      case 'T': l.Num(t.hour, 2); l.Num(t.minute, 2); l.Num(t.second, 2); break;
      case 'P': l.Num(static_cast<unsigned long>(getpid())); break;
      case 'I': l.Num(static_cast<unsigned long>(syscall(SYS_gettid))); break;
      case '%': l.Str("%"); break;
      // An unknown placeholder is kept as written: %X stays %X.
      default: l.Str("%"); if (l.len < sizeof l.buf) l.buf[l.len++] = *p;
    }
  }
  // Truncated to cap - 1 bytes so that the terminator fits; cap must be at least 1.
  size_t n = l.len < cap - 1 ? l.len : cap - 1;
  memcpy(out, l.buf, n);
  out[n] = 0;
  return n;
}

// Filled by WriteReport for the slot at the same index: -1 where no file is open, and the expanded
// name used for the file notes.
int g_fds[kSlots];
char g_names[kSlots][kTemplateMax + 64];

// Each used slot gets the line: its file with a newline added, its writer without one. Write
// errors are ignored.
void Emit(const Line& l) {
  for (int i = 0; i < kSlots; ++i) {
    if (!g_slots[i].used) continue;
    if (g_fds[i] >= 0) {
      WriteAll(g_fds[i], l.buf, l.len);
      WriteAll(g_fds[i], "\n", 1);
    }
    if (g_slots[i].writer) g_slots[i].writer(l.buf, l.len, g_slots[i].context);
  }
}

void WriteReport(int sig, siginfo_t* info, void* uctx) {
  for (int i = 0; i < kSlots; ++i) {
    g_fds[i] = -1;
    if (g_slots[i].used && g_slots[i].file_template[0]) {
      char* name = g_names[i];
      Expand(g_slots[i].file_template, name, sizeof g_names[i]);
      const Slot& s = g_slots[i];
      if (s.note) s.note(FileStage::kCreating, name, s.note_context);
      // A new file, its user's alone: never one that is there already (the
      // name is foreseeable, and the folder may be the current one), never
      // through a link.
      const char* base = name;
      // base is the part after the last slash, the name that openat uses inside the folder opened
      // at Install.
      for (const char* p = name; *p; ++p)
        if (*p == '/') base = p + 1;
      const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
      // Folder -2: the expanded name is opened as written; a folder fd: only the base name inside
      // it, so no link on the way is followed; -1: no file.
      g_fds[i] = s.folder == -2 ? open(name, flags, 0600) : s.folder >= 0 ? openat(s.folder, base, flags, 0600) : -1;
      if (g_fds[i] < 0 && s.note) s.note(FileStage::kFailed, name, s.note_context);
    }
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  {
    Line l;
    l.Str("*** Aborted at ");
    l.Num(static_cast<unsigned long>(now.tv_sec));
    l.Str(" (unix time) try \"date -d @");
    l.Num(static_cast<unsigned long>(now.tv_sec));
    l.Str("\" if you are using GNU date ***");
    Emit(l);
  }
#if defined(__x86_64__)
  if (uctx) {
    Line l;
    l.Str("PC: @ ");
    l.Hex(static_cast<uintptr_t>(
        static_cast<ucontext_t*>(uctx)->uc_mcontext.gregs[REG_RIP]));
    Emit(l);
  }
#else
  (void)uctx;
#endif
  {
    Line l;
    l.Str("*** ");
    l.Str(SignalName(sig));
    l.Str(" (@");
    l.Hex(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr));
    l.Str(") received by PID ");
    l.Num(static_cast<unsigned long>(getpid()));
    l.Str(" (TID ");
    l.Num(static_cast<unsigned long>(syscall(SYS_gettid)));
    l.Str(") from PID ");
    l.Num(static_cast<unsigned long>(info ? info->si_pid : 0));
    l.Str("; stack trace: ***");
    Emit(l);
  }
  void* frames[64];
  // At most 64 frames; a deeper stack is cut. Install has already loaded the unwinder.
  int n = backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    Line l;
    l.Str("    @ ");
    l.Hex(reinterpret_cast<uintptr_t>(frames[i]));
    Emit(l);
  }
  {
    Line l;
    l.Str("*** /proc/self/maps ***");
    Emit(l);
  }
  int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    Line l;
    char chunk[512];
    ssize_t r;
    while ((r = read(maps, chunk, sizeof chunk)) > 0) {
      for (ssize_t i = 0; i < r; ++i) {
        // A maps line longer than 1024 bytes is emitted in pieces; the newline itself is never
        // copied.
        if (chunk[i] == '\n' || l.len == sizeof l.buf) {
          Emit(l);
          l.len = 0;
          if (chunk[i] == '\n') continue;
        }
        l.buf[l.len++] = chunk[i];
      }
    }
    if (l.len) Emit(l);
    close(maps);
  }
  // Each file is closed before kCreated is told, so the note sees it complete.
  for (int i = 0; i < kSlots; ++i) {
    if (g_fds[i] < 0) continue;
    close(g_fds[i]);
    g_fds[i] = -1;
    if (g_slots[i].note) g_slots[i].note(FileStage::kCreated, g_names[i], g_slots[i].note_context);
  }
}

int IndexOf(int sig) {
  for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i)
    if (kSignals[i] == sig) return static_cast<int>(i);
  return -1;
}

void Handler(int sig, siginfo_t* info, void* uctx) {
  // The handler's calls change errno, and the interrupted code may still read it.
  const int saved_errno = errno;
  const long tid = static_cast<long>(syscall(SYS_gettid));
  long expected = 0;
  // Only the thread that swaps 0 for its id writes the report; a concurrent thread waits forever.
  if (!g_handling_tid.compare_exchange_strong(expected, tid)) {
    if (expected != tid) {
      // Another thread is writing its report; it ends the process.
      for (;;) pause();
    }
  } else {
    WriteReport(sig, info, uctx);
  }
  const int idx = IndexOf(sig);
  if (idx >= 0) {
    struct sigaction prev = g_previous[idx];
    if (CallsHandler(prev)) {
      // The next module's (or the program's) handler writes its own report.
      if (prev.sa_flags & SA_SIGINFO)
        prev.sa_sigaction(sig, info, uctx);
      else
        prev.sa_handler(sig);
      // A SIGTERM whose earlier handler returned does not end the process: the lock is released
      // for a later signal and the handler returns.
      if (sig == SIGTERM) {
        g_handling_tid.store(0);
        errno = saved_errno;
        return;
      }
    }
  }
  // The signal is blocked while the handler runs, so raise is delivered once the handler returns,
  // under the default action.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  errno = saved_errno;
}

// True when the signal's current disposition is SIG_IGN, whatever its flags
// (sa_handler and sa_sigaction share their storage).
bool IgnoredNow(int sig) {
  struct sigaction current {};
  return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

bool CallsHandler(const struct sigaction& action) {
  // sa_handler and sa_sigaction share their storage.
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void EnsureAltStack() { t_alt_stack.Ensure(); }

// Loops over partial writes: 10 bytes written out of 30 leaves 20 for the next write.
int WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

LocalTime LocalTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  long local = static_cast<long>(now.tv_sec) + g_gmtoff.load();
  long days = local / 86400, rem = local % 86400;
  // Division truncates toward zero, so a time before the epoch gives a negative rem: -1 gives days
  // 0 and rem -1, fixed to days -1 and rem 86399, 23:59:59 of the day before.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  LocalTime t{};
  CivilFromDays(days, &t.year, &t.month, &t.day);
  t.hour = static_cast<int>(rem / 3600);
  t.minute = static_cast<int>(rem / 60 % 60);
  t.second = static_cast<int>(rem % 60);
  t.usec = now.tv_nsec / 1000;
  return t;
}

void RefreshTimeZone() {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  // The offset at the time of the call, daylight saving included; a later switch is not seen until
  // this runs again.
  g_gmtoff.store(t.tm_gmtoff);
}

// Same expansion as the handler, into a buffer the size of a g_names entry.
std::string ExpandFileTemplate(const std::string& file_template) {
  char out[kTemplateMax + 64];
  Expand(file_template.c_str(), out, sizeof out);
  return out;
}

int PruneReports(const std::string& file_template, int keep) {
  if (file_template.empty() || keep < 0) return 0;
  const size_t slash = file_template.rfind('/');
  // "/a/b_%D.txt" gives dir "/a" and name "b_%D.txt"; "/x.txt" gives dir "/"; a template without a
  // slash uses the current folder.
  const std::string dir = slash == std::string::npos ? "." : file_template.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? file_template : file_template.substr(slash + 1);
  // The template's file name as a pattern: each placeholder matches anything.
  std::string pattern;
  // "crash_%D_%P.txt" becomes "crash_*_*.txt"; %% becomes a literal %, and glob characters of the
  // name are escaped.
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%' && i + 1 < name.size()) {
      ++i;
      if (name[i] == '%') pattern += '%';
      else pattern += '*';
    } else if (c == '*' || c == '?' || c == '[' || c == '\\') {
      pattern += '\\';
      pattern += c;
    } else {
      pattern += c;
    }
  }
  // No link followed below the state root (paths::OpenFolder), none listed.
  const int at = paths::OpenFolder(dir, false);
  if (at < 0) return 0;
  std::vector<std::pair<timespec, std::string>> found;
  for (auto& entry : paths::ListFolder(at, pattern, FNM_PERIOD, S_IFREG))
    found.push_back({entry.st.st_mtim, std::move(entry.name)});
  // keep 0 deletes every match; fewer matches than keep+1 deletes nothing.
  if (found.size() <= static_cast<size_t>(keep)) {
    close(at);
    return 0;
  }
  // Newest first; the same time: by name, newest name first.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec > b.first.tv_sec;
    if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec > b.first.tv_nsec;
    return a.second > b.second;
  });
  int deleted = 0;
  // Seven matches with keep 4 unlink the three oldest; a failed unlink is not counted.
  for (size_t i = static_cast<size_t>(keep); i < found.size(); ++i)
    if (unlinkat(at, found[i].second.c_str(), 0) == 0) ++deleted;
  close(at);
  return deleted;
}

bool Install(const Options& options) {
  if (options.file_template.size() >= kTemplateMax) return false;
  // A crash loop must not fill the disk: room for this run's report.
  if (options.keep_reports > 0) PruneReports(options.file_template, options.keep_reports - 1);
  RefreshTimeZone();
  int free_slot = -1;
  for (int i = 0; i < kSlots; ++i)
    if (!g_slots[i].used) {
      free_slot = i;
      break;
    }
  if (free_slot < 0) return false;
  Slot& s = g_slots[free_slot];
  memcpy(s.file_template, options.file_template.c_str(), options.file_template.size() + 1);
  s.writer = options.writer;
  s.context = options.writer_context;
  s.note = options.file_note;
  s.note_context = options.file_note_context;
  s.folder = -2;
  // Only for a report below the state root is the folder opened now; a failed open leaves -1, and
  // that slot then writes no file.
  if (const std::string dir = paths::DirName(options.file_template); paths::UnderRoot(dir))
    s.folder = paths::OpenFolder(dir, false);
  s.used = true;
  g_sigterm = g_sigterm || options.handle_sigterm;
  // The handler's code must stay mapped while the handler is installed: a
  // shared library that holds it is never unloaded.
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&Handler), &self) && self.dli_fname) {
    // RTLD_NOLOAD only finds the object already loaded and RTLD_NODELETE marks it never unloaded;
    // dlclose then drops just this extra reference.
    if (void* h = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(h);
  }
  // backtrace() loads its unwinder on first use; do that now, not in the
  // handler.
  void* warm[2];
  backtrace(warm, 2);
  // Only the calling thread gets a stack here; other threads call EnsureAltStack themselves.
  EnsureAltStack();
  for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) {
    // A signal already ours is skipped so its saved earlier action stays as it was.
    if (g_ours[i]) continue;
    if (kSignals[i] == SIGTERM && !g_sigterm) continue;
    // An ignored SIGTERM stays ignored: the process was told not to stop on
    // it, so it neither reports nor ends, and the programs it starts inherit
    // it ignored.
    if (kSignals[i] == SIGTERM && IgnoredNow(SIGTERM)) continue;
    struct sigaction sa {};
    sa.sa_sigaction = &Handler;
    // No SA_NODEFER: the signal stays blocked while Handler runs; SA_ONSTACK uses the thread's
    // alternate stack where it has one.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    // On failure g_ours stays false, so a later Install tries that signal again.
    if (sigaction(kSignals[i], &sa, &g_previous[i]) == 0) g_ours[i] = true;
  }
  g_installed = true;
  return true;
}

void Uninstall() {
  for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) {
    if (!g_ours[i]) continue;
    struct sigaction current {};
    sigaction(kSignals[i], nullptr, &current);
    // Restored only while Handler is still in place; an action another module set over it is left
    // alone.
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == &Handler)
      sigaction(kSignals[i], &g_previous[i], nullptr);
    g_ours[i] = false;
  }
  // Every slot is freed, including those of other Install calls, and each open folder fd is
  // closed.
  for (Slot& s : g_slots) {
    if (s.folder >= 0) close(s.folder);
    s.folder = -2;
    s.used = false;
  }
  g_installed = false;
}

}  // namespace platform::crash
