// SIGTERM (a logout, a shutdown) and SIGINT (Ctrl+C) end Switchyard,
// Upkeeper and Panelhost cleanly: exit code 0, and no crash report in any
// form (report file, "*** Aborted at" or FailureWriter lines in the output
// or the logs). Each run has folders of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"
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

TEST(QuitSignal, CleanExitWithoutCrashReport) {
  for (const Program& program : Programs()) {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(program.name) + " " + strsignal(sig));
      velk_test::TempDir dir("velk_quit_signal");
      // Its working folder (where Panelhost writes its crash report) and
      // state folders are the test's own.
      const std::string home = dir / "home";
      fs::create_directories(home);
      const std::string exe = program.copy ? home + "/" + program.name : program.exe;
      if (program.copy) fs::copy_file(program.exe, exe);
      // Switchyard with its libraries, whose logs must stay clean too.
      const fs::path libs = fs::path(program.exe).parent_path() / "NetworkChannel";
      if (program.copy && std::string(program.name) == "Switchyard" && fs::exists(libs))
        fs::copy(libs, home + "/NetworkChannel", fs::copy_options::recursive);
      for (const char* sub : {"root", "run", "global", "sys", "dev"}) fs::create_directories(dir / sub);
      fs::permissions(dir / "run", fs::perms::owner_all);
      if (std::string(program.name) == "Upkeeper")
        velk_test::WriteFile(home + "/version.ini", "[Panelhost]\nbaseurl=https://127.0.0.1:1\nversion=1.1.2\n");
      std::map<std::string, std::string> env = {
          {"VELK_ROOT", dir / "root"},          {"XDG_RUNTIME_DIR", dir / "run"},
          {"VELK_GLOBAL_RUNTIME_DIR", dir / "global"}, {"VELK_SYSFS_ROOT", dir / "sys"},
          {"VELK_DEV_ROOT", dir / "dev"},        {"VELK_UEVENT_SOCKET", dir / "uevent.sock"},
          {"GLOG_encrypt", "0"},
      };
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
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      velk::platform::SpawnOptions o;
      o.argv = argv;
      o.working_dir = home;
      o.stdout_fd = out;
      o.stderr_fd = out;
      const pid_t pid = velk::platform::SpawnProcess(o);
      close(out);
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
      if (velk::platform::WaitChild(pid, 120000, &code) != velk::platform::ChildWait::kExited) {
        velk::platform::KillOwnProcess(pid);
        velk::platform::WaitChild(pid, 60000, &code);
        ADD_FAILURE() << "did not end on the signal";
      }
      const std::string output = velk_test::ReadFile(out_path);
      EXPECT_EQ(code, 0) << output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
      EXPECT_EQ(CrashTraces(dir.path()), std::vector<std::string>{});
    }
  }
}
