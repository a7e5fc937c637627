/*
 * Maps a Windows-style process API onto POSIX spawning. The narrow CreateProcessW converts its
 * text and start-up record, then forwards to the wide one, which builds SpawnOptions and spawns
 * without waiting. The Exec helpers go through RunCollected. RunCollected pipes standard output
 * and error into ReadOutput, then waits for the exit code; one deadline taken from g_execTimeoutMs
 * bounds both. Kill and find calls are passed to the platform layer.
 */
#include "ROVAREV/src/subsystem/process/ProcessHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "ROVAREV/src/subsystem/process/ProcessHandle.h"
#include "VELKLog/log.h"
#include "platform/process.h"
#include "platform/wide_text.h"

namespace VELK {
namespace sSubSystem {
namespace {

using velk::platform::Utf8ToWide;
using velk::platform::WideToUtf8;

// Atomic because any thread may set it; RunCollected reads it once per run.
std::atomic<int> g_execTimeoutMs{60000};

std::string OrNullptr(const wchar_t* text) { return text ? WideToUtf8(text) : "nullptr"; }

HANDLE FdHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
// A null HANDLE maps back to -1.
int HandleFd(HANDLE h) { return h ? static_cast<int>(reinterpret_cast<intptr_t>(h)) : -1; }

// Reads the command's output until every writer has closed the pipe. The
// read is bounded: it ends at `deadline`, and shortly after the command
// itself has ended even when a process it left behind still holds the pipe.
void ReadOutput(int fd, pid_t pid, std::chrono::steady_clock::time_point deadline,
                std::string* output, bool* exited, int* code) {
  using Clock = std::chrono::steady_clock;
  // Reading goes on this long after the child exits, to drain output still buffered in the pipe.
  // The cap stops a leftover process that still holds the write end from keeping the read open
  // until the deadline.
  constexpr auto kGraceAfterExit = std::chrono::milliseconds(500);
  Clock::time_point exited_at{};
  char buf[4096];
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) break;
    if (*exited && now - exited_at >= kGraceAfterExit) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, POLLIN, 0};
    // Polls for at most 100 ms, or less when the deadline is nearer (40 ms left gives 40), so the
    // exit check below runs about every 100 ms.
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    // EINTR falls through to the exit check; any other error ends the read.
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n == 0) break;  // every writer is gone
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      output->append(buf, static_cast<size_t>(n));
      continue;
    }
    // Reached on a poll time-out or EINTR. A child found exited is reaped, and its code is kept
    // for RunCollected.
    if (!*exited && velk::platform::WaitChild(pid, 0, code) == velk::platform::ChildWait::kExited) {
      *exited = true;
      exited_at = Clock::now();
    }
  }
}

}  // namespace

bool ProcessHelper::CheckRunInSystem() { return geteuid() == 0; }

// Zero or negative becomes 1 ms.
void ProcessHelper::SetExecTimeoutMs(int ms) { g_execTimeoutMs = ms > 0 ? ms : 1; }
int ProcessHelper::ExecTimeoutMs() { return g_execTimeoutMs; }

DWORD ProcessHelper::CreateProcessW(const wchar_t* application, wchar_t* commandLine,
                                    DWORD showWindow, BOOL inheritHandles,
                                    STARTUPINFOW* startupInfo,
                                    PROCESS_INFORMATION* processInfo, const wchar_t* workingDir) {
  (void)showWindow;  // no windows to show or hide here
  velk::platform::SpawnOptions options;
  if (commandLine) options.argv = velk::platform::SplitCommandLine(WideToUtf8(commandLine));
  // A non-empty application names the program and, when there is no command line, also becomes
  // argv[0].
  if (application && *application) {
    options.program = WideToUtf8(application);
    if (options.argv.empty()) options.argv.push_back(options.program);
  }
  if (workingDir && *workingDir) options.working_dir = WideToUtf8(workingDir);
  // Standard handles reach the child only when the caller hands them over.
  if (startupInfo && (startupInfo->dwFlags & STARTF_USESTDHANDLES) && inheritHandles) {
    // Descriptors pass to the child only when STARTF_USESTDHANDLES and inheritHandles are both
    // set.
    options.stdin_fd = HandleFd(startupInfo->hStdInput);
    options.stdout_fd = HandleFd(startupInfo->hStdOutput);
    options.stderr_fd = HandleFd(startupInfo->hStdError);
  }
  pid_t pid = 0;
  // With no argv nothing is spawned, and pid stays 0, the failure result.
  if (!options.argv.empty()) pid = velk::platform::SpawnProcess(options);
  if (processInfo) {
    // Zeroed first, so on failure hProcess is null and dwProcessId is 0.
    std::memset(processInfo, 0, sizeof *processInfo);
    if (pid > 0) {
      processInfo->hProcess = FdHandle(velk::platform::OpenProcessFd(pid));
      processInfo->dwProcessId = static_cast<DWORD>(pid);
    }
  }
  LOG(INFO) << "createprocess:" << OrNullptr(application) << " " << OrNullptr(commandLine)
            << " pid:" << pid;
  return static_cast<DWORD>(pid);
}

DWORD ProcessHelper::CreateProcessW(const char* application, const char* commandLine,
                                    DWORD showWindow, BOOL inheritHandles,
                                    STARTUPINFOA* startupInfo,
                                    PROCESS_INFORMATION* processInfo, const char* workingDir) {
  // Null and empty both become empty strings, and the forwarded call turns empty back into
  // nullptr.
  std::wstring app = application ? Utf8ToWide(application) : std::wstring();
  std::wstring cmd = commandLine ? Utf8ToWide(commandLine) : std::wstring();
  std::wstring dir = workingDir ? Utf8ToWide(workingDir) : std::wstring();
  STARTUPINFOW wide{};
  // These locals keep the converted desktop and title alive for the pointers stored in wide.
  std::wstring desktop, title;
  STARTUPINFOW* wideInfo = nullptr;
  if (startupInfo) {
    wide.cb = sizeof(STARTUPINFOW);
    if (startupInfo->lpDesktop && *startupInfo->lpDesktop) {
      desktop = Utf8ToWide(startupInfo->lpDesktop);
      wide.lpDesktop = desktop.data();
    }
    if (startupInfo->lpTitle && *startupInfo->lpTitle) {
      title = Utf8ToWide(startupInfo->lpTitle);
      wide.lpTitle = title.data();
    }
    wide.dwX = startupInfo->dwX;
    wide.dwY = startupInfo->dwY;
    wide.dwXSize = startupInfo->dwXSize;
    wide.dwYSize = startupInfo->dwYSize;
    wide.dwXCountChars = startupInfo->dwXCountChars;
    wide.dwYCountChars = startupInfo->dwYCountChars;
    wide.dwFillAttribute = startupInfo->dwFillAttribute;
    wide.dwFlags = startupInfo->dwFlags;
    wide.wShowWindow = startupInfo->wShowWindow;
    wide.cbReserved2 = startupInfo->cbReserved2;
    wide.lpReserved2 = startupInfo->lpReserved2;
    wide.hStdInput = startupInfo->hStdInput;
    wide.hStdOutput = startupInfo->hStdOutput;
    wide.hStdError = startupInfo->hStdError;
    wideInfo = &wide;
  }
  // cmd.data() gives the non-const buffer the wide overload takes.
  return CreateProcessW(app.empty() ? nullptr : app.c_str(), cmd.empty() ? nullptr : cmd.data(),
                        showWindow, inheritHandles, wideInfo, processInfo,
                        dir.empty() ? nullptr : dir.c_str());
}

namespace {

// Starts `options` and, as asked, collects its output and waits for its exit
// code, both within ExecTimeoutMs; logs the run under `line`.
bool RunCollected(velk::platform::SpawnOptions options, const std::string& line,
                  std::string* output, int* exitCode) {
  // Preset so that failure returns leave -1.
  if (exitCode) *exitCode = -1;
  int pipefd[2] = {-1, -1};
  if (output && pipe2(pipefd, O_CLOEXEC) != 0) {
    LOG(INFO) << "Error on CreatePipe, err=" << errno;
    return false;
  }
  // One deadline, fixed before the spawn, bounds the read and the wait together: with 60000 ms and
  // 45 s spent reading, the wait gets at most 15 s.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(ProcessHelper::ExecTimeoutMs());
  // Both streams share one write end, so output holds them interleaved.
  if (output) options.stdout_fd = options.stderr_fd = pipefd[1];
  int err = 0;
  pid_t pid = velk::platform::SpawnProcess(options, &err);
  // The parent's write end closes at once, or the reader would never see end of file.
  if (output) close(pipefd[1]);
  // A pid of 0 means the spawn failed.
  if (pid == 0) {
    if (output) close(pipefd[0]);
    LOG(INFO) << "Error on CreateProcess, err=" << err;
    return false;
  }
  bool exited = false;
  // Reported as 259 unless an exit is seen.
  int code = static_cast<int>(STILL_ACTIVE);
  if (output) {
    output->clear();
    ReadOutput(pipefd[0], pid, deadline, output, &exited, &code);
    close(pipefd[0]);
  }
  if (exitCode) {
    // Waits only if ReadOutput has not already reaped the child; past the deadline the wait is a
    // zero-time check.
    if (!exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()).count();
      if (velk::platform::WaitChild(pid, static_cast<int>(std::max<long long>(left, 0)), &code) !=
          velk::platform::ChildWait::kExited)
        code = static_cast<int>(STILL_ACTIVE);
    }
    *exitCode = code;
  }
  LOG(INFO) << line << " CONSOLE DATA:" << (output ? *output : std::string())
            << " exitcode:" << (exitCode ? *exitCode : -1);
  return true;
}

}  // namespace

bool ProcessHelper::_ExecInCmdWithResult(const std::wstring& command, std::wstring workingDir,
                                         std::string* output, int* exitCode, bool sameConsole) {
  (void)sameConsole;  // no consoles: the child shares this process's terminal
  const std::string line = WideToUtf8(command);
  velk::platform::SpawnOptions options;
  // Running a shell line is this helper's job.
  options.argv = {"/bin/sh", "-c", line};
  options.working_dir = WideToUtf8(workingDir);
  return RunCollected(std::move(options), line, output, exitCode);
}

int ProcessHelper::ExecArgvAndWait(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  std::string line;
  // Joined only as the log label; the arguments are not quoted.
  for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
  velk::platform::SpawnOptions options;
  options.argv = argv;
  int code = -1;
  // -1 when the program did not start; otherwise the exit code, which is 259 if the run hit the
  // deadline.
  if (!RunCollected(std::move(options), line, output, &code)) return -1;
  return code;
}

bool ProcessHelper::ExecInDir(const std::wstring& command, std::wstring workingDir,
                              std::string* output) {
  // No exit wait happens here, but when output is given it still reads until the pipe closes or
  // the deadline passes.
  return _ExecInCmdWithResult(command, std::move(workingDir), output, nullptr, false);
}

int ProcessHelper::ExecInCmdAndWait(const std::wstring& command, std::wstring workingDir,
                                    std::string* output) {
  int code = -1;
  if (!_ExecInCmdWithResult(command, std::move(workingDir), output, &code, true)) return -1;
  return code;
}

BOOL ProcessHelper::KillProcess(DWORD processId) {
  ProcessHandle process(processId, 1 /* PROCESS_TERMINATE */, FALSE);
  if (!process.handle()) return 0;
  return velk::platform::KillOwnProcessFd(process.fd(), static_cast<pid_t>(processId), SIGKILL)
             ? 1
             : 0;
}

BOOL ProcessHelper::KillProcessByName(const char* exeName) {
  if (!exeName) return 0;
  // Only a negative count means failure; finding no matches still gives 1.
  return velk::platform::KillOwnProcessesByName(exeName, SIGKILL) < 0 ? 0 : 1;
}

DWORD ProcessHelper::FindProcessId(const char* exeName) {
  if (!exeName) return 0;
  return static_cast<DWORD>(velk::platform::FindProcessByName(exeName));
}

DWORD ProcessHelper::FindProcessId(const wchar_t* exeName) {
  if (!exeName) return 0;
  return static_cast<DWORD>(velk::platform::FindProcessByName(WideToUtf8(exeName)));
}

// Both are no-ops, and login always reports success.
BOOL ProcessHelper::SimulateCurUserLogin() { return TRUE; }
void ProcessHelper::RevertToSelf() {}

}  // namespace sSubSystem
}  // namespace VELK
