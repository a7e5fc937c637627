// Process helpers against real processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ROVAREV/src/subsystem/process/ProcessHandle.h"
#include "ROVAREV/src/subsystem/process/ProcessHelper.h"
#include "ROVAREV/src/subsystem/user/CurrentUser.h"
#include "platform/process.h"
#include "platform/tests/temp_dir.h"
#include "tests/support/gtest_support.h"

using VELK::sSubSystem::ProcessHandle;
using VELK::sSubSystem::ProcessHelper;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// Polls `done` every 20 ms for up to a minute (a bound for a hung test, not
// a speed expectation).
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

char ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t p = s.rfind(')');
  return p == std::string::npos || p + 2 >= s.size() ? 0 : s[p + 2];
}

class Process : public velk_test::TempDirTest {
 protected:
  // A copy of a system program under a name of our choice.
  std::string CopyProgram(const char* from, const std::string& name) {
    std::string to = dir_ + "/" + name;
    EXPECT_EQ(std::system(("cp '" + std::string(from) + "' '" + to + "'").c_str()), 0);
    chmod(to.c_str(), 0755);
    return to;
  }
  DWORD Start(const std::string& command_line) {
    return ProcessHelper::CreateProcessW(nullptr, command_line.c_str(), 0, FALSE, nullptr,
                                         nullptr, nullptr);
  }
  static int Reap(pid_t pid) {
    int code = -1;
    EXPECT_EQ(velk::platform::WaitChild(pid, 60000, &code), velk::platform::ChildWait::kExited);
    return code;
  }
};

TEST(ProcessName, MatchRule) {
  struct Case {
    const char* exe;
    const char* wanted;
    bool match;
  } cases[] = {
      {"Switchyard", "Switchyard.exe", true}, {"Switchyard", "SWITCHYARD.EXE", true},
      {"switchyard.exe", "Switchyard", true}, {"Switchyard", "switchyard", true},
      {"Switchyard", "Switch", false},        {"SwitchyardHelper", "Switchyard.exe", false},
      {"Switchyard", "Switchyard.ex", false}, {"Switchyard", "", false},
      {"Upkeeper", "Upkeeper.exe.exe", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(velk::platform::ProcessNameMatches(c.exe, c.wanted), c.match)
        << c.exe << " vs " << c.wanted;
  EXPECT_EQ(ProcessHelper::FindProcessId(static_cast<const char*>(nullptr)), 0u);
  EXPECT_EQ(ProcessHelper::FindProcessId(static_cast<const wchar_t*>(nullptr)), 0u);
}

TEST(CommandLine, SplitsByTheCommandLineRules) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* line;
    Args args;
  } cases[] = {
      {"", {}},
      {"  prog   a\tb ", {"prog", "a", "b"}},  // blanks and tabs separate
      {"\"C:\\Program Files\\x.exe\" \"two words\" z",
       {"C:\\Program Files\\x.exe", "two words", "z"}},
      {"a\\\\\"b c\" d", {"a\\b c", "d"}},  // 2n backslashes + quote: n, quote opens
      {"a\\\\\\\"b", {"a\\\"b"}},           // 2n+1: n and a literal quote
      {"a\\\\b", {"a\\\\b"}},                 // not before a quote: as written
      {"\"\" x", {"", "x"}},                        // an empty quoted argument
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},   // doubled quote inside quotes
      {"ab\"c d\"e f", {"abc de", "f"}},            // quotes inside an argument
  };
  for (const auto& c : cases) EXPECT_EQ(velk::platform::SplitCommandLine(c.line), c.args) << c.line;
}

TEST_F(Process, FindAndKillByNameIncludingReplacedBinary) {
  if (!velk_test::InOwnPidNamespace()) VELK_SKIP_OR_FAIL(velk_test::kNeedsOwnPidNamespace);
  std::string exe = CopyProgram("/bin/sleep", "Switchyard");
  CopyProgram("/bin/sleep", "SwitchyardHelper");
  DWORD first = Start("\"" + exe + "\" 600");
  DWORD helper = Start("\"" + dir_ + "/SwitchyardHelper\" 600");
  ASSERT_NE(first, 0u);
  ASSERT_NE(helper, 0u);
  ASSERT_TRUE(Eventually([&] { return ProcessHelper::FindProcessId("switchyard.EXE") == first; }));
  EXPECT_EQ(ProcessHelper::FindProcessId(L"SWITCHYARD"), first);
  EXPECT_EQ(ProcessHelper::FindProcessId("Switch"), 0u);

  // An update replaces the binary under the running process.
  ASSERT_EQ(unlink(exe.c_str()), 0);
  EXPECT_EQ(ProcessHelper::FindProcessId("Switchyard.exe"), first);

  ProcessHelper::KillProcessByName("SWITCHYARD.exe");  // 1 whatever it ended: its effect counts
  EXPECT_EQ(Reap(first), 128 + SIGKILL);
  EXPECT_EQ(ProcessHelper::FindProcessId("Switchyard.exe"), 0u);
  // The helper with the longer name was left alone.
  EXPECT_EQ(ProcessHelper::FindProcessId("SwitchyardHelper"), helper);
  EXPECT_EQ(ProcessHelper::KillProcessByName("Switchyard.exe"), 1);  // none left: still 1
  EXPECT_EQ(ProcessHelper::KillProcess(helper), 1);
  EXPECT_EQ(Reap(helper), 128 + SIGKILL);
}

TEST_F(Process, ZombiesAreNotRunningAndOurChildrenAreReaped) {
  // A child we do not reap ourselves stays a zombie: it must not count.
  std::string exe = CopyProgram("/bin/true", "ZombieProc");
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t zombie = 0;
  ASSERT_EQ(posix_spawn(&zombie, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(Eventually([&] { return ProcState(zombie) == 'Z'; }));
  EXPECT_EQ(ProcessHelper::FindProcessId("ZombieProc"), 0u);
  waitpid(zombie, nullptr, 0);

  // A child started through the helpers and never waited for is reaped.
  DWORD pid = Start("\"" + exe + "\"");
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(Eventually([&] { return !Exists("/proc/" + std::to_string(pid)); }))
      << "child " << pid << " left as state " << ProcState(pid);

  // A handle of a process that is gone holds nothing.
  ProcessHandle gone(pid, 1, FALSE);
  EXPECT_EQ(gone.handle(), nullptr);
  EXPECT_EQ(ProcessHelper::KillProcess(pid), 0);
  EXPECT_EQ(ProcessHelper::CreateProcessW(nullptr, (dir_ + "/no such program").c_str(), 0,
                                          FALSE, nullptr, nullptr, nullptr),
            0u);
}

// Why a start failed: a program that is missing, or one that is there but
// may not be run (a plain file of mode 0644, which root may not run either,
// or a folder), directly or found on PATH. An executable copy later on PATH
// is still found past a non-executable one.
TEST_F(Process, StartFailureTellsMissingFromNotExecutable) {
  const std::string plain = dir_ + "/plain";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/bin").c_str(), 0755), 0);
  CopyProgram("/bin/true", "bin/plain");
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  struct Case {
    std::string program;
    std::string path;  // PATH for the lookup of a bare name
    int error;         // 0: started
  } cases[] = {
      {dir_ + "/missing", saved, ENOENT},
      {plain, saved, EACCES},
      {plain + ".exe", saved, EACCES},  // the ".exe" dropped, as for any name
      {dir_ + "/folder", saved, EACCES},
      {"plain", dir_, EACCES},
      {"velk-no-such-program", dir_, ENOENT},
      {"plain", dir_ + ":" + dir_ + "/bin", 0},
  };
  for (const Case& c : cases) {
    setenv("PATH", c.path.c_str(), 1);
    velk::platform::SpawnOptions options;
    options.argv = {c.program};
    int error = -1;
    const pid_t pid = velk::platform::SpawnProcess(options, &error);
    EXPECT_EQ(error, c.error) << c.program << " on " << c.path;
    if (pid != 0) {
      EXPECT_EQ(Reap(pid), 0) << c.program;
    }
    EXPECT_EQ(pid != 0, c.error == 0) << c.program;
  }
  if (old_path)
    setenv("PATH", saved.c_str(), 1);
  else
    unsetenv("PATH");
}

TEST_F(Process, ChildrenGetOnlyStandardDescriptors) {
  int leaky = open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaky, 3);
  std::string out;
  EXPECT_EQ(ProcessHelper::ExecInCmdAndWait(L"ls /proc/$$/fd", L"", &out), 0);
  EXPECT_EQ(out, "0\n1\n2\n");
  close(leaky);
}

TEST_F(Process, ExitCodesAndOutput) {
  struct Case {
    const wchar_t* command;
    int code;
    const char* output;  // null: not compared
  } cases[] = {
      {L"exit 0", 0, ""},
      {L"exit 3", 3, ""},
      {L"echo out; echo err >&2; exit 5", 5, "out\nerr\n"},
      {L"kill -9 $$", 128 + SIGKILL, ""},
      {L"printf 'a\\000b'", 0, nullptr},
      {L"no_such_command_velk", 127, nullptr},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(ProcessHelper::ExecInCmdAndWait(c.command, L"", &out), c.code);
    if (c.output) {
      EXPECT_EQ(out, c.output);
    }
  }
  std::string out;
  ProcessHelper::ExecInCmdAndWait(L"printf 'a\\000b'", L"", &out);
  EXPECT_EQ(out, std::string("a\0b", 3));  // nothing after a zero byte is lost

  // More than a KiB of output arrives whole.
  EXPECT_EQ(ProcessHelper::ExecInCmdAndWait(L"head -c 70000 /dev/zero | tr '\\000' a", L"", &out),
            0);
  EXPECT_EQ(out, std::string(70000, 'a'));

  // Without an output string the real exit code still comes back.
  EXPECT_EQ(ProcessHelper::ExecInCmdAndWait(L"sleep 0.2; exit 4", L"", nullptr), 4);

  // The working folder is honoured.
  EXPECT_EQ(ProcessHelper::ExecInCmdAndWait(L"pwd", std::wstring(dir_.begin(), dir_.end()), &out),
            0);
  EXPECT_EQ(out, dir_ + "\n");

  int code = 0;
  EXPECT_TRUE(ProcessHelper::_ExecInCmdWithResult(L"exit 9", L"", nullptr, &code, true));
  EXPECT_EQ(code, 9);
}

TEST_F(Process, OutputReadIsBoundedWhenAGrandchildKeepsThePipe) {
  std::string sleeper = CopyProgram("/bin/sleep", "BoundSleeper");
  std::wstring wsleeper(sleeper.begin(), sleeper.end());
  // The command ends at once but leaves a process that holds its output.
  std::string out;
  EXPECT_EQ(ProcessHelper::ExecInCmdAndWait(L"'" + wsleeper + L"' 600 & echo $!", L"", &out), 0);
  pid_t left = std::atoi(out.c_str());
  ASSERT_GT(left, 0);
  EXPECT_TRUE(velk::platform::KillOwnProcess(left));

  // A command still running at the bound reports STILL_ACTIVE.
  ProcessHelper::SetExecTimeoutMs(300);
  EXPECT_EQ(ProcessHelper::ExecInCmdAndWait(L"exec '" + wsleeper + L"' 600", L"", &out), 259);
  ProcessHelper::SetExecTimeoutMs(60000);
  // Still running, as our child (its shell replaced itself with it).
  const pid_t bound = static_cast<pid_t>(ProcessHelper::FindProcessId("BoundSleeper"));
  ASSERT_GT(bound, 0);
  if (velk_test::InOwnPidNamespace())
    ProcessHelper::KillProcessByName("BoundSleeper");  // 1 whatever it ended: its effect counts
  else
    EXPECT_GE(velk_test::EndProcessesIn(dir_), 1);
  EXPECT_EQ(Reap(bound), 128 + SIGKILL);
  EXPECT_TRUE(Eventually([] { return ProcessHelper::FindProcessId("BoundSleeper") == 0; }));
}

TEST_F(Process, ExecInDirDoesNotWait) {
  std::wstring wdir(dir_.begin(), dir_.end());
  EXPECT_TRUE(ProcessHelper::ExecInDir(L"sleep 0.2; touch made", wdir, nullptr));
  EXPECT_TRUE(Eventually([&] { return Exists(dir_ + "/made"); }));
}

TEST_F(Process, QuotedPathsWithBlanks) {
  ASSERT_EQ(mkdir((dir_ + "/a b").c_str(), 0755), 0);
  std::string script = dir_ + "/a b/my prog";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > \"$(dirname \"$0\")/args\"\n";
  }
  chmod(script.c_str(), 0755);
  struct Case {
    std::string line;
    std::string expected;
  } cases[] = {
      {"\"" + script + "\" \"x y\" z", "[x y]\n[z]\n"},
      {"\"" + script + ".exe\" \"q\\\"t\" \"\" tail\\\\", "[q\"t]\n[]\n[tail\\\\]\n"},
  };
  for (const auto& c : cases) {
    unlink((dir_ + "/a b/args").c_str());
    DWORD pid = ProcessHelper::CreateProcessW(nullptr, c.line.c_str(), 0, FALSE, nullptr, nullptr,
                                              dir_.c_str());
    ASSERT_NE(pid, 0u) << c.line;
    EXPECT_EQ(Reap(pid), 0);
    std::ifstream in(dir_ + "/a b/args");
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), dir_ + "\n" + c.expected) << c.line;
  }
  // An application path with blanks and no command line.
  unlink((dir_ + "/a b/args").c_str());
  PROCESS_INFORMATION info{};
  DWORD pid = ProcessHelper::CreateProcessW(script.c_str(), nullptr, 5, FALSE, nullptr, &info,
                                            nullptr);
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(info.dwProcessId, pid);
  EXPECT_NE(info.hProcess, nullptr);
  close(static_cast<int>(reinterpret_cast<intptr_t>(info.hProcess)));
  EXPECT_EQ(Reap(pid), 0);
}

TEST_F(Process, KillsByNameSpareOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  if (!velk_test::InOwnPidNamespace()) VELK_SKIP_OR_FAIL(velk_test::kNeedsOwnPidNamespace);
  std::string exe = CopyProgram("/bin/sleep", "SharedName");
  DWORD mine = Start("\"" + exe + "\" 600");
  DWORD theirs =
      Start("setpriv --reuid=65534 --regid=65534 --clear-groups \"" + exe + "\" 600");
  ASSERT_NE(mine, 0u);
  ASSERT_NE(theirs, 0u);
  ASSERT_TRUE(Eventually([&] {
    std::vector<velk::platform::ProcessEntry> list;
    velk::platform::ListProcesses(&list);
    int seen = 0;
    for (auto& p : list)
      if (p.exe_name == "SharedName") ++seen;
    return seen == 2;
  }));
  ProcessHelper::KillProcessByName("sharedname.exe");  // 1 whatever it ended
  EXPECT_EQ(Reap(mine), 128 + SIGKILL);
  // The other user's copy is untouched: still alive (sleeping, or still
  // starting up on a busy machine), neither killed nor a zombie.
  const char state = ProcState(theirs);
  EXPECT_TRUE(state == 'S' || state == 'R' || state == 'D') << state;
  EXPECT_EQ(ProcessHelper::KillProcess(theirs), 0);
  EXPECT_EQ(::kill(static_cast<pid_t>(theirs), SIGKILL), 0);
  EXPECT_EQ(Reap(theirs), 128 + SIGKILL);
}

TEST(ConsoleUser, IsTheProcessOwnUser) {
  EXPECT_EQ(VELK::sSubSystem::CurrentUser::GetSid(), "S-1-22-1-" + std::to_string(geteuid()));
  EXPECT_EQ(ProcessHelper::CheckRunInSystem(), geteuid() == 0);
  EXPECT_EQ(ProcessHelper::SimulateCurUserLogin(), TRUE);
  ProcessHelper::RevertToSelf();
}

}  // namespace
