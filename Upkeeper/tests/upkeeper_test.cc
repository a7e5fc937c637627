// The Upkeeper program: command line, start-up housekeeping, the version
// check against the local update service, installation and recovery with
// real scripts and a real stand-in host process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "ROVAREV/src/network/http/HttpCurl.h"
#include "ROVAREV/src/subsystem/process/ProcessHelper.h"
#include "Upkeeper/LibDataCenter/src/DataCenter.h"
#include "Upkeeper/LibDataCenter/src/ProductRegistry.h"
#include "Upkeeper/LibUpgrade/src/Md5.h"
#include "Upkeeper/LibUpgrade/src/ProfileFile.h"
#include "Upkeeper/Upkeeper/application/CommandLine.h"
#include "Upkeeper/Upkeeper/application/Housekeeping.h"
#include "Upkeeper/Upkeeper/domain/service/Recover.h"
#include "Upkeeper/Upkeeper/domain/service/Update.h"
#include "Upkeeper/Upkeeper/domain/service/VelkVersionGuard.h"
#include "Upkeeper/tests/zip_maker.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/wide_text.h"
#include "tests/peers/update/UpdatePeer.h"
#include "tests/support/gtest_support.h"

namespace fs = std::filesystem;
using namespace upkeeper;
using VELK::sDataCenter::DataCenter;
using VELK::sDataCenter::ProductRegistry;
using velk::platform::Utf8ToWide;
using velk::platform::WideToUtf8;
using velk_test::ReadFile;
using velk_test::WaitUntil;
using velk_test::WriteFile;

namespace {

// The state letter follows the last ')' in /proc/<pid>/stat, since the command name in parentheses
// may itself hold ')' or spaces. A zombie ('Z'), killed but not yet reaped, counts as dead, and so
// does a pid with no /proc entry.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Shortens every wait so that the install and check paths run in seconds. RealTimings and
// FirstCheckAfterFiveSecondsWithRealTimings use Settings() with its own defaults instead.
Settings FastSettings() {
  Settings s;
  s.firstCheckMs = 200;
  s.checkPeriodMs = 200;
  s.debugPeriodMs = 200;
  s.pollCount = 10;
  s.pollMs = 200;
  s.recordPauseMs = 50;
  s.killPauseMs = 50;
  s.hostStopWaitMs = 10000;
  s.scriptGraceMs = 1000;
  s.lowSpeedSeconds = 3;
  return s;
}

class UpkeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = velk_test::MakeTempDir("velk_upkeeper");
    setenv("VELK_ROOT", (m_dir + "/root").c_str(), 1);
    // The programs' named objects in a runtime folder of the test's own.
    const std::string run = m_dir + "/run";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    m_home = m_dir + "/install";
    // Version folders are made under m_home/update, which the code under test works in.
    fs::create_directories(m_home + "/update");
  }
  void TearDown() override {
    // Each spawned child is killed and reaped after this, so none stays as a zombie. The folder is
    // removed last, after the processes running from copies inside it are gone.
    velk_test::EndProcessesIn(m_home);  // the stand-in hosts, restarted ones included
    for (pid_t pid : m_children) {
      int status = 0;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    fs::remove_all(m_dir);
  }

  // A stand-in host program with a name of its own, already running.
  std::string StartHost() {
    // The name is unique per test process and per call, for example "UpkHost4242x1" for the second
    // host of pid 4242. Code that finds the host by program name then sees only this host.
    m_hostName = "UpkHost" + std::to_string(getpid()) + "x" + std::to_string(m_hostCount++);
    const std::string path = m_home + "/" + m_hostName;
    fs::copy_file(VELK_TEST_HOST, path);
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    m_children.push_back(pid);
    // Waiting for the spawned pid in the file means the host is up and has recorded itself before
    // the test uses it.
    EXPECT_TRUE(WaitUntil([&] { return HostPid(path) == pid; }, 30000));
    return path;
  }
  // A child the test ends (at the latest in TearDown); 0 when it did not start.
  pid_t SpawnChild(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
    m_children.push_back(pid);
    return pid;
  }
  // Returns 0 when the pid file is missing or does not start with a number.
  static pid_t HostPid(const std::string& hostPath) {
    std::ifstream in(hostPath + ".pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  // Upkeeper copied into the install folder (its own folder is where it works).
  pid_t StartUpkeeper(const std::vector<std::string>& args) {
    // Copied once per test: Upkeeper works in the folder it runs from, so it has to live in
    // m_home.
    if (!fs::exists(m_home + "/Upkeeper")) fs::copy_file(VELK_UPKEEPER_BIN, m_home + "/Upkeeper");
    std::vector<std::string> all = {m_home + "/Upkeeper"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }
  // The exit code of a started Upkeeper within `ms`; -1 (and killed) when it
  // runs on.
  static int ExitCodeWithin(pid_t pid, int ms) {
    int status = 0;
    // WNOHANG polling lets the wait give up. A child still running is then killed and reaped, so
    // it neither outlives the test nor stays a zombie.
    if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    // A signal gives 128 plus its number, as shells report it: SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static pid_t ReadPid(const std::string& path) {
    pid_t pid = 0;
    std::ifstream(path) >> pid;
    return pid;
  }

  // update/<version>/Panelhost/update.sh with the given body.
  std::string MakeVersion(const std::string& version, const std::string& script, const std::string& reinstall = "1") {
    const std::string folder = m_home + "/update/" + version;
    fs::create_directories(folder + "/Panelhost");
    WriteFile(folder + "/Panelhost/update.sh", "#!/bin/sh\n" + script + "\n");
    VELK::sUpgrade::ProfileFile::SetString(folder + "/velkcheck", "VELK_CHECK", "reinstall", reinstall);
    return folder;
  }

  std::string m_dir;
  std::string m_home;
  std::string m_hostName;
  int m_hostCount = 0;
  std::vector<pid_t> m_children;
};

// The keywords are found at any position, but only in lowercase: "Update" gives background mode.
// An argument of just "" counts as no host path, while quotes holding an empty text give
// kExitEmptyHostPath. A quoted program path with spaces does not disturb the keywords.
TEST(CommandLine, KeywordPositionsAndHostPaths) {
  struct Case {
    std::string line;
    Command::Mode mode;
    std::string host;
    int exit;
  } cases[] = {
      {"Upkeeper update", Command::kError, "", kExitNoHostPath},
      {"Upkeeper update \"\"", Command::kError, "", kExitNoHostPath},
      {"Upkeeper update \"\"\"\"", Command::kError, "", kExitEmptyHostPath},
      {"Upkeeper Update /opt/p/Panelhost", Command::kBackground, "", 0},
      {"Upkeeper first update \"/opt/My App/Panelhost\"", Command::kUpdate, "/opt/My App/Panelhost", 0},
      {"Upkeeper update recover", Command::kUpdate, "recover", 0},
      {"Upkeeper recover /opt/p/Panelhost", Command::kRecover, "/opt/p/Panelhost", 0},
      {"Upkeeper \"\" \"\"", Command::kBackground, "", 0},
      {"Upkeeper", Command::kBackground, "", 0},
      {"\"/opt/x y/Upkeeper\" update /opt/p/Panelhost", Command::kUpdate, "/opt/p/Panelhost", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Command command = ParseCommandLine(c.line);
    EXPECT_EQ(command.mode, c.mode);
    EXPECT_EQ(command.hostPath, c.host);
    // Only the error cases carry an exit code worth checking.
    if (c.mode == Command::kError) {
      EXPECT_EQ(command.exitCode, c.exit);
    }
  }
}

TEST_F(UpkeeperTest, ProgramExitCodes) {
  const std::string bin = VELK_UPKEEPER_BIN;
  // Here the arguments arrive through argv as separate words, not as one command line.
  EXPECT_EQ(velk_test::RunCommand({bin, "update"}), kExitNoHostPath);
  EXPECT_EQ(velk_test::RunCommand({bin, "update", ""}), kExitNoHostPath);
  EXPECT_EQ(velk_test::RunCommand({bin, "update", "\"\"\"\""}), kExitEmptyHostPath);
  // Both host paths are real paths but nothing exists for them, so each mode fails with
  // kExitFailed rather than a parse error.
  EXPECT_EQ(velk_test::RunCommand({bin, "update", m_home + "/NoHost"}), kExitFailed);  // nothing fetched
  EXPECT_EQ(velk_test::RunCommand({bin, "recover", m_home + "/NoHost"}), kExitFailed);  // nothing installed
}

TEST_F(UpkeeperTest, StartUpCleanupAndPruning) {
  for (const char* v : {"1.1.1", "1.1.10", "1.1.2", "1.1.3", "1.1.9", "notes"}) {
    fs::create_directories(m_home + "/update/" + std::string(v) + "/Panelhost");
  }
  // The highest two versions, compared numerically (1.1.10 above 1.1.9), are kept, and so is the
  // listed 1.1.2; 1.1.1 and 1.1.3 are removed. "notes" is no version and is left alone.
  const auto removed = PruneVersionFolders(m_home + "/update", 2, {"1.1.2", ""});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(m_home + "/update")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"1.1.10", "1.1.2", "1.1.9", "notes"}));
  EXPECT_EQ(removed.size(), 2u);
  // With a keep count of 4, the three versions left are all kept, so nothing is removed.
  EXPECT_TRUE(PruneVersionFolders(m_home + "/update", 4, {}).empty());

  WriteFile(m_home + "/a.upbak", "x");
  WriteFile(m_home + "/Panelhost.upbak", "x");
  WriteFile(m_home + "/keep.txt", "x");
  fs::create_directories(m_home + "/folder.upbak");
  // Only regular files ending in ".upbak" count; the folder of that name and other files stay.
  EXPECT_EQ(DeleteUpbakFiles(m_home), 2);
  EXPECT_TRUE(fs::exists(m_home + "/keep.txt"));
  EXPECT_TRUE(fs::exists(m_home + "/folder.upbak"));
}

TEST_F(UpkeeperTest, OneBackgroundInstancePerFolder) {
  WriteFile(m_home + "/version.ini", "[Panelhost]\nbaseurl=https://127.0.0.1:1\nversion=1.1.2\n");
  // A first check ten minutes away keeps the background instance idle for the whole test.
  setenv("UPKEEPER_FIRST_CHECK_MS", "600000", 1);
  const pid_t first = StartUpkeeper({});
  // The named event that marks a running instance is named after the mode and the resolved install
  // folder.
  const std::string name = InstanceName(Command::kBackground, fs::canonical(m_home).string());
  const bool running = WaitUntil([&] { return platform::NamedEvent::Exists(name); }, 60000);
  // A second background instance of this folder ends at once, and says why.
  const int second = running ? ExitCodeWithin(StartUpkeeper({}), 60000) : -1;
  // An installation may run beside it (here it finds nothing fetched).
  const int update = running ? ExitCodeWithin(StartUpkeeper({"update", m_home + "/UpkNoHost"}), 60000) : -1;
  // Clean-up comes before the checks, so a failing ASSERT cannot skip the unsetenv or leave the
  // first instance running.
  unsetenv("UPKEEPER_FIRST_CHECK_MS");
  kill(first, SIGTERM);
  // SIGTERM ends the background instance with kExitSuccess.
  EXPECT_EQ(ExitCodeWithin(first, 60000), kExitSuccess);
  ASSERT_TRUE(running);
  EXPECT_EQ(second, kExitAnotherInstance);
  EXPECT_EQ(update, kExitFailed);
}

// One update peer serves the whole suite. It is built in SetUpTestSuite and deleted in
// TearDownTestSuite, before its folder is removed. Its package's update.sh writes the success mark
// "1" to update_ok.
class VersionCheckTest : public UpkeeperTest {
 protected:
  static void SetUpTestSuite() {
    s_peerDir = new std::string(velk_test::MakeTempDir("velk_upkpeer"));
    s_peer = new velk_test::UpdatePeer(*s_peerDir);
    s_zip = *s_peerDir + "/p.zip";
    velk_test::MakeZip(s_zip, {{"update.sh", "#!/bin/sh\necho 1 > update_ok\n", 0755}});
  }
  static void TearDownTestSuite() {
    delete s_peer;
    fs::remove_all(*s_peerDir);
    delete s_peerDir;
  }
  void SetUp() override {
    UpkeeperTest::SetUp();
    // The peer's CA is set before each test so requests made in this process accept the peer's
    // certificate.
    VELK::sNetwork::HttpCurl::SetCaFile(s_peer->CaFile());
  }
  // Serves a reply (the "latest" member, or a raw text) and the package.
  void Serve(const std::string& latest, bool raw = false) {
    // For example, Serve("{...}") writes {"files": {"/pkg/p.zip": {"path": "<zip>"}}, "latest":
    // {...}}. With raw set, the member is "latest_raw", holding a JSON string the peer sends as
    // given.
    s_peer->WriteConfig(R"({"files": {"/pkg/p.zip": {"path": ")" + s_zip + R"("}}, )" +
                        (raw ? "\"latest_raw\": " : "\"latest\": ") + latest + "}");
  }
  // Writes the debug_mode value and version.ini first, so that InitVersionValues reads this case's
  // installed version, debug flag and base URL.
  std::unique_ptr<DataCenter> MakeDataCenter(const std::string& installed, uint32_t debug,
                                             const std::string& baseUrl = "") {
    velk::platform::RegistryWriteDword(velk::platform::RegHive::kCurrentUser,
                                       "SYSTEM\\CurrentControlSet\\Control\\Panelhost", "debug_mode", debug);
    WriteFile(m_home + "/version.ini", "[Panelhost]\nbaseurl=" + (baseUrl.empty() ? s_peer->Origin() : baseUrl) +
                                           "\nversion=" + installed + "\n");
    auto dc = std::make_unique<DataCenter>(m_home);
    dc->InitVersionValues();
    return dc;
  }
  size_t LatestRequests() const {
    size_t n = 0;
    // Counts requests whose text contains "/latest", separating version checks from package
    // transfers.
    for (const auto& r : s_peer->Requests()) n += r.find("/latest") != std::string::npos;
    return n;
  }

  static std::string* s_peerDir;
  static velk_test::UpdatePeer* s_peer;
  static std::string s_zip;
};
std::string* VersionCheckTest::s_peerDir = nullptr;
velk_test::UpdatePeer* VersionCheckTest::s_peer = nullptr;
std::string VersionCheckTest::s_zip;

TEST_F(VersionCheckTest, Decisions) {
  using R = VelkVersionGuard::CheckResult;
  const std::string pkg = R"("file": "/pkg/p.zip")";
  struct Case {
    std::string name, installed;
    uint32_t debug;
    std::string newver;  // set after the start-up values ("" keeps them)
    uint32_t newcode;
    std::string reply;
    bool raw;
    R result;
    std::string expectNewver;  // "" : unchanged from the start-up values
  } cases[] = {
      {"same code", "1.1.2.729", 0, "", 0, R"({"versionName": "1.1.2", "versionCode": "12", )" + pkg + "}", false,
       R::kUpToDate, ""},
      {"newer code, not fetched", "1.1.1", 0, "", 0,
       R"({"versionName": "1.1.2", "versionCode": "12", "reinstall": true, )" + pkg + "}", false, R::kFetched,
       "1.1.2"},
      {"already fetched", "1.1.1", 0, "1.1.2", 12, R"({"versionName": "1.1.2", "versionCode": "12", )" + pkg + "}",
       false, R::kAlreadyFetched, "1.1.2"},
      {"debug mode fetches an older code", "1.1.2", 1, "", 0,
       R"({"versionName": "1.0.5", "versionCode": "5", )" + pkg + "}", false, R::kFetched, "1.0.5"},
      {"1.1.10 is newer than 1.1.9", "1.1.9", 0, "", 0, R"({"versionName": "1.1.10", "versionCode": "20", )" + pkg + "}",
       false, R::kFetched, "1.1.10"},
      {"four-part name recorded in three parts", "1.1.2", 0, "", 0,
       R"({"versionName": "1.1.3.800", "versionCode": "13", )" + pkg + "}", false, R::kFetched, "1.1.3"},
      {"success false is used all the same", "1.1.2", 0, "", 0,
       R"({"versionName": "1.1.3", "versionCode": "13", "success": false, )" + pkg + "}", false, R::kFetched, "1.1.3"},
      {"version name is no version", "1.1.2", 0, "", 0, R"({"versionName": "../../x", "versionCode": "13", )" + pkg + "}",
       false, R::kRefused, ""},
      {"wrong checksum", "1.1.2", 0, "", 0,
       R"({"versionName": "1.1.3", "versionCode": "13", "wrong_md5": true, )" + pkg + "}", false, R::kFetchFailed, ""},
      {"versionCode as a number is unreadable", "1.1.2", 0, "", 0,
       R"("{\"data\": {\"versionName\": \"1.1.3\", \"versionCode\": 13, \"url\": \"x\", \"md5\": \"y\"}}")", true,
       R::kNoReply, ""},
      {"no data", "1.1.2", 0, "", 0, R"("{\"success\": true, \"code\": 0}")", true, R::kUpToDate, ""},
      {"numbers beyond 64 bits are still read", "1.1.2", 0, "", 0,
       R"("{\"code\": -1e300, \"data\": {\"id\": 1e300, \"versionCode\": \"\"}}")", true, R::kUpToDate, ""},
      {"not json", "1.1.2", 0, "", 0, R"("<html>")", true, R::kNoReply, ""},
      {"reply beyond the bound", "1.1.2", 0, "", 0, "\"" + std::string(2 << 20, ' ') + "{}\"", true, R::kNoReply,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No state or fetched folder from an earlier case may carry over.
    fs::remove_all(m_dir + "/root");
    fs::remove_all(m_home + "/update");
    Serve(c.reply, c.raw);
    auto dc = MakeDataCenter(c.installed, c.debug);
    auto& reg = ProductRegistry::Instance();
    if (!c.newver.empty()) {
      reg.SetNewVer(Utf8ToWide(c.newver));
      reg.SetNewCode(c.newcode);
    }
    // Cases that must not change newver are compared with this value taken before the check.
    const std::string before = WideToUtf8(reg.GetNewVer());
    VelkVersionGuard guard(dc.get(), FastSettings());
    EXPECT_EQ(guard.CheckOnce(), c.result);
    EXPECT_EQ(WideToUtf8(reg.GetNewVer()), c.expectNewver.empty() ? before : c.expectNewver);
    if (c.result == R::kFetched) {
      const std::string folder = m_home + "/update/" + c.expectNewver;
      EXPECT_TRUE(fs::exists(folder + "/Panelhost/update.sh"));
      // Only the reply with "reinstall": true records "1"; every other fetched case records "0".
      EXPECT_EQ(VELK::sUpgrade::ProfileFile::GetString(folder + "/velkcheck", "VELK_CHECK", "reinstall", ""),
                c.name == "newer code, not fetched" ? "1" : "0");
    }
  }
  // An unreachable service.
  auto dc = MakeDataCenter("1.1.2", 0, "https://127.0.0.1:1");
  VelkVersionGuard guard(dc.get(), FastSettings());
  // Port 1 on loopback refuses the connection, which counts as no reply.
  EXPECT_EQ(guard.CheckOnce(), VelkVersionGuard::CheckResult::kNoReply);
}

TEST_F(VersionCheckTest, TimerRepeatsInDebugModeAndStopJoinsDuringTransfer) {
  // The package transfer stalls. With lowSpeedSeconds at 600, the transfer's own low-speed limit
  // cannot end it within the test, so only EndVerDetect can.
  s_peer->WriteConfig(R"({"files": {"/pkg/slow.zip": {"path": ")" + s_zip + R"(", "stall_after": 10}},
                          "latest": {"versionName": "1.1.3", "versionCode": "13", "file": "/pkg/slow.zip"}})");
  s_peer->ClearRequests();
  auto dc = MakeDataCenter("1.1.2", 1);
  Settings settings = FastSettings();
  settings.lowSpeedSeconds = 600;
  VelkVersionGuard guard(dc.get(), settings);
  ASSERT_TRUE(guard.StartVerDetect());
  // The first check starts a transfer that stalls; stopping ends it.
  ASSERT_TRUE(WaitUntil([&] { return s_peer->Requests().size() >= 3; }, 60000));  // latest, probe, transfer
  // EndVerDetect must return while the transfer hangs and leave the guard stopped.
  guard.EndVerDetect();
  EXPECT_FALSE(guard.IsRunning());
  // The partial download stays, and newver still names the installed 1.1.2, since the fetch never
  // finished.
  EXPECT_TRUE(fs::exists(m_home + "/update/1.1.3/Panelhost.velk.part"));
  EXPECT_EQ(WideToUtf8(ProductRegistry::Instance().GetNewVer()), "1.1.2");

  // With a quick reply the checks repeat at the debug period.
  Serve(R"({"versionName": "1.1.2", "versionCode": "12", "file": "/pkg/p.zip"})");
  s_peer->ClearRequests();
  // Debug mode (the 1 passed to MakeDataCenter) repeats checks at debugPeriodMs, 200 ms here, so
  // three checks come quickly.
  VelkVersionGuard again(dc.get(), settings);
  ASSERT_TRUE(again.StartVerDetect());
  EXPECT_TRUE(WaitUntil([&] { return LatestRequests() >= 3; }, 60000));
  again.EndVerDetect();
}

TEST_F(VersionCheckTest, FirstCheckAfterFiveSecondsWithRealTimings) {
  Serve(R"({"versionName": "1.1.2", "versionCode": "12", "file": "/pkg/p.zip"})");
  s_peer->ClearRequests();
  auto dc = MakeDataCenter("1.1.2", 0);
  VelkVersionGuard guard(dc.get(), Settings());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(guard.StartVerDetect());
  ASSERT_TRUE(WaitUntil([&] { return LatestRequests() >= 1; }, 120000));
  // With the default Settings, the first check comes no sooner than about five seconds after the
  // start.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  guard.EndVerDetect();
  EXPECT_EQ(LatestRequests(), 1u);  // the next one is 30 minutes away
}

TEST_F(VersionCheckTest, ProgramQuitsOnSigtermDuringTransfer) {
  s_peer->WriteConfig(R"({"files": {"/pkg/stall.zip": {"path": ")" + s_zip + R"(", "stall_after": 10}},
                          "latest": {"versionName": "1.1.3", "versionCode": "13", "file": "/pkg/stall.zip"}})");
  s_peer->ClearRequests();
  fs::copy_file(VELK_UPKEEPER_BIN, m_home + "/Upkeeper");
  WriteFile(m_home + "/version.ini", "[Panelhost]\nbaseurl=" + s_peer->Origin() + "\nversion=1.1.2\ncafile=" +
                                         s_peer->CaFile() + "\n");
  // posix_spawn copies environ at spawn time, so unsetting the variable right after affects only
  // this test process.
  setenv("UPKEEPER_FIRST_CHECK_MS", "100", 1);
  const std::vector<std::string> args = {m_home + "/Upkeeper"};
  std::vector<char*> argv = {const_cast<char*>(args[0].c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  unsetenv("UPKEEPER_FIRST_CHECK_MS");
  // The wait ends once the package transfer is under way and stalled.
  const bool transferring = WaitUntil([&] {
    size_t n = 0;
    for (const auto& r : s_peer->Requests()) n += r.find("/pkg/stall.zip") != std::string::npos;
    return n >= 2;  // the length probe and the transfer
  }, 60000);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000));
  ASSERT_TRUE(transferring);
  // A SIGTERM during the stalled transfer still ends the program normally with kExitSuccess.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitSuccess);
  // The partial download and the unchanged newver show the fetch was cut off, not finished.
  EXPECT_TRUE(fs::exists(m_home + "/update/1.1.3/Panelhost.velk.part"));
  EXPECT_EQ(WideToUtf8(ProductRegistry::Instance().GetNewVer()), "1.1.2");
}

// A run's update service reaches the program through the environment
// (version.ini names another), and its CA is believed only from a file that
// nobody else can change: else one line says why, the system's bundle
// refuses the service's certificate, and no request reaches it.
TEST_F(VersionCheckTest, ProgramBelievesACaFileOnlyWhereNobodyElseCanChangeIt) {
  // The row that gives its folder to uid 65534 can only run as root.
  const bool root = geteuid() == 0;
  Serve(R"({"versionName": "1.1.2", "versionCode": "12", "file": "/pkg/p.zip"})");
  // version.ini points at a closed port, so any request reaching the peer proves the environment
  // setting took its place.
  WriteFile(m_home + "/version.ini", "[Panelhost]\nbaseurl=https://127.0.0.1:1\nversion=1.1.2\n");
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    // Searching again from at + 1 also counts overlapping matches.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // Every line the programs logged under the test's state root.
  auto logs = [&] {
    std::string text;
    std::error_code ec;
    // The error_code makes a missing state root give empty text rather than throw.
    for (const auto& e : fs::recursive_directory_iterator(m_dir + "/root", ec))
      if (e.is_regular_file() && e.path().extension() == ".log") text += ReadFile(e.path());
    return text;
  };
  struct Row {
    const char* what;
    mode_t mode;
    uid_t owner;
    const char* refused;  // part of the line; nullptr: used
  } rows[] = {
      {"ours", 0755, geteuid(), nullptr},
      {"in a folder others may write", 0777, geteuid(), "ca-1 has mode 0777, which lets group or others write"},
      {"in another user's folder", 0755, 65534, "ca-2 is owned by uid 65534, not by uid 0"},
  };
  setenv("UPKEEPER_FIRST_CHECK_MS", "100", 1);
  setenv(DataCenter::kBaseUrlSetting, s_peer->Origin().c_str(), 1);
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The index advances for skipped rows too, so folder names match the expected lines: row two
    // is always ca-1, row three ca-2.
    const std::string folder = m_dir + "/ca-" + std::to_string(index++);
    if (row.owner != geteuid() && !root) continue;  // skipped, below
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // mkdir's mode is reduced by the umask, so chmod sets the exact mode the row needs, such as
    // 0777.
    ASSERT_EQ(chmod(folder.c_str(), row.mode), 0);
    if (row.owner != geteuid()) {
      ASSERT_EQ(chown(folder.c_str(), row.owner, row.owner), 0);
    }
    fs::copy_file(s_peer->CaFile(), folder + "/ca.pem");
    setenv(DataCenter::kCaFileSetting, (folder + "/ca.pem").c_str(), 1);
    s_peer->ClearRequests();
    // Error lines counted before the start, so only errors of this run are awaited below.
    const size_t errors = count(logs(), "curl_easy_perform error");
    const pid_t pid = StartUpkeeper({});
    if (!row.refused) {
      EXPECT_TRUE(WaitUntil([&] { return LatestRequests() >= 1; }, 60000));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return count(logs(), "curl_easy_perform error") > errors; }, 60000));
      // The refused CA file means the system bundle is used, and it rejects the peer's
      // certificate, so no request arrives.
      EXPECT_EQ(LatestRequests(), 0u);
      const std::string text = logs();
      // The expected line names the variable, the CA file and the reason, which begins with the
      // offending folder.
      EXPECT_NE(text.find("VELK_UPDATE_CA_FILE " + folder + "/ca.pem not used: " + m_dir + "/" + row.refused),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("(trusted CAs: the system bundle;"), std::string::npos);
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(ExitCodeWithin(pid, 60000), kExitSuccess);
  }
  unsetenv("UPKEEPER_FIRST_CHECK_MS");
  unsetenv(DataCenter::kBaseUrlSetting);
  unsetenv(DataCenter::kCaFileSetting);
  // The skip is reported after the loop, so the other rows still ran.
  if (!root) VELK_SKIP_OR_FAIL("the row of another user's folder needs root to give it to nobody");
}

// Two builds of one three-part version: a refused second build leaves the
// installed first build's records, so recovery still passes the reinstall
// flag recorded for it.
TEST_F(VersionCheckTest, RefusedBuildOfTheInstalledVersionLeavesItsRecords) {
  using R = VelkVersionGuard::CheckResult;
  const std::string first = m_dir + "/first.zip";
  ASSERT_TRUE(velk_test::MakeZip(first, {{"update.sh", "#!/bin/sh\necho \"$1\" > arg.txt; echo 1 > update_ok\n", 0755}}));
  const std::string damaged = m_dir + "/damaged.zip";
  // The first half of a good archive, which unpacking must refuse.
  WriteFile(damaged, ReadFile(first).substr(0, fs::file_size(first) / 2));
  auto serve = [&](const std::string& latest) {
    s_peer->WriteConfig(R"({"files": {"/pkg/first.zip": {"path": ")" + first + R"("}, "/pkg/damaged.zip": {"path": ")" +
                        damaged + R"("}, "/pkg/p.zip": {"path": ")" + s_zip + R"("}}, "latest": )" + latest + "}");
  };
  const std::string folder = m_home + "/update/1.1.3";
  {
    // The first build is fetched with reinstall true, so velkcheck records "1".
    serve(R"({"versionName": "1.1.3", "versionCode": "13", "reinstall": true, "file": "/pkg/first.zip"})");
    auto dc = MakeDataCenter("1.1.2", 0);
    VelkVersionGuard guard(dc.get(), FastSettings());
    ASSERT_EQ(guard.CheckOnce(), R::kFetched);
  }
  // Snapshots of the records and package of the installed build, to compare after each refused
  // build.
  const std::string state = ReadFile(folder + "/velkcheck");
  const std::string package = ReadFile(folder + "/Panelhost.velk");
  ASSERT_TRUE(package == ReadFile(first));
  struct Case {
    std::string name, latest;
  } cases[] = {
      {"damaged archive", R"({"versionName": "1.1.3.900", "versionCode": "14", "file": "/pkg/damaged.zip"})"},
      {"wrong checksum",
       R"({"versionName": "1.1.3.901", "versionCode": "14", "wrong_md5": true, "file": "/pkg/p.zip"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.latest);
    auto dc = MakeDataCenter("1.1.3", 0);  // 1.1.3 installed
    VelkVersionGuard guard(dc.get(), FastSettings());
    EXPECT_EQ(guard.CheckOnce(), R::kFetchFailed);
    EXPECT_EQ(ReadFile(folder + "/velkcheck"), state);
    EXPECT_TRUE(ReadFile(folder + "/Panelhost.velk") == package) << "the package file changed";
  }
  const std::string host = StartHost();
  InstallRunner runner(m_home, FastSettings());
  // Recovery passes the reinstall value recorded for the first build, "1", to update.sh as "$1".
  EXPECT_TRUE(Recover().DoRecover(host, runner));
  EXPECT_EQ(ReadFile(folder + "/Panelhost/arg.txt"), "1\n");
}

// Fixture for installation: version 1.1.2 with code 12 is installed, and 1.1.3 with code 13 is
// fetched.
class InstallTest : public UpkeeperTest {
 protected:
  void SetUp() override {
    UpkeeperTest::SetUp();
    auto& reg = ProductRegistry::Instance();
    reg.SetVersion(L"1.1.2");
    reg.SetCode(12);
    reg.SetNewVer(L"1.1.3");
    reg.SetNewCode(13);
  }
};

// Success needs update_ok holding 1 from this run. The mark is removed in every case. Success
// records the new version and code, deletes *.upbak files and restarts the host under a new pid.
// Failure leaves the registry and the running host as they were.
TEST_F(InstallTest, ScriptOutcomes) {
  struct Case {
    std::string name, script;
    bool staleMark, success;
  } cases[] = {
      {"success mark", "echo \"$1\" > arg.txt; echo 1 > update_ok", false, true},
      {"success mark, script still at work afterwards", "echo \"$1\" > arg.txt; echo 1 > update_ok; sleep 1", false,
       true},
      {"read-only success mark", "echo \"$1\" > arg.txt; echo 1 > update_ok; chmod 444 update_ok", false, true},
      {"mark says 0", "echo 0 > update_ok", false, false},
      {"empty mark", ": > update_ok", false, false},
      {"no mark", "true", false, false},
      {"stale mark of an earlier run", "true", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& reg = ProductRegistry::Instance();
    // Reset for each case, since a successful case has recorded 1.1.3.
    reg.SetVersion(L"1.1.2");
    reg.SetCode(12);
    const std::string host = StartHost();
    const pid_t hostPid = HostPid(host);
    const std::string folder = MakeVersion("1.1.3", c.script);
    // A "1" left by an earlier run does not count as success.
    if (c.staleMark) WriteFile(folder + "/Panelhost/update_ok", "1\n");
    WriteFile(m_home + "/old.upbak", "x");
    InstallRunner runner(m_home, FastSettings());
    EXPECT_EQ(Update().DoUpdate(host, runner), c.success);
    EXPECT_FALSE(fs::exists(folder + "/Panelhost/update_ok"));
    if (c.success) {
      EXPECT_EQ(WideToUtf8(reg.GetVersion()), "1.1.3");
      EXPECT_EQ(reg.GetCode(), 13u);
      EXPECT_EQ(ReadFile(folder + "/Panelhost/arg.txt"), "1\n");
      EXPECT_FALSE(fs::exists(m_home + "/old.upbak"));
      EXPECT_TRUE(WaitUntil([&] { return HostPid(host) != hostPid && Alive(HostPid(host)); }, 30000));
      EXPECT_FALSE(Alive(hostPid));
    } else {
      EXPECT_EQ(WideToUtf8(reg.GetVersion()), "1.1.2");
      EXPECT_EQ(reg.GetCode(), 12u);
      EXPECT_TRUE(Alive(hostPid));
      EXPECT_EQ(HostPid(host), hostPid);
    }
    // Each case starts its own host under a new name, so the previous case's hosts are ended here.
    velk_test::EndProcessesIn(m_home);
  }
}

TEST_F(InstallTest, ScriptRunningTooLongIsStoppedWithItsGroup) {
  const std::string host = StartHost();
  // The background sleep belongs to the script's process group. Its death shows the whole group is
  // stopped when the script runs too long, not only the shell.
  const std::string folder = MakeVersion("1.1.3", "sleep 600 & echo $! > child.pid; sleep 600");
  InstallRunner runner(m_home, FastSettings());
  EXPECT_FALSE(Update().DoUpdate(host, runner));
  pid_t child = 0;
  std::ifstream(folder + "/Panelhost/child.pid") >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(child); }, 30000));
  EXPECT_EQ(WideToUtf8(ProductRegistry::Instance().GetVersion()), "1.1.2");
}

TEST_F(InstallTest, ScriptOutOfTimeGetsTermThenKill) {
  const std::string host = StartHost();
  // Notes the SIGTERM and goes on working: SIGKILL follows after the grace period.
  const std::string folder =
      MakeVersion("1.1.3", "echo $$ > script.pid; trap 'echo term >> got_term' TERM; while :; do sleep 0.1; done");
  Settings settings = FastSettings();
  // The shell runs the trap only after its current sleep ends, hence the longer grace period.
  settings.scriptGraceMs = 5000;  // time enough for the trap on a loaded machine
  InstallRunner runner(m_home, settings);
  EXPECT_FALSE(Update().DoUpdate(host, runner));
  const pid_t script = ReadPid(folder + "/Panelhost/script.pid");
  ASSERT_GT(script, 0);
  // got_term shows SIGTERM came first. The script then dies although its trap ignores the signal,
  // which shows the kill that follows.
  EXPECT_EQ(ReadFile(folder + "/Panelhost/got_term"), "term\n");
  EXPECT_TRUE(WaitUntil([&] { return !Alive(script); }, 30000));
  EXPECT_EQ(WideToUtf8(ProductRegistry::Instance().GetVersion()), "1.1.2");
}

// SIGTERM ends an installation or recovery at once; the running install
// script is left alone, nothing is recorded, and a second installation of
// the folder does not start beside the first.
TEST_F(InstallTest, UpdateAndRecoverQuitPromptlyOnSigterm) {
  struct Case {
    std::string mode, version;
  } cases[] = {{"update", "1.1.3"}, {"recover", "1.1.2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Written to a temporary file and renamed, so ReadPid never reads half a pid.
    const std::string folder = MakeVersion(c.version, "echo $$ > script.pid.tmp; mv script.pid.tmp script.pid; sleep 600");
    fs::remove(folder + "/Panelhost/script.pid");
    // Enough polls to keep the script's run going until the SIGTERM below.
    setenv("UPKEEPER_POLL_COUNT", "1000", 1);
    const pid_t upkeeper = StartUpkeeper({c.mode, m_home + "/UpkNoHost"});
    const bool started = WaitUntil([&] { return ReadPid(folder + "/Panelhost/script.pid") > 0; }, 60000);
    // A second installation of the same folder, started while the first is at work, must end with
    // kExitAnotherInstance.
    const int another = started ? ExitCodeWithin(StartUpkeeper({"update", m_home + "/UpkNoHost"}), 60000) : -1;
    unsetenv("UPKEEPER_POLL_COUNT");
    kill(upkeeper, SIGTERM);
    EXPECT_EQ(ExitCodeWithin(upkeeper, 30000), kExitFailed);
    ASSERT_TRUE(started);
    EXPECT_EQ(another, kExitAnotherInstance);
    const pid_t script = ReadPid(folder + "/Panelhost/script.pid");
    EXPECT_TRUE(Alive(script));
    // A negative pid sends SIGKILL to the script's whole process group, ending its sleep too.
    kill(-script, SIGKILL);
    auto& reg = ProductRegistry::Instance();
    // Neither mode recorded anything: the installed version stays 1.1.2 and newver stays 1.1.3.
    EXPECT_EQ(WideToUtf8(reg.GetVersion()), "1.1.2");
    EXPECT_EQ(WideToUtf8(reg.GetNewVer()), "1.1.3");
  }
}

TEST_F(InstallTest, MissingVersionAndHostThatCannotStart) {
  auto& reg = ProductRegistry::Instance();
  InstallRunner runner(m_home, FastSettings());
  // newver names no folder (pruned).
  EXPECT_FALSE(Update().DoUpdate(m_home + "/UpkNoHost", runner));
  // newver empty.
  reg.SetNewVer(L"");
  EXPECT_FALSE(Update().DoUpdate(m_home + "/UpkNoHost", runner));
  // The script succeeds but the host cannot be started: reported.
  reg.SetNewVer(L"1.1.3");
  MakeVersion("1.1.3", "echo 1 > update_ok");
  // UpkNoHost does not exist, so the host cannot be restarted, and the update reports failure
  // although the script succeeded.
  EXPECT_FALSE(Update().DoUpdate(m_home + "/UpkNoHost", runner));
}

// Another user's program with the host's name is neither stopped nor waited
// for: the update stops and starts this user's host and leaves the other one
// running (the old wait for every user's processes ran out and failed).
TEST_F(InstallTest, AnotherUsersProgramOfTheHostsNameIsNotWaitedFor) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) VELK_SKIP_OR_FAIL("needs root and setpriv");
  // Our host, and the same program run by nobody (its folder open to it).
  fs::permissions(m_dir, fs::perms(0755));
  fs::permissions(m_home, fs::perms(0755));
  const std::string host = StartHost();
  const pid_t hostPid = HostPid(host);
  fs::permissions(host, fs::perms(0755));
  const pid_t foreign = SpawnChild({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", host});
  ASSERT_GT(foreign, 0);
  // The foreign process must be listed under the host's program name and uid 65534 before the
  // update starts.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::vector<velk::platform::ProcessEntry> list;
        velk::platform::ListProcesses(&list);
        for (const auto& p : list)
          if (p.pid == foreign && p.uid == 65534 && p.exe_name == m_hostName) return true;
        return false;
      },
      30000));

  MakeVersion("1.1.3", "echo 1 > update_ok");
  Settings settings = FastSettings();
  // A short host stop wait, so any wait for the foreign process would run out and fail the update.
  settings.hostStopWaitMs = 2000;
  InstallRunner runner(m_home, settings);
  EXPECT_TRUE(Update().DoUpdate(host, runner));
  EXPECT_TRUE(WaitUntil([&] { return HostPid(host) != hostPid && Alive(HostPid(host)); }, 30000));
  EXPECT_FALSE(Alive(hostPid));
  // Only this user's host was stopped and restarted.
  EXPECT_TRUE(Alive(foreign));
}

TEST_F(InstallTest, RecoverRunsTheInstalledVersionAgain) {
  auto& reg = ProductRegistry::Instance();
  InstallRunner runner(m_home, FastSettings());
  const std::string host = StartHost();
  const pid_t hostPid = HostPid(host);

  reg.SetVersion(L"");
  // Both failures leave the host running.
  EXPECT_FALSE(Recover().DoRecover(host, runner));  // nothing recorded
  reg.SetVersion(L"1.1.2");
  EXPECT_FALSE(Recover().DoRecover(host, runner));  // folder pruned
  EXPECT_TRUE(Alive(hostPid));

  // Recorded reinstall "0" this time, which reaches the script as "$1".
  const std::string folder = MakeVersion("1.1.2", "echo \"$1\" > arg.txt; echo 1 > update_ok", "0");
  EXPECT_TRUE(Recover().DoRecover(host, runner));
  EXPECT_EQ(ReadFile(folder + "/Panelhost/arg.txt"), "0\n");
  EXPECT_TRUE(WaitUntil([&] { return HostPid(host) != hostPid && Alive(HostPid(host)); }, 30000));
  // Recovery records nothing new: installed and fetched versions and codes stay as set in SetUp.
  EXPECT_EQ(WideToUtf8(reg.GetVersion()), "1.1.2");
  EXPECT_EQ(reg.GetCode(), 12u);
  EXPECT_EQ(WideToUtf8(reg.GetNewVer()), "1.1.3");
  EXPECT_EQ(reg.GetNewCode(), 13u);
}

TEST_F(InstallTest, RealTimings) {
  const std::string host = StartHost();
  const pid_t hostPid = HostPid(host);
  MakeVersion("1.1.3", "echo 1 > update_ok");
  InstallRunner runner(m_home, Settings());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Update().DoUpdate(host, runner));
  // One poll (1 s), the pause after recording (3 s), the pause after the stop (1 s).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  EXPECT_TRUE(WaitUntil([&] { return HostPid(host) != hostPid && Alive(HostPid(host)); }, 30000));
}

}  // namespace

int main(int argc, char** argv) {
  // Ignoring SIGPIPE makes a write to a closed pipe or connection fail with an error instead of
  // ending the test process.
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return velk_test::RunAllTests();
}
