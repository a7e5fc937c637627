// SIGTERM (a logout, a shutdown) and SIGINT (Ctrl+C) end Switchyard,
// Upkeeper and Panelhost cleanly: exit code 0, and no crash report in any
// form (report file, "*** Aborted at" or FailureWriter lines in the output
// or the logs). Each run has folders of its own. Switchyard stopped while
// its adapter script hangs ends the script and all it started too.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/deliverable_run.h"
#include "tests/support/gtest_support.h"
#include "tests/support/spawn_output.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

struct Program {
  const char* name;
  std::string exe;
  std::vector<std::string> args;
  const char* ready;  // output that shows the program is up
  bool copy;          // runs from a copy in the test's folder
  std::map<std::string, std::string> env;
};

std::vector<Program> Programs() {
  return {
      // No adapter and no device: one configuration attempt, then it waits.
      // The elevation command is one that fails, should an adapter show up.
      {"Switchyard", SWITCHYARD_EXE, {}, "Initializing USB NCM monitor", true,
       {{"VELK_SWITCHYARD_CONFIGURE_ATTEMPTS", "1"}, {"VELK_SWITCHYARD_RETRY_PAUSE_MS", "0"},
        {"VELK_SWITCHYARD_ELEVATE", "/bin/false"}}},
      // The background check, its first look far away.
      {"Upkeeper", UPKEEPER_EXE, {}, "cmd:", true, {{"UPKEEPER_FIRST_CHECK_MS", "600000"}}},
      // In place: it loads the channel library beside it.
      {"Panelhost", PANELHOST_EXE, {}, "init channel", false,
       {{"QT_QPA_PLATFORM", "offscreen"}, {"VELK_POINTER_LOCAL_PORT", "0"}, {"VELK_PANELHOST_END_SWITCHYARD", "0"},
        {"VELK_PANELHOST_KEEP_ALIVE", "0"}}},
  };
}

// Every file below `dir` whose name or text shows a crash report.
std::vector<std::string> CrashTraces(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string path = it->path().string();
    if (it->path().filename().string().find(".dmp") != std::string::npos) {
      found.push_back(path);
      continue;
    }
    const std::string text = velk_test::ReadFile(path);
    if (text.rfind("\x7f" "ELF", 0) == 0) continue;  // the program's copy carries these texts
    for (const char* sign : {"*** Aborted at", "FailureWriter", "SIGTERM received", "SIGINT received"})
      if (text.find(sign) != std::string::npos) found.push_back(path + ": " + sign);
  }
  return found;
}

}  // namespace

const auto* const kBlockName =
    ::testing::AddGlobalTestEnvironment(new velk_test::OwnFrameBlockName("velk_test_quit"));

using velk_test::CopySwitchyard;
using velk_test::Ended;
using velk_test::RunEnvironment;
using velk_test::WaitForEnd;

TEST(QuitSignal, CleanExitWithoutCrashReport) {
  for (const Program& program : Programs()) {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(program.name) + " " + strsignal(sig));
      velk_test::TempDir dir("velk_quit_signal");
      // Its working folder (where Panelhost writes its crash report) and
      // state folders are the test's own.
      const std::string home = dir / "home";
      fs::create_directories(home);
      std::string exe = program.exe;
      // Switchyard with its libraries, whose logs must stay clean too.
      if (std::string(program.name) == "Switchyard") exe = CopySwitchyard(SWITCHYARD_EXE, home);
      else if (program.copy) fs::copy_file(program.exe, exe = home + "/" + program.name);
      if (std::string(program.name) == "Upkeeper")
        velk_test::WriteFile(home + "/version.ini", "[Panelhost]\nbaseurl=https://127.0.0.1:1\nversion=1.1.2\n");
      std::map<std::string, std::string> env = RunEnvironment(dir);
      env.insert(program.env.begin(), program.env.end());
      std::vector<std::string> argv;
      // As root, in a network namespace of its own (unshare execs the
      // program, so the pid is the program's): no adapter of the machine
      // is touched.
      if (geteuid() == 0 && !velk::platform::ResolveProgram("unshare").empty()) argv = {"unshare", "--net"};
      argv.push_back("env");
      for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
      argv.push_back(exe);
      argv.insert(argv.end(), program.args.begin(), program.args.end());

      const std::string out_path = dir / "out.txt";
      const pid_t pid = velk_test::SpawnWithOutput(argv, home, out_path);
      ASSERT_NE(pid, 0);
      const bool ready = velk_test::WaitUntil(
          [&] { return velk_test::ReadFile(out_path).find(program.ready) != std::string::npos; }, 120000, 50);
      int code = -1;
      if (!ready) {
        velk::platform::KillOwnProcess(pid);
        velk::platform::WaitChild(pid, 60000, &code);
        ADD_FAILURE() << "not ready:\n" << velk_test::ReadFile(out_path);
        continue;
      }
      ASSERT_TRUE(velk::platform::KillOwnProcess(pid, sig));
      code = WaitForEnd(pid);
      const std::string output = velk_test::ReadFile(out_path);
      EXPECT_EQ(code, 0) << output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
      EXPECT_EQ(CrashTraces(dir.path()), std::vector<std::string>{});
      // Panelhost's settings store went into the run's own data folder.
      if (std::string(program.name) == "Panelhost") {
        EXPECT_TRUE(fs::is_regular_file(dir / "user/data/Panelhost/userdata.db"));
      }
    }
  }
}

// The adapter script hangs (an `ip` that never ends, with a child of its
// own, as behind an elevation prompt nobody answers): the signal still ends
// Switchyard at once with 0, and the script, its `ip` and their children
// end with it. As root, with the adapter in a network namespace of the
// test's own.
TEST(QuitSignal, EndsAHangingAdapterScript) {
  const std::string ip = velk::platform::ResolveProgram("ip");
  if (geteuid() != 0 || velk::platform::ResolveProgram("unshare").empty() || ip.empty())
    VELK_SKIP_OR_FAIL("needs root, unshare and ip for an adapter in a network namespace of its own");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    velk_test::TempDir dir("velk_quit_script");
    const std::string home = dir / "home", bin = dir / "bin";
    fs::create_directories(home);
    fs::create_directories(bin);
    const std::string exe = CopySwitchyard(SWITCHYARD_EXE, home);
    // The script finds this `ip` first; it tells its own, its parent's (the
    // script's) and its child's pid, and waits.
    const std::string hung = dir / "hung";
    velk_test::WriteFile(bin + "/ip", "#!/bin/sh\nsleep 600 &\necho \"$PPID $$ $!\" > '" + hung + ".tmp'\nmv '" +
                                          hung + ".tmp' '" + hung + "'\nwait\n");
    fs::permissions(bin + "/ip", fs::perms::owner_all);
    std::map<std::string, std::string> env = RunEnvironment(dir);
    env["PATH"] = bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    env["VELK_SWITCHYARD_CONFIGURE_ATTEMPTS"] = "1";
    env["VELK_SWITCHYARD_SCRIPT_TIMEOUT_MS"] = "600000";
    // The bar's adapter, then Switchyard in its place (the pid stays
    // Switchyard's).
    std::vector<std::string> argv = velk_test::InNamespaceWithAdapter(ip);
    argv.push_back("env");
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    argv.push_back(exe);
    const std::string out_path = dir / "out.txt";
    const pid_t pid = velk_test::SpawnWithOutput(argv, home, out_path);
    ASSERT_NE(pid, 0);
    int code = -1;
    if (!velk_test::WaitUntil([&] { return fs::exists(hung); }, 120000, 50)) {
      velk::platform::KillOwnProcess(pid);
      velk::platform::WaitChild(pid, 60000, &code);
      ADD_FAILURE() << "the script did not start:\n" << velk_test::ReadFile(out_path);
      continue;
    }
    std::vector<pid_t> started;  // the script, its `ip` and the child
    {
      std::istringstream in(velk_test::ReadFile(hung));
      for (pid_t p = 0; in >> p;) started.push_back(p);
    }
    ASSERT_EQ(started.size(), 3u);
    ASSERT_TRUE(velk::platform::KillOwnProcess(pid, sig));
    code = WaitForEnd(pid);
    const std::string output = velk_test::ReadFile(out_path);
    EXPECT_EQ(code, 0) << output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
    for (pid_t p : started) {
      EXPECT_TRUE(velk_test::WaitUntil([&] { return Ended(p); }, 60000, 20)) << "still running: " << p;
      if (!Ended(p)) kill(p, SIGKILL);  // the test's own, through Switchyard
    }
    EXPECT_EQ(CrashTraces(dir.path()), std::vector<std::string>{});
  }
}
