// The namespace set-up that Switchyard's system test and benchmark share:
// two network namespaces of their own, "pc" with the camera bar's USB
// network adapter (one end of a veth pair, alias "UsbNcm Host Device") and
// "dev" with the bar's side at 192.168.42.11; the programs of the outside
// world started in them; a 1080p test stream made by the ffmpeg command
// line. Nothing is sent outside these namespaces.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net_adapters.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace switchyard_rig {

using velk_test::RunCommand;
using velk_test::WaitUntil;

inline constexpr int kLongWaitMs = 120000;  // generous: the machine may be busy

// A program of the test, with its standard input held open by the test and
// its output collected in a file.
struct Proc {
  pid_t pid = 0;
  int in = -1;  // write end of its standard input
  std::string out_path;

  std::string Output() const { return velk_test::ReadFile(out_path); }
  bool Saw(const std::string& text) const { return Output().find(text) != std::string::npos; }
  bool WaitFor(const std::string& text, int ms = kLongWaitMs) const {
    return WaitUntil([&] { return Saw(text); }, ms, 50);
  }
  void Send(const std::string& line) const {
    std::string l = line + "\n";
    (void)!write(in, l.data(), l.size());
  }
  // Closes its input, waits a while, then kills it; returns the exit code.
  int End(int ms = 20000) {
    if (pid == 0) return -1;
    if (in >= 0) close(in);
    in = -1;
    int code = -1;
    if (velk::platform::WaitChild(pid, ms, &code) != velk::platform::ChildWait::kExited) {
      velk::platform::KillOwnProcess(pid);
      velk::platform::WaitChild(pid, 20000, &code);
    }
    pid = 0;
    return code;
  }
  int Wait(int ms) {
    int code = -1;
    if (velk::platform::WaitChild(pid, ms, &code) == velk::platform::ChildWait::kExited) pid = 0;
    return code;
  }
  ~Proc() { End(2000); }
};

inline std::unique_ptr<Proc> Start(const std::string& dir, const std::string& tag, const std::string& ns,
                            std::vector<std::string> argv) {
  auto p = std::make_unique<Proc>();
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return nullptr;
  p->out_path = dir + "/" + tag + ".out";
  int out = open(p->out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  velk::platform::SpawnOptions o;
  if (!ns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  o.argv = argv;
  o.stdin_fd = pipefd[0];
  o.stdout_fd = out;
  o.stderr_fd = out;
  p->pid = velk::platform::SpawnProcess(o);
  close(pipefd[0]);
  close(out);
  p->in = pipefd[1];
  if (p->pid == 0) return nullptr;
  return p;
}

// Runs fn on a thread that has entered the named network namespace.
inline void InNamespace(const std::string& ns, const std::function<void()>& fn) {
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      fprintf(stderr, "cannot enter namespace %s: %s\n", ns.c_str(), std::strerror(errno));
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    fn();
  });
  t.join();
}

inline std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

inline std::vector<std::vector<std::string>> LinesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) out.push_back(Words(line));
  return out;
}

// Learns the exit code of a process that is not our child (Wirehub's
// reaper collects it): the test attaches as a tracer without stopping it
// and reads the code at its exit stop.
class ExitWatch {
 public:
  explicit ExitWatch(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~ExitWatch() { thread_.join(); }
  pid_t pid() const { return pid_; }
  // The exit code once known; kUnknown before, kUntraceable when tracing
  // was refused.
  static constexpr int kUnknown = -1000, kUntraceable = -1001;
  int code() const { return code_.load(); }
  // True once tracing has started (or was refused).
  bool attached() const { return attached_.load(); }

 private:
  void Run() {
    if (ptrace(PTRACE_SEIZE, pid_, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)) != 0) {
      code_ = kUntraceable;
      attached_ = true;
      return;
    }
    attached_ = true;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, __WALL) < 0) {
        if (errno == EINTR) continue;
        code_ = kUntraceable;
        return;
      }
      if (!WIFSTOPPED(status)) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return;
      }
      if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
        unsigned long msg = 0;
        ptrace(PTRACE_GETEVENTMSG, pid_, nullptr, &msg);
        const int st = static_cast<int>(msg);
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
        return;
      }
      // A signal on its way to the process: hand it on unchanged.
      const int sig = WSTOPSIG(status);
      ptrace(PTRACE_CONT, pid_, nullptr, reinterpret_cast<void*>(static_cast<long>(sig == SIGTRAP ? 0 : sig)));
    }
  }

  pid_t pid_;
  std::atomic<int> code_{kUnknown};
  std::atomic<bool> attached_{false};
  std::thread thread_;
};

// Processes with this executable name whose parent is `parent`.
inline std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  std::vector<velk::platform::ProcessEntry> list;
  velk::platform::ListProcesses(&list);
  for (const auto& p : list) {
    if (!velk::platform::ProcessNameMatches(p.exe_name, name)) continue;
    const std::string stat = velk_test::ReadFile("/proc/" + std::to_string(p.pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    const std::vector<std::string> w = Words(stat.substr(paren + 1));
    if (w.size() > 1 && std::stoi(w[1]) == parent) out.push_back(p.pid);
  }
  return out;
}

// Namespaces, folders, environment and the test stream. Set-up returns an
// empty string, or why the rig cannot run here (the caller skips).
class Rig {
 public:
  ~Rig() { Close(); }

  std::string SetUp(const std::string& deliverables) {
    if (geteuid() != 0) return "needs root (network namespaces and address changes)";
    dir_ = std::make_unique<velk_test::TempDir>("switchyard_system");
    const std::string d = dir_->path();
    // Names shared across the machine (namespaces, shared memory) take the
    // folder's unique ending: in a PID namespace of its own every run has
    // the same pid.
    const std::string tag = d.substr(d.rfind('-') + 1);
    pc_ = "velk-sw-pc-" + tag;
    dev_ = "velk-sw-dev-" + tag;
    if (RunCommand({"ip", "netns", "add", pc_}) != 0) {
      pc_.clear();
      return "network namespaces unavailable (ip netns add)";
    }
    if (RunCommand({"ip", "netns", "add", dev_}) != 0) {
      dev_.clear();
      return "network namespaces unavailable (ip netns add)";
    }
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "-n", pc_, "link", "set", "lo", "up"},
        {"ip", "-n", dev_, "link", "set", "lo", "up"},
        {"ip", "-n", pc_, "link", "add", "ncm0", "type", "veth", "peer", "name", "bar0", "netns", dev_},
        {"ip", "-n", pc_, "link", "set", "ncm0", "alias", "UsbNcm Host Device"},
        {"ip", "-n", dev_, "address", "add", "192.168.42.11/24", "dev", "bar0"},
        {"ip", "-n", dev_, "link", "set", "bar0", "up"},
        {"ip", "-n", pc_, "link", "set", "ncm0", "up"},
    };
    for (const auto& c : setup) {
      if (RunCommand(c) != 0) return "namespace set-up failed at: " + c[4];
    }
    for (const char* sub : {"sys", "dev", "global", "run", "root"}) std::filesystem::create_directories(d + "/" + sub);
    chmod((d + "/run").c_str(), 0700);
    const std::map<std::string, std::string> env = {
        {"VELK_ROOT", d + "/root"},
        {"XDG_RUNTIME_DIR", d + "/run"},
        {"VELK_GLOBAL_RUNTIME_DIR", d + "/global"},
        {"VELK_SYSFS_ROOT", d + "/sys"},
        {"VELK_DEV_ROOT", d + "/dev"},
        {"VELK_UEVENT_SOCKET", d + "/uevent.sock"},
        {"VELK_VFRAME_SHM_NAME", "velk_vframe_sw_" + tag},
        {"VELK_VFRAME_EVENT_NAME", "velk_vframe_event_sw_" + tag},
        {"VELK_WIREHUB_SWITCHYARD_NAME", deliverables + "/Switchyard"},
        {"VELK_WIREHUB_OOBE_PERIOD_MS", "200"},
        {"GLOG_encrypt", "0"},
    };
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);

    // A 1080p stream of 10 frames, a key frame first, and its NV12 decode.
    stream_ = d + "/bar.h264";
    ref_ = d + "/bar.nv12";
    if (RunCommand({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-frames:v",
                    "10", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-bf",
                    "0", "-g", "10", "-x264-params", "repeat-headers=1", "-f", "h264", stream_}) != 0 ||
        RunCommand({"ffmpeg", "-v", "error", "-y", "-i", stream_, "-f", "rawvideo", "-pix_fmt", "nv12", ref_}) != 0) {
      return "the ffmpeg command line could not make the test stream";
    }
    return {};
  }

  void Close() {
    if (!pc_.empty()) RunCommand({"ip", "netns", "del", pc_});
    if (!dev_.empty()) RunCommand({"ip", "netns", "del", dev_});
    pc_.clear();
    dev_.clear();
    if (const char* shm = getenv("VELK_VFRAME_SHM_NAME")) shm_unlink(("/" + std::string(shm)).c_str());
    dir_.reset();
  }

  // Addresses of the adapter ("a.b.c.d/len"), read in the PC namespace.
  std::vector<std::string> AdapterAddresses() const {
    std::vector<std::string> out;
    InNamespace(pc_, [&] {
      std::vector<velk::platform::NetAdapter> list;
      velk::platform::ListNetAdapters(&list);
      for (const auto& a : list)
        if (a.name == "ncm0")
          for (const auto& ip : a.ipv4) out.push_back(ip.address + "/" + std::to_string(ip.prefix_length));
    });
    return out;
  }

  const std::string& dir() const { return dir_->path(); }
  const std::string& pc() const { return pc_; }
  const std::string& dev() const { return dev_; }
  const std::string& stream() const { return stream_; }
  const std::string& ref() const { return ref_; }

 private:
  std::unique_ptr<velk_test::TempDir> dir_;
  std::string pc_, dev_, stream_, ref_;
};

}  // namespace switchyard_rig
