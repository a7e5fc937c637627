// The one-call log set-up in real processes: names, folders, moves of
// earlier logs, pruning of the backup folder, version lines, and a second
// set-up under a name that is taken.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "VELKLog/tests/test_util.h"

using testutil::Lines;
using testutil::List;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

const std::string kProbe = PROBE_PATH;
const std::string kModule = PROBE_MODULE_PATH;

class LogInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::MakeDirs(dir_ / "state");
    mkdir((dir_ / "run").c_str(), 0700);
    env_ = {{"VELK_ROOT", dir_ / "state"}, {"XDG_RUNTIME_DIR", dir_ / "run"},
            {"GLOG_encrypt", "0"}};
    // The program runs from its own folder, so that the logs it moves at
    // start-up from beside itself are only this test's.
    probe_ = CopyProbeTo(dir_ / "prog");
  }
  std::string CopyProbeTo(const std::string& folder, const std::string& name = "probe") {
    testutil::MakeDirs(folder);
    const std::string to = folder + "/" + name;
    EXPECT_EQ(system(("cp '" + kProbe + "' '" + to + "'").c_str()), 0);
    return to;
  }
  // A copy of the probe in its own folder, under the given file name.
  std::string CopyProbe(const std::string& name) { return CopyProbeTo(dir_ / "bin", name); }
  std::string DefaultBackup() { return dir_ / "state/ProgramData/velk_temp/log"; }
  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::string probe_;
};

TEST_F(LogInitTest, EmptyParametersUseTheProgramAndItsFolder) {
  const std::string exe = CopyProbe("Upkeeper");
  const std::string work = dir_ / "work";
  testutil::MakeDirs(work);
  auto r = testutil::Run({exe, "cwd", "sdk", "1", "-", "-", "5", "-", "info", "hello", "cwd"}, env_, work);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The working directory never changes.
  EXPECT_EQ(Lines(r.out)[0], "CWD " + work);
  EXPECT_EQ(Lines(r.out)[1], "CWD " + work);
  EXPECT_TRUE(List(work).empty());
  // Named after the program, beside it; the default backup folder exists.
  std::vector<std::string> logs;
  for (const auto& n : List(dir_ / "bin"))
    if (n != "Upkeeper") logs.push_back(n);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(std::regex_match(logs[0], std::regex(R"(Upkeeper_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d-\d{3}\.log)")));
  struct stat st;
  EXPECT_EQ(stat(DefaultBackup().c_str(), &st), 0);
  // Also to standard error.
  EXPECT_NE(r.err.find("]hello"), std::string::npos);

  // The version lines of the module holding the SDK code.
  auto lines = Lines(ReadFile(dir_ / ("bin/" + logs[0])));
  std::vector<std::string> version;
  for (const auto& l : lines)
    if (l.find("[`anonymous-namespace'::LogVersion:") != std::string::npos) version.push_back(l);
  ASSERT_EQ(version.size(), 10u);
  const char* expect[] = {"164]", "[SDK Version]:1.0.0.0", "165]", "build date:", "166]",
                          "CompanyName: Velk", "167]", "ProductName: Panelhost", "168]",
                          "OriginalFilename: velk_sdk_log_probe", "169]", "ProductVersion: 2.3.0.0",
                          "170]", "LegalCopyright: ", "171]", "FileDescription: log probe",
                          "172]", "FileVersion: 2.3.4.5", "173]", "InternalName: velk_sdk_log_probe"};
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(version[i].rfind("[W] ", 0), 0u) << version[i];
    const std::string tail = std::string(expect[2 * i]) + expect[2 * i + 1];
    EXPECT_NE(version[i].find(tail), std::string::npos) << version[i];
  }
}

// With the most permissive umask: the default backup folder is made 0700
// (its missing parents 0755), a log folder of ours that others may enter is
// narrowed to 0700, and the log file is 0600.
TEST_F(LogInitTest, LogFoldersAndFilesAreTheUsersAlone) {
  const auto mode = [](const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  const std::string logs = dir_ / "logs";
  const mode_t old = umask(0);
  mkdir(logs.c_str(), 0777);
  auto r = testutil::Run({probe_, "sdk", "0", "-", "Own", "5", logs, "info", "x"}, env_);
  umask(old);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(mode(dir_ / "state/ProgramData"), 0755u);
  EXPECT_EQ(mode(dir_ / "state/ProgramData/velk_temp"), 0755u);
  EXPECT_EQ(mode(DefaultBackup()), 0700u);
  EXPECT_EQ(mode(logs), 0700u);
  ASSERT_EQ(List(logs).size(), 1u);
  EXPECT_EQ(mode(logs + "/" + List(logs)[0]), 0600u);
}

TEST_F(LogInitTest, RelativeLogFolderIsTakenFromTheProgramsFolder) {
  const std::string exe = CopyProbe("probe");
  const std::string work = dir_ / "work";
  testutil::MakeDirs(work);
  auto r = testutil::Run({exe, "sdk", "0", dir_ / "backup", "Rel", "0", "rel/logs", "info", "x", "cwd"},
                         env_, work);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(List(dir_ / "bin/rel/logs").size(), 1u);
  EXPECT_TRUE(List(work).empty());
  EXPECT_NE(r.out.find("CWD " + work), std::string::npos);
}

TEST_F(LogInitTest, MovesEarlierLogsAndKeepsTheNewestWithoutTouchingLiveOrOtherFiles) {
  const std::string L = dir_ / "logs", B = dir_ / "backup";
  testutil::MakeDirs(L);
  testutil::MakeDirs(B);
  // A program whose name starts with "Prog" writes into the log folder, a
  // third one into the backup folder: both files are live.
  testutil::Process live2({probe_, "sdk", "0", dir_ / "b2", "Prog2", "0", L, "info", "x", "hold"}, env_);
  ASSERT_TRUE(live2.WaitForOutput("holding"));
  testutil::Process live3({probe_, "sdk", "0", dir_ / "b3", "Prog3", "0", B, "info", "x", "hold"}, env_);
  ASSERT_TRUE(live3.WaitForOutput("holding"));
  for (int i = 1; i <= 6; ++i)
    WriteFile(B + "/Prog_2019-01-0" + std::to_string(i) + "_00-00-00-000.log", "old" + std::to_string(i));
  for (const char* other : {"Other_2018-01-01_00-00-00-000.log", "Other_2018-01-02_00-00-00-000.log"})
    WriteFile(B + "/" + other, "other");
  // A crash report of the program lies there too: it is no log, and stays.
  WriteFile(B + "/Prog1.0.0.1-20180101-000000-1-1.dmp.log", "report");
  WriteFile(B + "/Prog_2020-01-01_00-00-00-001.log", "there already");
  WriteFile(L + "/Prog_2020-01-01_00-00-00-001.log", "clash");
  WriteFile(L + "/Prog_2020-01-02_00-00-00-000.log", "previous run");

  auto r = testutil::Run({probe_, "sdk", "0", B, "Prog", "5", L, "info", "new"}, env_);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  std::vector<std::string> inL = List(L);
  ASSERT_EQ(inL.size(), 2u);  // Prog2's live file and this run's file
  EXPECT_EQ(inL[0].rfind("Prog2_", 0), 0u);
  EXPECT_EQ(inL[1].rfind("Prog_", 0), 0u);
  EXPECT_NE(ReadFile(L + "/" + inL[1]).find("]new"), std::string::npos);

  std::vector<std::string> inB = List(B);
  std::vector<std::string> expectB = {
      "Other_2018-01-01_00-00-00-000.log", "Other_2018-01-02_00-00-00-000.log",
      "Prog1.0.0.1-20180101-000000-1-1.dmp.log", "Prog_2019-01-05_00-00-00-000.log",  "Prog_2019-01-06_00-00-00-000.log",
      "Prog_2020-01-01_00-00-00-001.log",  "Prog_2020-01-01_00-00-00-001_x.log",
      "Prog_2020-01-02_00-00-00-000.log"};
  ASSERT_EQ(inB.size(), expectB.size() + 1) << ::testing::PrintToString(inB);
  // Prog3's file is live, though it has the smallest "Prog*" name.
  auto live = std::find_if(inB.begin(), inB.end(),
                           [](const std::string& n) { return n.rfind("Prog3_", 0) == 0; });
  ASSERT_NE(live, inB.end());
  inB.erase(live);
  EXPECT_EQ(inB, expectB);
  EXPECT_EQ(ReadFile(B + "/Prog_2020-01-01_00-00-00-001.log"), "there already");
  EXPECT_EQ(ReadFile(B + "/Prog_2020-01-01_00-00-00-001_x.log"), "clash");

  // The moves are logged in the new file.
  const std::string text = ReadFile(L + "/" + inL[1]);
  EXPECT_NE(text.find("[wlogI:44][`anonymous-namespace'::MoveLogFile]FILE:[Prog_2020-01-02_00-00-00-000.log],ret:[0],lasterror:[0]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[wlogI:44][`anonymous-namespace'::MoveLogFile]FILE:[Prog_2020-01-01_00-00-00-001.log],ret:[-1]"),
            std::string::npos);
}

TEST_F(LogInitTest, LogFolderThatIsAlsoTheBackupFolder) {
  const std::string L = dir_ / "logs";
  testutil::MakeDirs(L);
  for (int i = 1; i <= 4; ++i) WriteFile(L + "/Same_2020-01-0" + std::to_string(i) + "_00-00-00-000.log", "old");
  auto r = testutil::Run({probe_, "sdk", "0", L, "Same", "2", L, "info", "new"}, env_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto names = List(L);
  // Old files keep their names; the newest two closed ones and the live
  // current file remain.
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "Same_2020-01-03_00-00-00-000.log");
  EXPECT_EQ(names[1], "Same_2020-01-04_00-00-00-000.log");
  EXPECT_NE(ReadFile(L + "/" + names[2]).find("]new"), std::string::npos);
}

TEST_F(LogInitTest, SecondSetUpUnderATakenNameLogsToStandardErrorOnly) {
  testutil::Process first({probe_, "sdk", "0", dir_ / "b1", "Dup", "0", dir_ / "l1", "info", "x", "hold"}, env_);
  ASSERT_TRUE(first.WaitForOutput("holding"));
  auto env = env_;
  env.erase("GLOG_encrypt");
  testutil::WriteFile(dir_ / "l2-marker", "");
  auto r = testutil::Run({probe_, "sdk", "0", dir_ / "b2", "Dup", "3", dir_ / "l2", "info", "second", "print", "after"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("after"), std::string::npos);
  EXPECT_TRUE(List(dir_ / "l2").empty());
  // Scrambled, as every output of a message.
  EXPECT_NE(testutil::Unscramble(r.err).find("]second\n"), std::string::npos) << r.err;
  // The backup folder named by the parameter exists.
  EXPECT_TRUE(testutil::Exists(dir_ / "b2"));
}

TEST_F(LogInitTest, ModuleSetUpInsideAHostNeverEndsTheHost) {
  const std::string H = dir_ / "host", M = dir_ / "mod";
  auto r = testutil::Run({probe_, "init", "HostX", "dest", H + "/HostX", "info", "host-line",
                          // A module that sets up under the host's name: settings only.
                          "module", kModule, "sdk", "0", "-", "HostX", "5", M, "info", "same-name", ";",
                          // A module under its own name: its own files.
                          "module", kModule, "sdk", "0", dir_ / "mb", "Wire", "5", M, "info", "wire-line",
                          "sdkpath", ";",
                          "info", "host-again", "sdkpath"},
                         env_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("done"), std::string::npos);
  auto hostFiles = List(H);
  ASSERT_EQ(hostFiles.size(), 1u);
  const std::string h = ReadFile(H + "/" + hostFiles[0]);
  EXPECT_NE(h.find("]host-line"), std::string::npos);
  EXPECT_NE(h.find("]host-again"), std::string::npos);
  EXPECT_EQ(h.find("wire-line"), std::string::npos);
  EXPECT_EQ(h.find("same-name"), std::string::npos);
  EXPECT_NE(r.err.find("]same-name"), std::string::npos);
  auto modFiles = List(M);
  ASSERT_EQ(modFiles.size(), 1u);
  EXPECT_EQ(modFiles[0].rfind("Wire_", 0), 0u);
  const std::string m = ReadFile(M + "/" + modFiles[0]);
  EXPECT_NE(m.find("]wire-line"), std::string::npos);
  EXPECT_NE(m.find("FileDescription: probe module"), std::string::npos);
  // The module that holds the SDK code: the library in the library, the
  // program in the program.
  auto out = Lines(r.out);
  std::vector<std::string> sdk;
  for (const auto& l : out)
    if (l.rfind("SDK ", 0) == 0) sdk.push_back(l.substr(4));
  ASSERT_EQ(sdk.size(), 2u);
  char real[4096];
  ASSERT_NE(realpath(kModule.c_str(), real), nullptr);
  EXPECT_EQ(sdk[0], real);
  ASSERT_NE(realpath(probe_.c_str(), real), nullptr);
  EXPECT_EQ(sdk[1], real);
}

TEST_F(LogInitTest, LongPathsWork) {
  std::string deep = dir_.path();
  for (int i = 0; i < 12; ++i) deep += "/" + std::string(60, static_cast<char>('a' + i));
  auto r = testutil::Run({probe_, "sdk", "0", deep + "/backup", "Deep", "2", deep + "/logs", "info", "x"}, env_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(List(deep + "/logs").size(), 1u);
  EXPECT_TRUE(testutil::Exists(deep + "/backup"));
}

}  // namespace
