// Process helpers: start a program, run a shell line with or without its
// output and exit code, stop processes by id or executable name, and act as
// the console user.
//
// On Linux a program is started from an argument vector split from the
// command line; only the Exec* helpers run a shell line (/bin/sh -c), since
// running one is their job. Every child is reaped. Children inherit only
// descriptors 0-2. Kills reach only processes of this process's user.
// The console user is the user this process runs as.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

// Start-up information, field for field as the caller fills it. The
// standard handles are file descriptors (cast to HANDLE) and are used when
// dwFlags holds STARTF_USESTDHANDLES.
struct STARTUPINFOW {
  DWORD cb;
  wchar_t* lpReserved;
  wchar_t* lpDesktop;
  wchar_t* lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};
struct STARTUPINFOA {
  DWORD cb;
  char* lpReserved;
  char* lpDesktop;
  char* lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};
// hProcess is a pidfd of the new process (cast to HANDLE; the caller closes
// it with close()); hThread is always null.
struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
constexpr DWORD STARTF_USESHOWWINDOW = 0x1;
constexpr DWORD STARTF_USESTDHANDLES = 0x100;
constexpr DWORD STARTF_FORCEOFFFEEDBACK = 0x80;

namespace VELK {
namespace sSubSystem {

class ProcessHelper {
 public:
  // True when the process runs as the system account (root).
  static bool CheckRunInSystem();

  // Starts `application` (or, when null, the first word of `commandLine`)
  // with the arguments of `commandLine` split as a command line. Returns the
  // process id, 0 on failure; logs "createprocess:" either way.
  static DWORD CreateProcessW(const char* application, const char* commandLine,
                              DWORD showWindow, BOOL inheritHandles,
                              STARTUPINFOA* startupInfo, PROCESS_INFORMATION* processInfo,
                              const char* workingDir);
  static DWORD CreateProcessW(const wchar_t* application, wchar_t* commandLine,
                              DWORD showWindow, BOOL inheritHandles,
                              STARTUPINFOW* startupInfo, PROCESS_INFORMATION* processInfo,
                              const wchar_t* workingDir);

  // Runs `command` as a shell line in `workingDir` (empty: the current one).
  // With `output` it collects standard output and error until the command
  // closes them (bounded by ExecTimeoutMs); with `exitCode` it waits (within
  // the same bound) and stores the command's exit code, or STILL_ACTIVE (259)
  // when it still runs at the bound. Returns false when it cannot start.
  static bool _ExecInCmdWithResult(const std::wstring& command, std::wstring workingDir,
                                   std::string* output, int* exitCode, bool sameConsole);
  // Starts the shell line and returns without waiting.
  static bool ExecInDir(const std::wstring& command, std::wstring workingDir,
                        std::string* output);
  // Runs the shell line, waits for it (bounded) and returns its exit code;
  // -1 when it could not be started, 259 when it still runs at the bound.
  static int ExecInCmdAndWait(const std::wstring& command, std::wstring workingDir,
                              std::string* output);

  // Runs a program from an argument vector (no shell; argv[0] names it),
  // collects its standard output and error when `output` is given, and
  // returns its exit code as ExecInCmdAndWait does.
  static int ExecArgvAndWait(const std::vector<std::string>& argv, std::string* output);

  // Bound of the waits and reads above, in ms (default 60000).
  static void SetExecTimeoutMs(int ms);
  static int ExecTimeoutMs();

  // Kills one process of ours (SIGKILL). 0 when it cannot be reached.
  static BOOL KillProcess(DWORD processId);
  // Kills every process of ours with that executable name (case ignored,
  // ".exe" ignored). 1 after the walk, 0 when processes cannot be listed.
  static BOOL KillProcessByName(const char* exeName);

  // The process id of the first running process with that executable name,
  // 0 when none.
  static DWORD FindProcessId(const char* exeName);
  static DWORD FindProcessId(const wchar_t* exeName);

  // Acting as the console user: the console user is this process's own
  // user, so there is nothing to switch; both succeed.
  static BOOL SimulateCurUserLogin();
  static void RevertToSelf();
};

}  // namespace sSubSystem
}  // namespace VELK
