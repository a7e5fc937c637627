// The one header every module includes to log: LOG(INFO) << ...
//
// Lines go through glog's LogMessage (streams, severities, LOG_IF, VLOG,
// LOG_EVERY_N, PLOG, ...), but each message is handed to a sink that belongs
// to the module the statement was compiled into. Every module (program or
// shared library) links its own hidden copy of this layer, so each one has
// its own flags, files and single-instance event even when several share one
// process. See VELKLog/README.md.
#pragma once

#include <glog/logging.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace VELK::sLog {

// Per-module settings. Start values come from the environment variables of
// the same names with "GLOG_" in front (GLOG_encrypt, GLOG_log_backup_dir,
// GLOG_max_log_size, ...), read once on first use.
struct LogFlags {
  int32_t logbufsecs = 30;            // lines are always written at once
  bool logtostderr = false;           // only to standard error, no file
  bool alsologtostderr = false;       // every line also to standard error
  int32_t stderrthreshold = 2;        // lines at or above go to stderr too
  bool colorlogtostderr = false;
  int32_t max_log_size = 1800;        // MB; the system sets 8
  bool stop_logging_if_full_disk = false;
  bool log_prefix = true;
  bool timestamp_in_logfile_name = true;
  bool encrypt = true;                // scramble the log text
  std::string log_backup_dir = " ";   // " " means: no backup folder
  // Files of this program kept in the backup folder when a full file is
  // moved there (the newest by name; 0 keeps all). The log set-ups set it
  // to the keep count they prune to at start.
  uint32_t backup_keep = 0;
};

// This module's flags. Change them during start-up, before worker threads
// log.
LogFlags& Flags();

// Starts this module's log files under the program name (glog's
// InitGoogleLogging, extended):
//  - unless the name is "VELK_DAEMON": when an event of that name exists
//    (another process, or another module of this process, started under it)
//    the process ends at once with exit code 0; otherwise the event is
//    created and held until the process ends;
//  - creates the backup folder (when log_backup_dir names one);
//  - turns scrambling off when <ProgramData>/VELKencrypt.ini says
//    [VELK] ENCRYPT=0;
//  - moves "*.log" files lying beside the executable into the backup folder.
// A second call in the same module is reported on standard error and
// ignored. Before this call (or without it) the module's lines go to
// standard error only.
void InitGoogleLogging(const char* program_name);
bool IsGoogleLoggingInitialized();
const std::string& ProgramName();

// Turns scrambling off when <ProgramData>/VELKencrypt.ini holds ENCRYPT=0 in
// section [VELK] (the file can only turn it off).
void ApplyEncryptSwitchFromFile();

// Base of the log file names ("<folder>/<program>"); the file name is
// completed with "_YYYY-MM-DD_hh-mm-ss-mmm" and the extension. Every severity
// goes into the one file of the INFO destination; other severities are
// accepted and ignored.
void SetLogDestination(google::LogSeverity severity, const std::string& base);
void SetLogFilenameExtension(const std::string& ext);
// Lines at or above this severity also go to standard error.
void SetStderrLogging(google::LogSeverity min_severity);

// Installs the crash report writer (SIGSEGV, SIGILL, SIGFPE, SIGABRT,
// SIGBUS, on an alternate stack; SIGTERM is a normal stop and left to the
// program): each chunk of the report is
// written into this module's current log file as one ERROR line with the
// given function and line, using only async-signal-safe calls.
void InstallFailureSignalHandler(const char* writer_function = "FailureWriter",
                                 int writer_line = 0);

// Writes one ERROR line with the given function and line number the way
// the crash report's lines are written: async-signal-safe, for use inside
// a signal handler (after InstallFailureSignalHandler).
void LogErrorFromSignalHandler(const char* function, int line, const char* text);

// Lines are written to their outputs at once (no buffering); this only
// exists so that exit paths can say what they mean.
inline void FlushLogFiles() {}

// Full path of the current log file ("" when none is open).
std::string CurrentLogFile();
// Closes the current file (the next line opens a new one).
void CloseLogFile();

// printf-style INFO line "[" tag "]" text, with "wlogI" as function and 44
// as line; the formatted text is cut at 1023 bytes.
void wlogI(const char* tag, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes one line with an explicit function name and line number.
void LogLine(google::LogSeverity severity, const char* function, int line,
             const char* text, size_t length);

namespace detail {

// Hands one finished message to this module's outputs. `function` is the
// compiler's pretty function string unless `function_is_plain`.
void Send(google::LogSeverity severity, const char* function,
          bool function_is_plain, int line,
          const google::LogMessageTime& time, const char* message,
          size_t length);

class Message : public google::LogMessage {
 public:
  Message(const char* file, int line, google::LogSeverity severity,
          const char* function, bool function_is_plain = false,
          bool append_errno = false, int64_t counter = 0)
      : google::LogMessage(file, line, severity, &sink_, false),
        sink_(function, function_is_plain),
        append_errno_(append_errno),
        fatal_(severity == google::GLOG_FATAL) {
    if (counter) static_cast<google::LogMessage::LogStream&>(stream()).set_ctr(counter);
  }
  ~Message();

 private:
  // glog calls the sink under its process-wide log lock: the sink only
  // takes note of the finished text (which stays in the message's own
  // buffer), and the destructor formats and writes it after glog let go of
  // the lock.
  struct Sink : google::LogSink {
    Sink(const char* f, bool plain) : function(f), plain(plain) {}
    void send(google::LogSeverity severity, const char* full_filename,
              const char* base_filename, int line,
              const google::LogMessageTime& time, const char* message,
              size_t message_len) override;
    const char* function;
    bool plain;
    bool sent = false;
    google::LogSeverity severity = google::GLOG_INFO;
    int line = 0;
    google::LogMessageTime time;
    const char* message = nullptr;
    size_t length = 0;
  };
  Sink sink_;
  bool append_errno_;
  bool fatal_;
};

}  // namespace detail
}  // namespace VELK::sLog

// Route glog's statements to this module's sink.
#define VELK_LOG_MESSAGE(severity, ...)                                       \
  ::VELK::sLog::detail::Message(__FILE__, __LINE__, google::GLOG_##severity, \
                                __PRETTY_FUNCTION__ __VA_OPT__(, ) __VA_ARGS__)

#undef COMPACT_GOOGLE_LOG_INFO
#undef COMPACT_GOOGLE_LOG_WARNING
#undef COMPACT_GOOGLE_LOG_ERROR
#undef COMPACT_GOOGLE_LOG_FATAL
#undef COMPACT_GOOGLE_LOG_DFATAL
#define COMPACT_GOOGLE_LOG_INFO VELK_LOG_MESSAGE(INFO)
#define COMPACT_GOOGLE_LOG_WARNING VELK_LOG_MESSAGE(WARNING)
#define COMPACT_GOOGLE_LOG_ERROR VELK_LOG_MESSAGE(ERROR)
#define COMPACT_GOOGLE_LOG_FATAL VELK_LOG_MESSAGE(FATAL)
#if DCHECK_IS_ON()
#define COMPACT_GOOGLE_LOG_DFATAL VELK_LOG_MESSAGE(FATAL)
#else
#define COMPACT_GOOGLE_LOG_DFATAL VELK_LOG_MESSAGE(ERROR)
#endif

#undef PLOG
#define PLOG(severity) VELK_LOG_MESSAGE(severity, false, true).stream()

#undef SOME_KIND_OF_LOG_EVERY_N
#define SOME_KIND_OF_LOG_EVERY_N(severity, n, what_to_do)                   \
  static std::atomic<int> LOG_OCCURRENCES(0), LOG_OCCURRENCES_MOD_N(0);     \
  ++LOG_OCCURRENCES;                                                        \
  if (++LOG_OCCURRENCES_MOD_N > n) LOG_OCCURRENCES_MOD_N -= n;              \
  if (LOG_OCCURRENCES_MOD_N == 1)                                           \
  VELK_LOG_MESSAGE(severity, false, false, LOG_OCCURRENCES).stream()

#undef SOME_KIND_OF_LOG_IF_EVERY_N
#define SOME_KIND_OF_LOG_IF_EVERY_N(severity, condition, n, what_to_do)     \
  static std::atomic<int> LOG_OCCURRENCES(0), LOG_OCCURRENCES_MOD_N(0);     \
  ++LOG_OCCURRENCES;                                                        \
  if ((condition) &&                                                        \
      ((LOG_OCCURRENCES_MOD_N = (LOG_OCCURRENCES_MOD_N + 1) % n) == (1 % n))) \
  VELK_LOG_MESSAGE(severity, false, false, LOG_OCCURRENCES).stream()

#undef SOME_KIND_OF_LOG_FIRST_N
#define SOME_KIND_OF_LOG_FIRST_N(severity, n, what_to_do)                   \
  static std::atomic<int> LOG_OCCURRENCES(0);                               \
  if (LOG_OCCURRENCES <= n) ++LOG_OCCURRENCES;                              \
  if (LOG_OCCURRENCES <= n)                                                 \
  VELK_LOG_MESSAGE(severity, false, false, LOG_OCCURRENCES).stream()

// A log statement with an explicit function name and line number:
//   VELK_LOG_AT(WARNING, "`anonymous-namespace'::LogVersion", 164) << ...;
#define VELK_LOG_AT(severity, function, line)                              \
  ::VELK::sLog::detail::Message(__FILE__, (line), google::GLOG_##severity, \
                                (function), true)                          \
      .stream()
