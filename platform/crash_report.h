// Crash reports written from a signal handler.
//
// Install() sets a handler (sigaction, on an alternate stack) for SIGSEGV,
// SIGILL, SIGFPE, SIGABRT, SIGBUS and, when asked, SIGTERM (unless SIGTERM is
// ignored when it is installed: it then stays ignored). On a signal it
// writes a text report -- "*** Aborted at ...", the signal and fault address,
// the process and thread, a backtrace and /proc/self/maps -- using only
// async-signal-safe calls, to
//   - a new file (mode 0600; not made when the name is taken or a link)
//     whose name is built from `file_template` at crash time, and/or
//   - the chunk writer (each chunk is one line of the report, without "\n").
// A thread runs the handler on its alternate stack, so that a stack overflow
// is reported too: Install gives the calling thread one, and every other
// thread that may overflow its stack calls EnsureAltStack when it starts. A
// shared library that installs a handler stays loaded for the life of the
// process. Then the previous handler of that signal runs (so several modules of one
// process each get their report), and finally the default action.
//
// file_template placeholders: %D date yyyyMMdd, %T time HHmmss, %P process
// id, %I thread id, %% a percent sign; local time.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>

namespace platform::crash {

// Called from the signal handler: must itself be async-signal-safe.
using ChunkWriter = void (*)(const char* data, size_t length, void* context);

// Steps of writing the report file, told to the file note (also from the
// signal handler, so it must be async-signal-safe too): before the file is
// created, after it was written and closed, or when it could not be created.
enum class FileStage { kCreating, kCreated, kFailed };
using FileNote = void (*)(FileStage stage, const char* path, void* context);

struct Options {
  std::string file_template;     // empty: no report file
  ChunkWriter writer = nullptr;  // optional
  void* writer_context = nullptr;
  FileNote file_note = nullptr;  // optional, with file_template
  void* file_note_context = nullptr;
  bool handle_sigterm = false;  // an ignored SIGTERM stays ignored
  // Reports of this template kept on disk: Install deletes the oldest ones
  // beyond keep_reports - 1, so that a crash loop leaves at most this many
  // (0: no limit).
  int keep_reports = 5;
};

// Adds one report target (up to 4 per module); the first call installs the
// handlers. Returns false when no slot is left.
bool Install(const Options& options);

// Gives the calling thread a mapped alternate signal stack of 64 KiB unless
// it has one of that size already (a sanitizer's, say); it is unmapped when
// the thread ends. Cheap to call again.
void EnsureAltStack();

// Deletes the oldest report files that `file_template` names (any date, time,
// process and thread) so that at most `keep` remain. Returns how many it
// deleted.
int PruneReports(const std::string& file_template, int keep);

// Removes every target of this module and puts the previous handlers back
// when they are still ours.
void Uninstall();

// Builds the report file name from a template the way the handler does, at
// the current time (for tests and for callers that print it).
std::string ExpandFileTemplate(const std::string& file_template);

// Local time from the offset taken at Install/RefreshTimeZone, without
// locks (usable in a signal handler).
struct LocalTime {
  int year, month, day, hour, minute, second;  // month 1-12
  long usec;
};
LocalTime LocalTimeNow();

// Writes all of `data` to `fd`, retrying after EINTR and partial writes;
// async-signal-safe. Returns 0 or the errno value of the failing write.
int WriteAll(int fd, const char* data, size_t length);

// Refreshes the local-time offset used by the handler (call after a time
// zone change; Install calls it).
void RefreshTimeZone();

// True when the earlier action of a signal is a function to call, for a
// handler that passes the signal on to it. SIG_DFL and SIG_IGN are
// dispositions whatever the flags: installed with SA_SIGINFO they are not
// functions either. Async-signal-safe.
bool CallsHandler(const struct sigaction& action);

}  // namespace platform::crash
