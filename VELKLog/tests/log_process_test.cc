// The log layer in real processes: files, lines, rotation, single instance,
// several modules in one process, full disk and crash reports.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <regex>

#include "VELKLog/tests/test_util.h"
#include "tests/support/gtest_support.h"

using testutil::Lines;
using testutil::List;
using testutil::ReadFile;
using testutil::TempDir;

namespace {

// Paths of the probe program and the probe module, fixed at build time through the PROBE_PATH and
// PROBE_MODULE_PATH macros.
const std::string kProbe = PROBE_PATH;
const std::string kModule = PROBE_MODULE_PATH;

// Each test gets a fresh temporary folder holding a state root passed as VELK_ROOT, a runtime
// folder passed as XDG_RUNTIME_DIR, and a private copy of the probe program, so that child
// processes see only this test's files.
class LogProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::MakeDirs(dir_ / "state");
    // Made 0700 so that the runtime folder itself admits only the user; a test below shows a
    // named-objects folder inside it that others may enter being refused.
    mkdir((dir_ / "run").c_str(), 0700);
    env_ = {{"VELK_ROOT", dir_ / "state"}, {"XDG_RUNTIME_DIR", dir_ / "run"}};
    // The program runs from its own folder, so that the logs it moves at
    // start-up from beside itself are only this test's.
    testutil::MakeDirs(dir_ / "prog");
    probe_ = dir_ / "prog/probe";
    // The copy runs through the shell with each path in single quotes.
    EXPECT_EQ(system(("cp '" + kProbe + "' '" + probe_ + "'").c_str()), 0);
  }
  // Returns the fixture's base environment with the extra entries laid over it, an extra entry
  // winning on a shared key; Env({{"GLOG_encrypt", "0"}}) gives VELK_ROOT, XDG_RUNTIME_DIR and
  // GLOG_encrypt.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    auto e = env_;
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // The probe copy's path becomes the first argument, so the commands follow it as the program's
  // arguments.
  std::vector<std::string> Args(std::vector<std::string> cmds) {
    cmds.insert(cmds.begin(), probe_);
    return cmds;
  }
  // The only file in `folder` (fails the test when there is not exactly one).
  std::string OnlyFile(const std::string& folder) {
    auto names = List(folder);
    EXPECT_EQ(names.size(), 1u) << folder;
    // With several files it still returns the first listed one, after the failed expectation has
    // been recorded.
    return names.empty() ? std::string() : folder + "/" + names[0];
  }
  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::string probe_;
};

// Puts a backslash before every regex metacharacter ($& in the replacement is the matched
// character), so literal text such as a host name or a padded thread id can be embedded in a
// pattern.
std::string Esc(const std::string& s) {
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Matches the prefix's "mm-dd hh:mm:ss.uuuuuu" field.
const char kTime[] = R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})";

TEST_F(LogProcess, LinesAndHeaderPlainAndScrambled) {
  // The plain run sets GLOG_encrypt to 0; the scrambled run leaves it unset, and the test expects
  // scrambled output by default.
  for (const bool scrambled : {false, true}) {
    SCOPED_TRACE(scrambled ? "scrambled" : "plain");
    const std::string logs = dir_ / (scrambled ? "s" : "p");
    auto r = testutil::Run(Args({"init", "T1", "dest", logs + "/T1", "tid", "info", "hello",
                                 "error", "err", "warning", "warn", "wlogI", "tag", "x=5",
                                 "zero"}),
                           Env(scrambled ? std::map<std::string, std::string>{}
                                         : std::map<std::string, std::string>{
                                               {"GLOG_encrypt", "0"}}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Takes the thread id printed by the probe after "TID " up to the first line feed; the length
    // find('\n') - 4 holds only when "TID " starts the output, e.g. "TID 4321\n" gives "4321".
    const std::string tid = r.out.substr(r.out.find("TID ") + 4, r.out.find('\n') - 4);
    char padded[32];
    // Right-aligns the id to width five as the line prefix does, so "4321" becomes " 4321".
    snprintf(padded, sizeof padded, "%5s", tid.c_str());

    // One file for every severity, named program_YYYY-MM-DD_hh-mm-ss-mmm.log.
    auto names = List(logs);
    // Info, error and warning lines all land in this single file.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(T1_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d-\d{3}\.log)")))
        << names[0];
    std::string raw = ReadFile(logs + "/" + names[0]);
    ASSERT_FALSE(raw.empty());
    ASSERT_EQ(raw.back(), '\n');
    std::string text = raw;
    if (scrambled) {
      // Header and lines are complemented byte by byte, line feeds stay.
      EXPECT_EQ(static_cast<unsigned char>(raw[0]), static_cast<unsigned char>(~'L'));
      text = testutil::Unscramble(raw);
      // Offset just past the third line feed, i.e. the start of the first message line after the
      // three header lines.
      const size_t first = raw.find('\n', raw.find('\n', raw.find('\n') + 1) + 1) + 1;
      EXPECT_EQ(raw.substr(first, 5), "\xA4\xB6\xA2\xDF\xA4");
    }
    auto lines = Lines(text);
    // Three header lines plus five message lines: hello, err, warn, the tagged line and the
    // zero-byte line.
    ASSERT_EQ(lines.size(), 8u) << text;
    time_t now = time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    // The bias is minus the UTC offset in minutes: at UTC+1, tm_gmtoff is 3600, giving -60.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(Log file created at: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d:Time Bias:)" +
                             std::to_string(-local.tm_gmtoff / 60))))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex("Running on machine: " + Esc(host) + R"( PID:\d+ UpTime:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )")))
        << lines[1];
    EXPECT_EQ(lines[2],
              "Log line format: [IWEF] [mm-dd hh:mm:ss.uuuuuu] [thread_id] [class::function] msg");
    const std::string t = std::string(R"(\] \[)") + kTime + R"(\] \[)" + Esc(padded) + R"(\] \[)";
    const std::string expect[] = {
        R"(\[I)" + t + R"(probe::Emit:\d+\]hello)",
        R"(\[E)" + t + R"(probe::Emit:\d+\]err)",
        R"(\[W)" + t + R"(probe::Emit:\d+\]warn)",
        R"(\[I)" + t + R"(wlogI:44\]\[tag\]x=5)",
    };
    for (int k = 0; k < 4; ++k)
      EXPECT_TRUE(std::regex_match(lines[3 + k], std::regex(expect[k]))) << lines[3 + k];
    // The header's date is the first line's date.
    EXPECT_EQ(lines[0].substr(26, 5), lines[3].substr(5, 5).replace(2, 1, "/"));
    // A message with a zero byte: scrambling stops there, the line still ends.
    const std::string last = lines[7];
    // Scrambled, the line ends right after "ab" because text past the zero byte is dropped; plain,
    // the zero byte and "cd" are written as they are.
    if (scrambled) {
      EXPECT_TRUE(std::regex_match(last, std::regex(R"(\[I)" + t + R"(probe::Run:\d+\]ab)"))) << last;
    } else {
      EXPECT_EQ(last.substr(last.size() - 5), std::string("ab\0cd", 5));
    }
  }
}

// The cases show that logs are plain when either GLOG_encrypt or an ENCRYPT key in the VELK
// section of VELKencrypt.ini says 0, with section and key matched in any case, spaces around "="
// and CRLF endings accepted; another key or section leaves the default, scrambled.
TEST_F(LogProcess, EncryptSwitchFromEnvironmentAndFile) {
  const char* kUnset = nullptr;
  const struct {
    const char* env;
    const char* ini;
    bool scrambled;
  } cases[] = {
      {kUnset, nullptr, true},
      {"0", nullptr, false},
      {"yes", nullptr, true},
      {"", nullptr, true},
      {kUnset, "[VELK]\nENCRYPT=0\n", false},
      {"1", "[velk]\r\nencrypt = 0\r\n", false},
      {"0", "[VELK]\nENCRYPT=1\n", false},
      {kUnset, "[VELK]\nOTHER=0\n", true},
      {kUnset, "[OTHER]\nENCRYPT=0\n", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("env=") + (c.env ? c.env : "unset") + " ini=" + (c.ini ? c.ini : "none"));
    const std::string pd = dir_ / "state/ProgramData";
    testutil::MakeDirs(pd);
    // Removes the previous case's ini file, so each case sees only its own.
    unlink((pd + "/VELKencrypt.ini").c_str());
    if (c.ini) testutil::WriteFile(pd + "/VELKencrypt.ini", c.ini);
    std::map<std::string, std::string> extra;
    if (c.env) extra["GLOG_encrypt"] = c.env;
    // A separate log folder per case, numbered by the counter.
    const std::string logs = dir_ / ("e" + std::to_string(n++));
    auto r = testutil::Run(Args({"init", "E", "dest", logs + "/E", "info", "x"}), Env(extra));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string raw = ReadFile(OnlyFile(logs));
    ASSERT_FALSE(raw.empty());
    // A plain file starts with the header's 'L', so any other first byte means the file is
    // scrambled.
    EXPECT_EQ(raw[0] != 'L', c.scrambled);
  }
}

TEST_F(LogProcess, RotatesAtEightMegabytesIntoBackupFolder) {
  const std::string logs = dir_ / "logs", backup = dir_ / "backup";
  // 9 << 20 is 9437184 bytes, one megabyte more than the 8 MB limit set below, so exactly one
  // rotation is expected.
  const long kBytes = 9L << 20;
  auto r = testutil::Run(Args({"init", "R", "dest", logs + "/R", "flag", "max_log_size=8", "flag",
                               "log_backup_dir=" + backup, "bytes", std::to_string(kBytes)}),
                         Env({{"GLOG_encrypt", "0"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string full = OnlyFile(backup), current = OnlyFile(logs);
  struct stat st;
  ASSERT_EQ(stat(full.c_str(), &st), 0);
  // Closed at the first line after 8 MB.
  EXPECT_GE(st.st_size, 8L << 20);
  // The full file is closed at the first line past 8 MB, so it may overshoot the limit only by
  // that line.
  EXPECT_LT(st.st_size, (8L << 20) + 300);
  // Compares names from the last slash on; the timestamped names sort by time, so the current
  // file's name must sort after the full one's.
  EXPECT_GT(current.substr(current.rfind('/')), full.substr(full.rfind('/')));
  // Every line arrived exactly once, each file starts with its header.
  size_t lines = 0;
  for (const std::string& f : {full, current}) {
    auto ls = Lines(ReadFile(f));
    ASSERT_GT(ls.size(), 3u);
    EXPECT_EQ(ls[0].rfind("Log file created at: ", 0), 0u);
    // Each file's three header lines are not counted.
    lines += ls.size() - 3;
  }
  // One line is expected for every 100 bytes started: (9437184 + 99) / 100 = 94372.
  EXPECT_EQ(lines, static_cast<size_t>((kBytes + 99) / 100));
}

// The probe writes a first line and holds, the test plants a file under the name the full file
// would take in the backup folder, and closing the probe's input lets it write enough to rotate.
TEST_F(LogProcess, RotationNeverReplacesAFileInTheBackupFolder) {
  const std::string logs = dir_ / "logs", backup = dir_ / "backup";
  testutil::MakeDirs(backup);
  testutil::Process p(Args({"init", "RC", "dest", logs + "/RC", "flag", "max_log_size=1", "flag",
                            "log_backup_dir=" + backup, "info", "first", "file", "hold", "bytes",
                            "1100000"}),
                      Env({{"GLOG_encrypt", "0"}}));
  ASSERT_TRUE(p.WaitForOutput("holding"));
  // Someone else's file already bears the name the full file will move to.
  const std::string name = OnlyFile(logs).substr(logs.size() + 1);
  testutil::WriteFile(backup + "/" + name, "occupied");
  p.CloseIn();
  auto r = p.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(backup + "/" + name), "occupied");
  const std::string stem = name.substr(0, name.rfind('.'));
  // The stem gets "1" appended, e.g. RC_..._17-04-09-123.log moves to RC_..._17-04-09-1231.log
  // while the planted file stays.
  const std::string moved = ReadFile(backup + "/" + stem + "1.log");
  EXPECT_NE(moved.find("]first\n"), std::string::npos);
  EXPECT_EQ(List(logs).size(), 1u);
}

// Without a backup folder, the rotated file stays beside the new one and nothing is written in the
// working directory, which the probe's "cwd" command prints.
TEST_F(LogProcess, NoBackupFolderMeansFilesStayAndNothingLandsInWorkingDirectory) {
  const std::string logs = dir_ / "logs", work = dir_ / "work";
  testutil::MakeDirs(work);
  auto r = testutil::Run(
      Args({"init", "N", "dest", logs + "/N", "flag", "max_log_size=1", "bytes", "1000000", "cwd"}),
      Env({{"GLOG_encrypt", "0"}}), work);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(List(logs).size(), 2u);
  EXPECT_TRUE(List(work).empty());
  EXPECT_NE(r.out.find("CWD " + work), std::string::npos);
}

// Forty files opened in quick succession may share a millisecond timestamp; every one must keep
// its own name, header and single "rapid" line.
TEST_F(LogProcess, FilesOpenedInTheSameMillisecondAreAllKept) {
  const std::string logs = dir_ / "logs";
  auto r = testutil::Run(Args({"init", "M", "dest", logs + "/M", "rapid", "40"}),
                         Env({{"GLOG_encrypt", "0"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto names = List(logs);
  ASSERT_EQ(names.size(), 40u);
  std::set<std::string> seen;
  for (const auto& n : names) {
    auto ls = Lines(ReadFile(logs + "/" + n));
    ASSERT_EQ(ls.size(), 4u) << n;
    seen.insert(ls[3].substr(ls[3].find("rapid ")));
  }
  EXPECT_EQ(seen.size(), 40u);
}

// A second start under a held name exits 0 without running its later commands or making its log
// folder.
TEST_F(LogProcess, SecondInstanceUnderTheSameNameEndsWithZero) {
  testutil::Process holder(Args({"init", "SI", "dest", dir_ / "a/SI", "hold"}), Env());
  ASSERT_TRUE(holder.WaitForOutput("holding"));
  auto second = testutil::Run(Args({"init", "SI", "dest", dir_ / "b/SI", "print", "after"}), Env());
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out.find("after"), std::string::npos);
  EXPECT_TRUE(List(dir_ / "b").empty());

  // A holder killed with -9 frees the name.
  kill(holder.pid(), SIGKILL);
  // A process killed with SIGKILL runs no clean-up, so the next start shows the name is freed
  // without it.
  EXPECT_EQ(holder.Wait().signal, SIGKILL);
  auto third = testutil::Run(Args({"init", "SI", "dest", dir_ / "c/SI", "print", "after"}), Env());
  EXPECT_EQ(third.exit_code, 0);
  EXPECT_NE(third.out.find("after"), std::string::npos);

  // Any number of daemons start.
  testutil::Process d1(Args({"init", "VELK_DAEMON", "dest", dir_ / "d/D", "hold"}), Env());
  ASSERT_TRUE(d1.WaitForOutput("holding"));
  auto d2 = testutil::Run(Args({"init", "VELK_DAEMON", "dest", dir_ / "e/D", "print", "after"}), Env());
  EXPECT_NE(d2.out.find("after"), std::string::npos);
}

// A folder of named objects that others may enter is not used: the log
// starts without its single-instance object, and one line on standard error
// says which folder and why.
TEST_F(LogProcess, RefusedObjectsFolderIsReportedAndLoggingGoesOn) {
  const std::string objects = dir_ / "run/velk-objects";
  // chmod sets exactly 0755, since mkdir's mode is narrowed by the umask.
  ASSERT_EQ(mkdir(objects.c_str(), 0755), 0);
  ASSERT_EQ(chmod(objects.c_str(), 0755), 0);
  auto r = testutil::Run(Args({"init", "SI", "dest", dir_ / "r/SI", "print", "after"}), Env());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("after"), std::string::npos);
  const std::string line = "log single-instance object SI not available: named objects folder " + objects +
                           " refused: mode 0755 lets group or others in\n";
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  // The first and last match coincide only when the line appears exactly once.
  EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << "one line";
  EXPECT_TRUE(List(objects).empty());
}

// The probe hands the module the commands up to ";", so "flag encrypt=0" applies to the module's
// own flags alone; the final "init HOST" repeats the host's start to show it is reported, not
// fatal.
TEST_F(LogProcess, TwoModulesOfOneProcessWriteTheirOwnFiles) {
  const std::string host = dir_ / "host", mod = dir_ / "mod";
  auto r = testutil::Run(Args({"init", "HOST", "dest", host + "/HOST", "info", "host-line",
                               "module", kModule, "flag", "encrypt=0", "init", "MOD", "dest",
                               mod + "/MOD", "info", "module-line", ";", "info", "host-again",
                               "init", "HOST"}),
                         Env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The host's flags (scrambled) and the module's (plain) are separate too.
  const std::string h = testutil::Unscramble(ReadFile(OnlyFile(host)));
  const std::string m = ReadFile(OnlyFile(mod));
  EXPECT_NE(h.find("]host-line\n"), std::string::npos);
  EXPECT_NE(h.find("]host-again\n"), std::string::npos);
  EXPECT_EQ(h.find("module-line"), std::string::npos);
  EXPECT_NE(m.find("]module-line\n"), std::string::npos);
  EXPECT_EQ(m.find("host-"), std::string::npos);
  // A repeated start in one module is reported, not fatal.
  EXPECT_NE(r.err.find("called twice"), std::string::npos);
  EXPECT_NE(r.out.find("done"), std::string::npos);
}

TEST_F(LogProcess, BeforeStartLinesGoToStandardErrorOnly) {
  auto r = testutil::Run(Args({"info", "early"}), Env(), dir_.path());
  ASSERT_EQ(r.exit_code, 0);
  // Standard error is passed through Unscramble before its line is matched.
  const std::string err = testutil::Unscramble(r.err);
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[I\] \[)" + std::string(kTime) + R"(\] \[ *\d+\] \[probe::Emit:\d+\]early\n)")))
      << err;
  // Only the fixture's own entries exist, so no log file or folder was made before start.
  EXPECT_EQ(List(dir_.path()), (std::vector<std::string>{"prog", "run", "state"}));
  EXPECT_EQ(List(dir_ / "prog"), std::vector<std::string>{"probe"});
}

// At start the program moves closed ".log" files from beside itself into the backup folder, leaves
// a file another process still writes and other files, and on a name clash adds "_x" to the stem:
// Taken.log becomes Taken_x.log.
TEST_F(LogProcess, StartupMovesClosedLogsBesideTheProgramButNotLiveOnes) {
  // A copy of the program in its own folder, with logs of earlier runs.
  const std::string bin = dir_ / "bin", backup = dir_ / "backup";
  testutil::MakeDirs(bin);
  testutil::MakeDirs(backup);
  ASSERT_EQ(system(("cp '" + kProbe + "' '" + bin + "/probe'").c_str()), 0);
  testutil::WriteFile(bin + "/Old_2020.log", "old");
  testutil::WriteFile(bin + "/Taken.log", "mine");
  testutil::WriteFile(backup + "/Taken.log", "theirs");
  testutil::WriteFile(bin + "/notes.txt", "keep");
  testutil::Process live({bin + "/probe", "init", "LIVE", "dest", bin + "/LIVE", "info", "x", "hold"}, Env());
  ASSERT_TRUE(live.WaitForOutput("holding"));
  auto r = testutil::Run({bin + "/probe", "flag", "log_backup_dir=" + backup, "init", "P", "dest",
                          dir_ / "logs/P", "info", "y"},
                         Env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto left = List(bin);
  // The live file's name sorts first because upper-case letters come before lower-case ones in
  // byte order.
  ASSERT_EQ(left.size(), 3u);  // probe, notes.txt and the live file
  EXPECT_EQ(left[0].rfind("LIVE_", 0), 0u);
  EXPECT_EQ(ReadFile(backup + "/Old_2020.log"), "old");
  EXPECT_EQ(ReadFile(backup + "/Taken.log"), "theirs");
  EXPECT_EQ(ReadFile(backup + "/Taken_x.log"), "mine");
}

// The permission bits of a path (not following a link).
mode_t ModeOf(const std::string& path) {
  struct stat st;
  // A path that cannot be read reports mode 0.
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs with the most permissive umask, so that only the log layer's own
// modes count.
class PermissiveUmask {
 public:
  // umask returns the previous mask, which the destructor restores when the scope ends.
  PermissiveUmask() : old_(umask(0)) {}
  ~PermissiveUmask() { umask(old_); }

 private:
  mode_t old_;
};

// New log files and their folders are the user's alone: the folder the
// layer makes (0700, its missing parents 0755), the file (0600), the backup
// folder made at start and the file rotated into it.
TEST_F(LogProcess, NewLogFilesAndFoldersAreTheUsersAlone) {
  // With the umask at zero, any narrowing seen below comes from the log layer's own modes.
  PermissiveUmask all;
  const std::string logs = dir_ / "new/logs", backup = dir_ / "new/velk_temp/log";
  auto r = testutil::Run(Args({"flag", "log_backup_dir=" + backup, "init", "NM", "dest", logs + "/NM",
                               "flag", "max_log_size=1", "bytes", "1100000"}),
                         Env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ModeOf(dir_ / "new"), 0755u);
  EXPECT_EQ(ModeOf(logs), 0700u);
  EXPECT_EQ(ModeOf(dir_ / "new/velk_temp"), 0755u);
  EXPECT_EQ(ModeOf(backup), 0700u);
  EXPECT_EQ(ModeOf(OnlyFile(logs)), 0600u);
  EXPECT_EQ(ModeOf(OnlyFile(backup)), 0600u);
}

// Folders that exist already: a log folder of ours that others may enter
// is narrowed when a file is opened in it, and so is a backup folder and a
// file moved there at start; a link, another user's folder and the
// program's own folder keep their modes.
TEST_F(LogProcess, ExistingLogFoldersOfOursAreNarrowedOthersLeftAlone) {
  PermissiveUmask all;
  struct Case {
    const char* name;
    // Makes the case's folder from the base path and returns the folder whose mode is checked
    // afterwards.
    std::function<std::string(const std::string& base)> folder;  // made by the case
    mode_t after;
    bool as_root = false;
  };
  const std::string prog = dir_ / "prog";
  const std::vector<Case> cases = {
      {"a folder of ours open to all", [](const std::string& b) {
         mkdir(b.c_str(), 0777);
         return b;
       }, 0700},
      {"a folder of ours open to the group", [](const std::string& b) {
         mkdir(b.c_str(), 0770);
         return b;
       }, 0700},
      {"a link to a folder of ours", [](const std::string& b) {
         mkdir((b + ".target").c_str(), 0755);
         symlink((b + ".target").c_str(), b.c_str());
         return b + ".target";
       }, 0755},
      {"another user's folder", [](const std::string& b) {
         mkdir(b.c_str(), 0777);
         if (chown(b.c_str(), 65534, 65534) != 0) ADD_FAILURE() << strerror(errno);
         return b;
       }, 0777, true},
      {"the program's own folder", [prog](const std::string&) {
         chmod(prog.c_str(), 0775);
         return prog;
       }, 0775},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Cases that need root are skipped for other users; the skip is reported at the end, after
    // every other check has run.
    if (c.as_root && geteuid() != 0) continue;
    const std::string base = dir_ / ("case" + std::to_string(i));
    const std::string looked_at = c.folder(base);
    // For the program's own folder the log goes into that folder itself; otherwise it goes under
    // base, which for the link case is the link.
    const std::string dest = (looked_at == prog ? prog : base) + "/E";
    auto r = testutil::Run(Args({"init", "E" + std::to_string(i), "dest", dest, "info", "x"}), Env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ModeOf(looked_at), c.after);
    bool logged = false;
    for (const std::string& name : List(looked_at))
      if (name.rfind("E_", 0) == 0) logged = ModeOf(looked_at + "/" + name) == 0600u;
    EXPECT_TRUE(logged) << ::testing::PrintToString(List(looked_at));
  }
  // The backup folder at start, with a log of an earlier run moved into it.
  const std::string backup = dir_ / "old/velk_temp/log";
  testutil::MakeDirs(backup);
  // Opened to the group beforehand, as is the old log below, so the checks show both narrowed to
  // the user's alone after the start-up move.
  chmod(backup.c_str(), 0775);
  testutil::WriteFile(prog + "/Old_2020.log", "old");
  chmod((prog + "/Old_2020.log").c_str(), 0664);
  auto r = testutil::Run(Args({"flag", "log_backup_dir=" + backup, "init", "OB", "dest", dir_ / "old/OB", "info", "y"}),
                         Env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ModeOf(backup), 0700u);
  EXPECT_EQ(ModeOf(backup + "/Old_2020.log"), 0600u);
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to make a folder of another user (nobody)");
}

TEST_F(LogProcess, FullDiskStopsLoggingWithoutCrash) {
  const std::string mnt = dir_ / "small";
  testutil::MakeDirs(mnt);
  const std::vector<std::string> cmds = {"init", "F", "dest", mnt + "/F", "flag",
                                         "stop_logging_if_full_disk=1", "bytes", "3000000",
                                         "print", "after"};
  testutil::Result r;
  // Mounting directly needs the right to mount; MNT_DETACH unmounts lazily, even while files are
  // still open.
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") == 0) {
    r = testutil::Run(Args(cmds), Env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    struct stat st;
    auto names = List(mnt);
    ASSERT_EQ(names.size(), 1u);
    ASSERT_EQ(stat((mnt + "/" + names[0]).c_str(), &st), 0);
    EXPECT_LE(st.st_size, 256 * 1024);
    umount2(mnt.c_str(), MNT_DETACH);
  } else {
    // No right to mount here: try a private mount namespace, as root or as
    // root of a new user namespace.
    std::string line = "mount -t tmpfs -o size=256k tmpfs '" + mnt + "' && exec '" + probe_ + "'";
    for (const auto& c : cmds) line += " '" + c + "'";
    std::vector<std::string> unshare;
    // Tries a mount namespace alone, which needs root, then a new user namespace with root mapped,
    // checking each by running "true".
    for (const char* flags : {"-m", "-r -m"}) {
      if (system(("unshare " + std::string(flags) + " true >/dev/null 2>&1").c_str()) == 0) {
        unshare = {"/usr/bin/unshare"};
        for (const char* f : {"-r", "-m"})
          if (strstr(flags, f)) unshare.push_back(f);
        break;
      }
    }
    if (unshare.empty()) VELK_SKIP_OR_FAIL("cannot mount a small tmpfs (no mount right, no unshare -m)");
    unshare.insert(unshare.end(), {"/bin/sh", "-c", line});
    r = testutil::Run(unshare, Env());
    // A failing run with no standard output is taken as a failed mount rather than a test failure.
    if (r.exit_code != 0 && r.out.empty()) VELK_SKIP_OR_FAIL("cannot mount a small tmpfs: " + r.err);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  // "after" is printed only if the process went on running once the disk was full.
  EXPECT_NE(r.out.find("after"), std::string::npos);
}

TEST_F(LogProcess, CrashReportLandsInTheLogFile) {
  const std::string logs = dir_ / "logs";
  auto r = testutil::Run(Args({"init", "C", "dest", logs + "/C", "handler", "info", "before", "segv"}),
                         Env());
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's own handler runs after ours and ends the process.
  EXPECT_NE(r.exit_code, 0) << r.err;
#else
  EXPECT_EQ(r.signal, SIGSEGV) << r.err;
#endif
  const std::string text = testutil::Unscramble(ReadFile(OnlyFile(logs)));
  EXPECT_NE(text.find("]before\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[E\] \[)" + std::string(kTime) + R"(\] \[ *\d+\] \[probe::Writer:7\]\*\*\* Aborted at \d+ \(unix time\))")))
      << text.substr(0, 2000);
  EXPECT_NE(text.find("[probe::Writer:7]*** SIGSEGV (@0x"), std::string::npos);
  EXPECT_NE(text.find("[probe::Writer:7]*** /proc/self/maps ***"), std::string::npos);
}

TEST_F(LogProcess, FatalLineIsWrittenThenTheProcessAborts) {
  const std::string logs = dir_ / "logs";
  auto r = testutil::Run(Args({"init", "FA", "dest", logs + "/FA", "handler", "fatal", "boom", "print", "after"}),
                         Env({{"GLOG_encrypt", "0"}}));
#ifndef __SANITIZE_ADDRESS__
  // Under the address sanitizer the ending signal is not checked.
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
#endif
  // The command after the fatal line never runs.
  EXPECT_EQ(r.out.find("after"), std::string::npos);
  const std::string text = ReadFile(OnlyFile(logs));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\[F\] \[)" + std::string(kTime) + R"(\] \[ *\d+\] \[probe::Run:\d+\]boom\n)")))
      << text.substr(0, 1000);
  EXPECT_NE(text.find("[probe::Writer:7]*** SIGABRT"), std::string::npos);
  // The fatal message goes to standard error as well (at or above the
  // standard-error threshold).
  EXPECT_NE(r.err.find("]boom"), std::string::npos);
}

}  // namespace
