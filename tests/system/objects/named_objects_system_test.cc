// The programs' named objects at start, on ground another user can spoil.
// - Shared memory filled by nobody before start: Switchyard, which cannot
//   work without its single-instance object, ends with a clean exit code
//   and one line saying why; Upkeeper and Panelhost say so and go on. None
//   dies of a signal.
// - An XDG_RUNTIME_DIR that is not the user's own: each program says once
//   that it is not used, though the check is linked into every module
//   (Switchyard and its plug-ins, Panelhost and Wirehub), and every module
//   takes the fallback folder.
// As root (to fill the memory as nobody), in a mount namespace of the
// test's own with fresh tmpfs over /dev/shm and /run, so the machine's real
// folders are never touched, and each program in a network namespace of its
// own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/gtest_support.h"
#include "tests/support/other_user.h"
#include "tests/support/spawn_output.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

struct Program {
  const char* name;
  std::string exe;
  const char* ready;  // output that shows the program is up
  bool copy;          // runs from a copy in the test's folder (with its plug-ins)
  std::map<std::string, std::string> env;
};

std::vector<Program> Programs() {
  return {
      {"Switchyard", SWITCHYARD_EXE, "Initializing USB NCM monitor", true,
       {{"VELK_SWITCHYARD_CONFIGURE_ATTEMPTS", "1"}, {"VELK_SWITCHYARD_RETRY_PAUSE_MS", "0"},
        {"VELK_SWITCHYARD_ELEVATE", "/bin/false"}}},
      {"Upkeeper", UPKEEPER_EXE, "cmd:", true, {{"UPKEEPER_FIRST_CHECK_MS", "600000"}}},
      // In place: it loads the channel library beside it.
      {"Panelhost", PANELHOST_EXE, "init channel", false,
       {{"QT_QPA_PLATFORM", "offscreen"}, {"VELK_POINTER_LOCAL_PORT", "0"}, {"VELK_PANELHOST_END_SWITCHYARD", "0"},
        {"VELK_PANELHOST_KEEP_ALIVE", "0"}}},
  };
}

// Puts the calling thread (and every process it starts from here on) into
// a mount namespace of its own with fresh tmpfs over /dev/shm (`shm_options`)
// and /run. Empty, or why that cannot be done.
std::string OwnSharedMemoryAndRun(const char* shm_options) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("no mount namespace: ") + strerror(errno);
  if (mount("velk-test", "/dev/shm", "tmpfs", 0, shm_options) != 0 ||
      mount("velk-test", "/run", "tmpfs", 0, "mode=0755") != 0)
    return std::string("no tmpfs: ") + strerror(errno);
  return std::string();
}

// One run of a program: its folders, its output, its process.
class ProgramRun {
 public:
  ProgramRun(const Program& program, const velk_test::TempDir& dir, const std::map<std::string, std::string>& extra)
      : out_(dir / (std::string(program.name) + ".out")) {
    const std::string home = dir / program.name;
    for (const char* sub : {"root", "sys", "dev", "home", "tmp"}) fs::create_directories(home + "/" + sub);
    std::string exe = program.exe;
    if (program.copy) {
      exe = home + "/" + program.name;
      fs::copy_file(program.exe, exe);
      const fs::path plugins = fs::path(program.exe).parent_path() / "NetworkChannel";
      if (std::string(program.name) == "Switchyard" && fs::exists(plugins))
        fs::copy(plugins, home + "/NetworkChannel", fs::copy_options::recursive);
    }
    if (std::string(program.name) == "Upkeeper")
      velk_test::WriteFile(home + "/version.ini", "[Panelhost]\nbaseurl=https://127.0.0.1:1\nversion=1.1.2\n");
    std::map<std::string, std::string> env = {
        {"VELK_ROOT", home + "/root"}, {"VELK_SYSFS_ROOT", home + "/sys"}, {"VELK_DEV_ROOT", home + "/dev"},
        {"VELK_UEVENT_SOCKET", home + "/uevent.sock"}, {"GLOG_encrypt", "0"},
        // Qt's caches, settings and runtime folder in the run's own folders.
        {"HOME", home + "/home"}, {"TMPDIR", home + "/tmp"}, {"XDG_CONFIG_HOME", home + "/home/.config"},
        {"XDG_CACHE_HOME", home + "/home/.cache"}, {"XDG_DATA_HOME", home + "/home/.local/share"},
        {"XDG_STATE_HOME", home + "/home/.local/state"}};
    env.insert(program.env.begin(), program.env.end());
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> argv = {"unshare", "--net", "env", "-u", "VELK_GLOBAL_RUNTIME_DIR"};
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    argv.push_back(exe);
    pid_ = velk_test::SpawnWithOutput(argv, home, out_);
    // Up, or ended by itself.
    velk_test::WaitUntil(
        [&] {
          return Output().find(program.ready) != std::string::npos ||
                 velk::platform::WaitChild(pid_, 0, &code_) == velk::platform::ChildWait::kExited;
        },
        120000, 50);
  }
  ~ProgramRun() {
    if (!ended()) {
      velk::platform::KillOwnProcess(pid_);
      velk::platform::WaitChild(pid_, 60000, &code_);
    }
  }
  bool started() const { return pid_ > 0; }
  bool ended() const { return code_ >= 0; }
  // The exit code (128 + signal after a signal); a running program is sent
  // SIGTERM first.
  int End() {
    if (!ended() && velk::platform::KillOwnProcess(pid_, SIGTERM) &&
        velk::platform::WaitChild(pid_, 120000, &code_) != velk::platform::ChildWait::kExited) {
      velk::platform::KillOwnProcess(pid_);
      velk::platform::WaitChild(pid_, 60000, &code_);
      ADD_FAILURE() << "did not end on SIGTERM";
    }
    return code_;
  }
  std::string Output() const { return velk_test::ReadFile(out_); }

 private:
  std::string out_;
  pid_t pid_ = 0;
  int code_ = -1;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

std::string Tail(const std::string& text) { return text.substr(text.size() > 4000 ? text.size() - 4000 : 0); }

#define VELK_NEEDS_ROOT_AND_UNSHARE()                                                              \
  if (geteuid() != 0 || velk::platform::ResolveProgram("unshare").empty())                        \
  VELK_SKIP_OR_FAIL("needs root (for mount namespaces and to act as nobody) and unshare")

TEST(NamedObjectsAtStart, SharedMemoryFilledBeforeStart) {
  VELK_NEEDS_ROOT_AND_UNSHARE();
  velk_test::TempDir dir("velk_full_shm");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string why = OwnSharedMemoryAndRun("size=1m,mode=1777");
  if (!why.empty()) VELK_SKIP_OR_FAIL(why);
  // The private objects' folder lies in the same memory, as a runtime folder
  // on /dev/shm does.
  ASSERT_EQ(mkdir("/dev/shm/run", 0700), 0);
  velk_test::OtherUser filler("/dev/shm", [](int d) {
    const int f = openat(d, "fill", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    static const char page[4096] = {};
    while (f >= 0 && write(f, page, sizeof page) > 0) {
    }
    return f >= 0 && errno == ENOSPC && close(f) == 0;
  });
  ASSERT_TRUE(filler.ok());
  for (const Program& program : Programs()) {
    SCOPED_TRACE(program.name);
    ProgramRun run(program, dir, {{"XDG_RUNTIME_DIR", "/dev/shm/run"}});
    ASSERT_TRUE(run.started());
    // Switchyard cannot work without its single-instance object.
    const bool ends_by_itself = std::string(program.name) == "Switchyard";
    EXPECT_EQ(run.ended(), ends_by_itself) << Tail(run.Output());
    const int code = run.End();
    const std::string output = run.Output();
    EXPECT_EQ(code, ends_by_itself ? 1 : 0) << Tail(output);
    EXPECT_NE(output.find(std::string("/dev/shm/run/velk-objects/") + (ends_by_itself ? "_PanelhostSwitchyard_20250725_" : program.name) +
                          ".state cannot be made: No space left on device"),
              std::string::npos)
        << Tail(output);
  }
  umount2("/run", MNT_DETACH);
  umount2("/dev/shm", MNT_DETACH);
}

TEST(NamedObjectsAtStart, UntrustedRuntimeFolderSaidOncePerProcess) {
  VELK_NEEDS_ROOT_AND_UNSHARE();
  velk_test::TempDir dir("velk_xdg_once");
  const std::string why = OwnSharedMemoryAndRun("mode=1777");
  if (!why.empty()) VELK_SKIP_OR_FAIL(why);
  const std::string runtime = dir / "run";
  fs::create_directories(runtime);
  ASSERT_EQ(chmod(runtime.c_str(), 0755), 0);
  for (const Program& program : Programs()) {
    SCOPED_TRACE(program.name);
    ProgramRun run(program, dir, {{"XDG_RUNTIME_DIR", runtime}});
    ASSERT_TRUE(run.started());
    EXPECT_FALSE(run.ended()) << Tail(run.Output());
    EXPECT_EQ(run.End(), 0);
    const std::string output = run.Output();
    EXPECT_EQ(Count(output, "XDG_RUNTIME_DIR " + runtime + " not used: mode 0755 lets group or others in\n"), 1u)
        << Tail(output);
  }
  // The objects of every module went to root's own folder in /run, none to
  // the folder that was not used.
  for (const char* name : {"_PanelhostSwitchyard_20250725_", "Upkeeper", "Panelhost"})
    EXPECT_TRUE(fs::exists(std::string("/run/velk-0/") + name + ".lock")) << name;
  EXPECT_FALSE(fs::exists(runtime + "/velk-objects"));
  umount2("/run", MNT_DETACH);
  umount2("/dev/shm", MNT_DETACH);
}

}  // namespace
