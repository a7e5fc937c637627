// Processes: start from an argument vector, wait with a bound, find by
// executable name, stop only our own user's processes.
//
// Every child started here is reaped by a process-wide reaper thread (its
// exit code is kept for WaitChild), so no child of ours lingers as a zombie.
// Children receive only descriptors 0, 1 and 2 (plus the redirections asked
// for); everything else is closed in the child whether or not it was opened
// close-on-exec.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

struct SpawnOptions {
  // The program to run; empty: argv[0]. Either names the program: a path, or a bare name looked up on PATH.
  // A trailing ".exe" is dropped when the name as given does not exist.
  std::string program;
  std::vector<std::string> argv;  // at least argv[0]
  std::string working_dir;   // empty: the caller's
  int stdin_fd = -1;         // -1: /dev/null
  int stdout_fd = -1;        // -1: inherited
  int stderr_fd = -1;        // -1: inherited
  bool new_process_group = false;  // the child leads a process group of its own
};

// Starts a process; returns its pid, or 0 with *error (an errno) set:
// ENOENT when there is no such program, EACCES when the file is there but
// cannot be executed.
pid_t SpawnProcess(const SpawnOptions& options, int* error = nullptr);

// The exit code of a child of ours: its exit status, or 128 + signal number
// when a signal ended it.
enum class ChildWait { kExited, kTimeout, kNotOurChild };
// Waits up to `timeout_ms` (-1: no limit, 0: just look) for a child started
// by SpawnProcess. kExited hands out the exit code once; after that (or for
// a child that was never ours) the answer is kNotOurChild.
ChildWait WaitChild(pid_t pid, int timeout_ms, int* exit_code);

// Ends a child started with new_process_group and whatever it started in
// its group: SIGTERM to the group, up to `grace_ms` for the child to end,
// then SIGKILL to what is left of the group. Returns the child's exit code
// (-1 when it could not be had). The group id stays reserved while any
// member lives, so the signals reach no stranger.
int StopProcessGroup(pid_t leader, int grace_ms);

// Windows command-line splitting: blanks separate arguments, double quotes
// group, backslashes escape quotes only before a quote.
std::vector<std::string> SplitCommandLine(std::string_view command_line);
// The program path SpawnProcess would run for argv[0] (empty when none).
std::string ResolveProgram(const std::string& name);

struct ProcessEntry {
  pid_t pid = 0;
  uid_t uid = 0;          // effective owner (owner of /proc/PID)
  std::string exe_name;   // basename of /proc/PID/exe, " (deleted)" removed
};
// Every live (not zombie) process whose executable can be read, by
// ascending pid. False when /proc cannot be read.
bool ListProcesses(std::vector<ProcessEntry>* out);
// The name rule: case-insensitive, a trailing ".exe" ignored on either side.
bool ProcessNameMatches(std::string_view exe_name, std::string_view wanted);
// The lowest pid of a live process with that executable name, 0 when none.
pid_t FindProcessByName(std::string_view name);
// The same among the processes of the effective user of this process only.
pid_t FindOwnProcessByName(std::string_view name);

// A pidfd: a reference to one process that cannot be fooled by pid reuse.
// -1 when the process does not exist. The descriptor is close-on-exec.
int OpenProcessFd(pid_t pid);
// Sends a signal (default SIGKILL) through a pidfd after checking that the
// process belongs to the effective user of this process. False otherwise.
bool KillOwnProcess(pid_t pid, int signal_number = 9);
bool KillOwnProcessFd(int pidfd, pid_t pid, int signal_number = 9);
// Kills every process of ours with that executable name (the name rule
// above). Returns the number of kills sent, -1 when /proc cannot be read.
int KillOwnProcessesByName(std::string_view name, int signal_number = 9);

}  // namespace velk::platform
