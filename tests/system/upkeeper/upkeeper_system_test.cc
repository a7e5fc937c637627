// The updater end to end, with the real Upkeeper program, the local HTTPS
// update service, real files and a stand-in host program named Panelhost.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "Upkeeper/LibDataCenter/src/ProductRegistry.h"
#include "Upkeeper/tests/zip_maker.h"
#include "platform/wide_text.h"
#include "tests/peers/update/UpdatePeer.h"
#include "tests/support/gtest_support.h"

namespace fs = std::filesystem;
using VELK::sDataCenter::ProductRegistry;
using velk::platform::WideToUtf8;
using velk_test::ReadFile;
using velk_test::WriteFile;

namespace {

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  return velk_test::WaitUntil(done, timeoutMs, 50);
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

// Exit code of a child, waiting at most timeoutMs (-1 on time-out).
int WaitExit(pid_t pid, int timeoutMs) {
  int status = 0;
  if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t PidFile(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

size_t Count(const std::vector<std::string>& requests, const std::string& what) {
  size_t n = 0;
  for (const auto& r : requests) n += r.find(what) != std::string::npos;
  return n;
}

// Every process the test starts, and the host the updater restarts, ends
// with the test whichever way it leaves: a host left running would keep the
// output pipe of the test runner open.
class UpkeeperSystem : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!m_home.empty()) {
      const pid_t host = PidFile(m_home + "/Panelhost.pid");
      if (host > 0 && Alive(host) && IsOurs(host)) kill(host, SIGKILL);
    }
    for (const pid_t pid : m_started) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    if (!m_dir.empty()) fs::remove_all(m_dir);
  }

  pid_t Start(const std::vector<std::string>& args) {
    const pid_t pid = Spawn(args);
    if (pid > 0) m_started.push_back(pid);
    return pid;
  }
  // Waits for the exit of a started process; it is not killed later then.
  int Exit(pid_t pid, int timeoutMs) {
    const int code = WaitExit(pid, timeoutMs);
    if (code >= 0) m_started.erase(std::remove(m_started.begin(), m_started.end(), pid), m_started.end());
    return code;
  }
  // A host started from this test's installation (pids are reused).
  bool IsOurs(pid_t pid) const {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe.string().rfind(m_home + "/", 0) == 0;
  }

  std::string m_dir;
  std::string m_home;
  std::vector<pid_t> m_started;
};

// "Upkeeper update" ends every process named Panelhost of the user: the
// test runs only in a PID namespace of its own.
TEST_F(UpkeeperSystem, FetchInstallRestartAndNothingMoreToFetch) {
  if (!velk_test::InOwnPidNamespace()) VELK_SKIP_OR_FAIL(velk_test::kNeedsOwnPidNamespace);
  const std::string dir = velk_test::MakeTempDir("velk_upksys");
  m_dir = dir;
  setenv("VELK_ROOT", (dir + "/root").c_str(), 1);
  // The programs' named objects in a runtime folder of the test's own.
  ASSERT_EQ(mkdir((dir + "/run").c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  setenv("UPKEEPER_FIRST_CHECK_MS", "300", 1);
  setenv("UPKEEPER_CHECK_PERIOD_MS", "300", 1);
  setenv("UPKEEPER_POLL_MS", "200", 1);
  setenv("UPKEEPER_RECORD_PAUSE_MS", "200", 1);
  setenv("UPKEEPER_KILL_PAUSE_MS", "200", 1);
  // A transfer that stalls on a loaded machine is ended and tried again well
  // within the test's bounds.
  setenv("UPKEEPER_LOW_SPEED_SECONDS", "20", 1);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(v);
  }

  velk_test::UpdatePeer peer(dir + "/peer");

  // The package: a new host program, a data file and the install script.
  const std::string staging = dir + "/staging";
  fs::create_directories(staging);
  const std::string zip = dir + "/package.zip";
  ASSERT_TRUE(velk_test::MakeZip(
      zip, {{"update.sh",
             "#!/bin/sh\nset -e\nroot=\"$(cd ../../.. && pwd)\"\n"
             "cp \"$root/Panelhost\" \"$root/Panelhost.upbak\"\n"
             "cp Panelhost \"$root/Panelhost.new\"\nchmod 755 \"$root/Panelhost.new\"\n"
             "mv -f \"$root/Panelhost.new\" \"$root/Panelhost\"\n"
             "cp data.txt \"$root/data.txt\"\n"
             "sed -i 's/^version=.*/version=1.1.3.5/' \"$root/version.ini\"\n"
             "echo \"$1\" > \"$root/reinstall.txt\"\n"
             "echo 1 > update_ok\n",
             0755},
            {"Panelhost", ReadFile(VELK_TEST_HOST), 0755},
            {"data.txt", "new data\n"}}));
  peer.WriteConfig(R"({"files": {"/pkg/panelhost-1.1.3.zip": {"path": ")" + zip +
                   R"("}}, "latest": {"versionName": "1.1.3", "versionCode": "13", "reinstall": true,
                   "file": "/pkg/panelhost-1.1.3.zip"}})");

  // The installation: Upkeeper, version.ini and the running host.
  const std::string home = dir + "/install";
  m_home = home;
  fs::create_directories(home);
  fs::copy_file(VELK_UPKEEPER_BIN, home + "/Upkeeper");
  fs::copy_file(VELK_TEST_HOST, home + "/Panelhost");
  WriteFile(home + "/data.txt", "old data\n");
  WriteFile(home + "/version.ini", "[Panelhost]\nbaseurl=" + peer.Origin() + "\nversion=1.1.2.729\ncafile=" +
                                       peer.CaFile() + "\n");
  const pid_t oldHost = Start({home + "/Panelhost"});
  ASSERT_GT(oldHost, 0);
  ASSERT_TRUE(WaitFor([&] { return PidFile(home + "/Panelhost.pid") == oldHost; }, 30000));

  auto& reg = ProductRegistry::Instance();

  // 1. Background mode fetches and records the new version; SIGTERM ends it.
  pid_t background = Start({home + "/Upkeeper", "", ""});
  ASSERT_GT(background, 0);
  // newver is written first and newcode after it (a fetch cut off between
  // the two is made again): both are waited for.
  ASSERT_TRUE(WaitFor([&] { return WideToUtf8(reg.GetNewVer()) == "1.1.3" && reg.GetNewCode() == 13u; }, 120000))
      << "newver " << WideToUtf8(reg.GetNewVer()) << ", newcode " << reg.GetNewCode();
  EXPECT_EQ(WideToUtf8(reg.GetVersion()), "1.1.2");
  EXPECT_TRUE(fs::exists(home + "/update/1.1.3/Panelhost/update.sh"));
  kill(background, SIGTERM);
  EXPECT_EQ(Exit(background, 60000), 0);

  // 2. "update" runs the script, records the version and restarts the host.
  const pid_t updater = Start({home + "/Upkeeper", "update", home + "/Panelhost"});
  ASSERT_GT(updater, 0);
  EXPECT_EQ(Exit(updater, 120000), 0);
  EXPECT_EQ(WideToUtf8(reg.GetVersion()), "1.1.3");
  EXPECT_EQ(reg.GetCode(), 13u);
  EXPECT_EQ(ReadFile(home + "/data.txt"), "new data\n");
  EXPECT_EQ(ReadFile(home + "/reinstall.txt"), "1\n");
  EXPECT_NE(ReadFile(home + "/version.ini").find("version=1.1.3.5"), std::string::npos);
  EXPECT_FALSE(fs::exists(home + "/Panelhost.upbak"));
  EXPECT_FALSE(fs::exists(home + "/update/1.1.3/Panelhost/update_ok"));
  EXPECT_TRUE(WaitFor([&] { return !Alive(oldHost); }, 30000));
  EXPECT_GE(Exit(oldHost, 30000), 0);
  pid_t newHost = 0;
  EXPECT_TRUE(WaitFor([&] {
    newHost = PidFile(home + "/Panelhost.pid");
    return newHost != oldHost && Alive(newHost);
  }, 30000));

  // 3. The next background start cleans up, prunes old version folders and
  // finds the installed version current.
  fs::create_directories(home + "/update/1.0.9");
  fs::create_directories(home + "/update/1.1.0");
  WriteFile(home + "/stale.upbak", "x");
  peer.ClearRequests();
  background = Start({home + "/Upkeeper"});
  ASSERT_GT(background, 0);
  ASSERT_TRUE(WaitFor([&] { return Count(peer.Requests(), "/latest") >= 2; }, 120000));
  kill(background, SIGTERM);
  EXPECT_EQ(Exit(background, 60000), 0);
  EXPECT_EQ(Count(peer.Requests(), "/pkg/"), 0u);
  EXPECT_FALSE(fs::exists(home + "/stale.upbak"));
  EXPECT_FALSE(fs::exists(home + "/update/1.0.9"));
  EXPECT_TRUE(fs::exists(home + "/update/1.1.0"));
  EXPECT_TRUE(fs::exists(home + "/update/1.1.3"));
  EXPECT_EQ(WideToUtf8(reg.GetVersion()), "1.1.3");
  EXPECT_EQ(WideToUtf8(reg.GetNewVer()), "1.1.3");
}

}  // namespace
