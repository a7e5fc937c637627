/*
 * Starts child processes with posix_spawn and keeps each in one process-wide table, whose reaper
 * thread waits on the children's pidfds and reaps each as it ends; callers then take the exit code
 * from the table, with or without a timeout. SpawnProcess adds the child under the spawn lock
 * before it returns the pid, so WaitChild never sees a pid it returned missing from the table
 * unless its code was already taken or trimmed. Besides spawning, it looks programs up along PATH
 * with an optional ".exe" dropped, splits Windows-style command lines, lists processes from /proc,
 * and signals only this user's processes through pidfds.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace velk::platform {
namespace {

// Uses the raw syscall; when the build has no syscall number it fails with ENOSYS, and the reaper
// then polls that child on a 100 ms timer instead.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int PidfdSendSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// A normal exit gives its own code, a death by signal 128 plus the signal, so SIGKILL (9) gives
// 137; any other status gives -1.
int ExitCodeFromStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Every child started by SpawnProcess, until its exit code has been taken
// (or, for children nobody waits for, kept for a while after they ended).
// One reaper thread waits on the children's pidfds and reaps each one as
// soon as it ends, so no child of ours stays a zombie.
class ChildTable {
 public:
  static ChildTable& Get() {
    // Never destroyed: the reaper runs until the process ends.
    static ChildTable* table = new ChildTable;
    return *table;
  }

  // Called with the spawn lock held, right after the child was made.
  void Add(pid_t pid) {
    // If the pidfd cannot be opened it stays -1, and Run then wakes every 100 ms to try waitpid on
    // this child.
    Child c;
    c.pidfd = PidfdOpen(pid);
    if (c.pidfd >= 0) fcntl(c.pidfd, F_SETFD, FD_CLOEXEC);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Overwrites any entry left under the same pid, such as a finished child whose code nobody
      // took.
      children_[pid] = c;
      // The reaper thread starts with the first child, not when the table is made.
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    // Wakes the reaper so that its next poll set includes the new pidfd.
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
  }

  // timeout_ms below zero waits without limit. On kExited the entry is erased, so a second Wait on
  // the same pid gives kNotOurChild; a timeout leaves the entry in place.
  ChildWait Wait(pid_t pid, int timeout_ms, int* exit_code) {
    std::unique_lock<std::mutex> lock(mu_);
    auto it = children_.find(pid);
    if (it == children_.end()) return ChildWait::kNotOurChild;
    auto done = [&] {
      auto i = children_.find(pid);
      return i == children_.end() || i->second.exited;
    };
    if (timeout_ms < 0) {
      cv_.wait(lock, done);
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done)) {
      return ChildWait::kTimeout;
    }
    // Looked up again because the lock was released while waiting, and ReapFinished may have
    // trimmed the entry meanwhile.
    it = children_.find(pid);
    if (it == children_.end()) return ChildWait::kNotOurChild;
    if (exit_code) *exit_code = it->second.exit_code;
    children_.erase(it);
    return ChildWait::kExited;
  }

  std::mutex& spawn_lock() { return spawn_mu_; }

 private:
  // exit_code stays -1 until the reaper sets exited, and remains -1 when the code could not be
  // known.
  struct Child {
    int pidfd = -1;
    bool exited = false;
    int exit_code = -1;
  };

  ChildTable() { wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

  // Each round rebuilds the poll set from the unfinished children under the lock, then polls
  // without it; the eventfd sits first so that Add can interrupt a poll with no timeout.
  void Run() {
    pthread_setname_np(pthread_self(), "velk_reaper");
    std::vector<pollfd> fds;
    std::vector<pid_t> pids;
    for (;;) {
      fds.clear();
      pids.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      bool need_poll_timer = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& [pid, c] : children_) {
          if (c.exited) continue;
          if (c.pidfd >= 0) {
            fds.push_back({c.pidfd, POLLIN, 0});
            pids.push_back(pid);
          } else {
            need_poll_timer = true;
          }
        }
      }
      // No timeout while every unfinished child has a pidfd; 100 ms while any lacks one.
      int r = poll(fds.data(), fds.size(), need_poll_timer ? 100 : -1);
      // A short sleep on a real poll error keeps the loop from spinning.
      if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        ssize_t ignored = read(wake_fd_, &v, sizeof v);
        (void)ignored;
      }
      // Runs after every wakeup, whatever caused it; waitpid with WNOHANG makes a spurious wakeup
      // cost only one call per unfinished child.
      ReapFinished();
    }
  }

  void ReapFinished() {
    std::lock_guard<std::mutex> lock(mu_);
    bool any = false;
    for (auto& [pid, c] : children_) {
      if (c.exited) continue;
      int status = 0;
      // 0 means still running; the pid or -1 (ECHILD) both count as ended.
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == 0) continue;
      c.exited = true;
      // ECHILD: someone else reaped it (SIGCHLD ignored); the code is unknown.
      c.exit_code = r == pid ? ExitCodeFromStatus(status) : -1;
      if (c.pidfd >= 0) close(c.pidfd);
      c.pidfd = -1;
      any = true;
      finished_.push_back(pid);
    }
    // Keep the codes of children nobody waits for only for a while.
    while (finished_.size() > 4096) {
      pid_t old = finished_.front();
      finished_.pop_front();
      auto it = children_.find(old);
      if (it != children_.end() && it->second.exited) children_.erase(it);
    }
    // Wakes all waiters; each re-checks only its own pid.
    if (any) cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<pid_t, Child> children_;
  std::deque<pid_t> finished_;
  bool started_ = false;
  int wake_fd_ = -1;
  std::mutex spawn_mu_;
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// "notepad.EXE" gives "notepad"; a name that is exactly ".exe" gives an empty name.
std::string_view StripExe(std::string_view name) {
  if (name.size() >= 4 && EqualsNoCase(name.substr(name.size() - 4), ".exe"))
    name.remove_suffix(4);
  return name;
}

// stat follows links, so a link to an executable regular file counts; a folder fails S_ISREG.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string ReadSmallFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// The state letter is the field two characters after the last ')', searched from the end because
// the command name may itself hold ')'; "12 (a) b) Z ..." gives 'Z'. A stat that cannot be read
// counts as a zombie, so ListProcesses drops the process.
bool IsZombie(pid_t pid) {
  std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return true;
  char state = stat[close_paren + 2];
  return state == 'Z' || state == 'X';
}

// The executable's name of a live process, "" when it cannot be read.
std::string ExeName(pid_t pid) {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink adds no NUL, hence the explicit length; a process whose link cannot be read gives "".
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  static const std::string kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The owner of the /proc/<pid> folder is taken as the process's user.
bool ProcessUid(pid_t pid, uid_t* uid) {
  struct stat st;
  if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
  *uid = st.st_uid;
  return true;
}

// The program path for `name`, as ResolveProgram; when there is none, *error
// tells why: EACCES when a file of that name is there but cannot be executed
// (no execute permission, or a folder), else ENOENT.
std::string FindProgram(const std::string& name, int* error) {
  *error = ENOENT;
  if (name.empty()) return {};
  // The name as given, then the same without ".exe" when it had one, so "tool.exe" also finds
  // "tool".
  auto variants = [&](const std::string& p) {
    std::vector<std::string> v{p};
    std::string_view stripped = StripExe(p);
    if (stripped.size() != p.size()) v.emplace_back(stripped);
    return v;
  };
  auto pick = [&](const std::string& candidate) {
    for (auto& p : variants(candidate)) {
      if (IsExecutableFile(p)) return p;
      struct stat st;
      // Once any candidate exists but is not executable, a failed lookup reports EACCES instead of
      // ENOENT.
      if (stat(p.c_str(), &st) == 0) *error = EACCES;
    }
    return std::string();
  };
  // A name with a slash is tried only as written, never along PATH.
  if (name.find('/') != std::string::npos) return pick(name);
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // "<=" lets a trailing ':' yield a last empty entry, which, like "a::b", stands for the current
  // folder.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string found = pick(dir + "/" + name);
    if (!found.empty()) return found;
    start = end + 1;
  }
  return {};
}

}  // namespace

// Empty when nothing is found; the reason is dropped.
std::string ResolveProgram(const std::string& name) {
  int error = 0;
  return FindProgram(name, &error);
}

// Returns 0 on failure with *error set: EINVAL for an empty argv, ENOENT or EACCES from the
// lookup, or posix_spawn's own code. argv[0] is passed unchanged even when the program path
// differs.
pid_t SpawnProcess(const SpawnOptions& options, int* error) {
  auto fail = [&](int err) -> pid_t {
    if (error) *error = err;
    return 0;
  };
  if (options.argv.empty()) return fail(EINVAL);
  int why = 0;
  std::string program =
      FindProgram(options.program.empty() ? options.argv[0] : options.program, &why);
  if (program.empty()) return fail(why);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without a given stdin the child reads /dev/null; stdout and stderr are inherited when not
  // given.
  if (options.stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, 2);
  // The child keeps 0-2 only.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked and SIGPIPE and SIGCHLD at their defaults, whatever
  // this process blocks or ignores.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Group id 0 makes the child lead a new group numbered by its own pid, which StopProcessGroup
  // signals as -leader.
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc;
  {
    auto& table = ChildTable::Get();
    std::lock_guard<std::mutex> lock(table.spawn_lock());
    rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    if (rc == 0) table.Add(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(rc);
  if (error) *error = 0;
  return pid;
}

ChildWait WaitChild(pid_t pid, int timeout_ms, int* exit_code) {
  return ChildTable::Get().Wait(pid, timeout_ms, exit_code);
}

// SIGKILL goes to the whole group even when the leader ended within grace_ms, so members that
// outlived it are stopped too. Returns the leader's code, or -1 when it is not our child or had
// not ended 5 s after SIGKILL.
int StopProcessGroup(pid_t leader, int grace_ms) {
  if (leader <= 0) return -1;
  int code = -1;
  kill(-leader, SIGTERM);
  bool ended = WaitChild(leader, grace_ms, &code) == ChildWait::kExited;
  kill(-leader, SIGKILL);
  if (!ended && WaitChild(leader, 5000, &code) != ChildWait::kExited) return -1;
  return code;
}

// Backslashes are literal unless a quote follows: 2n of them and a quote give n backslashes and
// toggle quoting, 2n+1 give n and a literal quote, so a\\\"b gives a\"b. Inside quotes, "" gives
// one quote. A bare "" yields an empty argument.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0, n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// Case-insensitive with ".exe" dropped on both sides, so "Foo.EXE" matches "foo".
bool ProcessNameMatches(std::string_view exe_name, std::string_view wanted) {
  if (wanted.empty() || exe_name.empty()) return false;
  return EqualsNoCase(StripExe(exe_name), StripExe(wanted));
}

// False only when /proc cannot be opened. Entries come in ascending pid order; processes whose
// owner or exe link cannot be read, and zombies, are left out.
bool ListProcesses(std::vector<ProcessEntry>* out) {
  out->clear();
  DIR* dir = opendir("/proc");
  if (!dir) return false;
  std::vector<pid_t> pids;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  std::sort(pids.begin(), pids.end());
  for (pid_t pid : pids) {
    ProcessEntry entry;
    entry.pid = pid;
    if (!ProcessUid(pid, &entry.uid)) continue;
    entry.exe_name = ExeName(pid);
    if (entry.exe_name.empty() || IsZombie(pid)) continue;
    out->push_back(std::move(entry));
  }
  return true;
}

namespace {
// The list is sorted, so the lowest matching pid wins; 0 when none matches.
pid_t FindByName(std::string_view name, bool own_only) {
  std::vector<ProcessEntry> list;
  if (name.empty() || !ListProcesses(&list)) return 0;
  for (auto& p : list)
    if ((!own_only || p.uid == geteuid()) && ProcessNameMatches(p.exe_name, name)) return p.pid;
  return 0;
}
}  // namespace

pid_t FindProcessByName(std::string_view name) { return FindByName(name, false); }

pid_t FindOwnProcessByName(std::string_view name) { return FindByName(name, true); }

int OpenProcessFd(pid_t pid) {
  if (pid <= 0) return -1;
  int fd = PidfdOpen(pid);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// False for a bad pidfd, another owner, or a failed send.
bool KillOwnProcessFd(int pidfd, pid_t pid, int signal_number) {
  uid_t uid;
  // The pidfd was opened first: if the pid has been reused since, the
  // signal goes nowhere (ESRCH) instead of to the stranger.
  if (pidfd < 0 || !ProcessUid(pid, &uid) || uid != geteuid()) return false;
  return PidfdSendSignal(pidfd, signal_number) == 0;
}

bool KillOwnProcess(pid_t pid, int signal_number) {
  int fd = OpenProcessFd(pid);
  if (fd < 0) return false;
  bool ok = KillOwnProcessFd(fd, pid, signal_number);
  close(fd);
  return ok;
}

// Returns how many processes were signalled, or -1 when /proc cannot be read.
int KillOwnProcessesByName(std::string_view name, int signal_number) {
  std::vector<ProcessEntry> list;
  if (!ListProcesses(&list)) return -1;
  int kills = 0;
  for (auto& p : list) {
    if (p.uid != geteuid() || !ProcessNameMatches(p.exe_name, name)) continue;
    int fd = OpenProcessFd(p.pid);
    if (fd < 0) continue;
    // Check the name again through the open reference: the pid may have
    // been reused since the listing.
    if (ProcessNameMatches(ExeName(p.pid), name) && KillOwnProcessFd(fd, p.pid, signal_number))
      ++kills;
    close(fd);
  }
  return kills;
}

}  // namespace velk::platform
