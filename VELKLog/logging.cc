// This module's log outputs: the current log file, standard error, the
// single-instance event and the crash-report lines.
#include <fcntl.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>

#include "VELKLog/log.h"
#include "VELKLog/log_files.h"
#include "VELKLog/log_format.h"
#include "platform/crash_report.h"
#include "platform/named_event.h"
#include "platform/paths.h"

namespace VELK::sLog {
namespace {

constexpr char kDefaultBackupDir[] = "C:\\ProgramData\\velk_temp\\log\\";
constexpr int kRetryEvery = 32;  // messages between attempts to create a file
// After a full disk, writing is tried again at most this often.
constexpr std::chrono::seconds kFullDiskRetry{1};

// Unset, empty, or text that does not begin with a number gives the fallback. Text after the
// digits is ignored, so "10MB" reads as 10.
int32_t EnvInt(const char* name, int32_t fallback) {
  const char* v = getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  return end == v ? fallback : static_cast<int32_t>(n);
}

// Each flag keeps its LogFlags default unless its GLOG_ variable is set. The backup folder is
// taken verbatim, even when empty.
LogFlags FlagsFromEnvironment() {
  LogFlags f;
  f.logbufsecs = EnvInt("GLOG_logbufsecs", f.logbufsecs);
  f.logtostderr = format::EnvBool("GLOG_logtostderr", f.logtostderr);
  f.alsologtostderr = format::EnvBool("GLOG_alsologtostderr", f.alsologtostderr);
  f.stderrthreshold = EnvInt("GLOG_stderrthreshold", f.stderrthreshold);
  f.colorlogtostderr = format::EnvBool("GLOG_colorlogtostderr", f.colorlogtostderr);
  f.max_log_size = EnvInt("GLOG_max_log_size", f.max_log_size);
  f.stop_logging_if_full_disk =
      format::EnvBool("GLOG_stop_logging_if_full_disk", f.stop_logging_if_full_disk);
  f.log_prefix = format::EnvBool("GLOG_log_prefix", f.log_prefix);
  f.timestamp_in_logfile_name =
      format::EnvBool("GLOG_timestamp_in_logfile_name", f.timestamp_in_logfile_name);
  f.encrypt = format::EnvBool("GLOG_encrypt", f.encrypt);
  if (const char* v = getenv("GLOG_log_backup_dir")) f.log_backup_dir = v;
  return f;
}

// All state of the module. mu guards it, except the crash_ fields, which the crash writer reads
// without the lock.
struct Module {
  std::mutex mu;
  LogFlags flags = FlagsFromEnvironment();
  bool started = false;
  std::string program;
  std::string dest_base;  // "<folder>/<program>"
  std::string extension;
  // Current file.
  int fd = -1;
  std::string path;
  // Bytes this process has written to the current file, header included; rotation compares it with
  // the size limit.
  uint64_t length = 0;
  bool disk_full = false;
  std::chrono::steady_clock::time_point disk_full_since{};
  // Lines still to drop before the next attempt to open a file after one failed.
  int retry_countdown = 0;
  std::unique_ptr<platform::NamedEvent> instance;
  // Read by the crash writer without locking.
  std::atomic<int> crash_fd{-1};
  std::atomic<bool> crash_encrypt{true};
  std::atomic<bool> crash_stderr{true};
  const char* crash_function = "FailureWriter";
  int crash_line = 0;
};

Module& M() {
  static Module* m = new Module;  // never destroyed: threads may log at exit
  return *m;
}

long ThreadId() {
  thread_local long tid = static_cast<long>(syscall(SYS_gettid));
  return tid;
}

void WriteAll(int fd, const char* p, size_t n, int* err) {
  *err = platform::crash::WriteAll(fd, p, n);
}

// Decided once per process: colour is used only when standard error is a terminal and TERM is one
// of the listed names.
bool ColorTerminal() {
  static const bool yes = [] {
    const char* t = getenv("TERM");
    if (!t || !*t || !isatty(2)) return false;
    for (const char* c : {"xterm", "xterm-color", "xterm-256color", "screen-256color",
                          "konsole", "konsole-256color", "screen", "linux", "cygwin",
                          "tmux", "tmux-256color", "rxvt", "rxvt-unicode", "alacritty"})
      if (strcmp(t, c) == 0) return true;
    return false;
  }();
  return yes;
}

void WriteStderr(const Module& m, int severity, const std::string& text) {
  int err;
  const char* color = nullptr;
  // Warnings get yellow, errors and fatals red, and other severities stay uncoloured. The reset
  // sequence comes after the text's line feed.
  if (m.flags.colorlogtostderr && ColorTerminal()) {
    if (severity == google::GLOG_WARNING) color = "\033[0;33m";
    if (severity >= google::GLOG_ERROR) color = "\033[0;31m";
  }
  if (color) {
    std::string s = color + text + "\033[m";
    WriteAll(2, s.data(), s.size(), &err);
  } else {
    WriteAll(2, text.data(), text.size(), &err);
  }
}

std::string BackupFolder(const Module& m) {
  const std::string& v = m.flags.log_backup_dir;
  // A single space turns the backup folder off. An empty flag picks the built-in default, and the
  // result is converted from a Windows-style path.
  if (v == " ") return {};
  return platform::paths::FromWindows(v.empty() ? std::string(kDefaultBackupDir) : v);
}

// Closes the current file and, with a backup folder, moves it there.
void RotateLocked(Module& m) {
  if (m.fd >= 0) {
    // The crash writer's descriptor is cleared before close, so a signal arriving now cannot write
    // to a closed or reused descriptor.
    m.crash_fd.store(-1);
    close(m.fd);
    m.fd = -1;
  }
  const std::string& flag = m.flags.log_backup_dir;
  if (flag != " " && !m.path.empty()) {
    const std::string dir = BackupFolder(m);
    files::CreatePrivateFolder(dir);
    const std::string name = m.path.substr(m.path.rfind('/') + 1);
    // There is no move when the file already lies in the backup folder. When the plain move fails
    // (the name is taken or the file is live), a second name with "1" before ".log" is tried:
    // "a.log" becomes "a1.log".
    if (!files::SameFolder(platform::paths::DirName(m.path), dir) &&
        files::MoveIfClosed(m.path, platform::paths::Join(dir, name)) != 0 &&
        files::Stem(name) != name) {
      files::MoveIfClosed(m.path, platform::paths::Join(dir, files::Stem(name) + "1.log"));
    }
    // A long run fills the backup folder one file at a time: prune it here
    // too, not only at start.
    if (m.flags.backup_keep > 0) {
      const std::string& base = m.dest_base;
      // Files are matched by the last part of the destination base, so "dir/prog" prunes
      // "prog*<extension>" in the backup folder.
      const std::string program = base.empty() ? m.program : base.substr(base.rfind('/') + 1);
      files::PruneOldest(dir, program + "*" + m.extension, m.flags.backup_keep);
    }
  }
  m.path.clear();
  m.length = 0;
  m.disk_full = false;
}

// Computed once as now minus the uptime in seconds, in local time, and reused for every header.
std::tm BootTime() {
  static const std::tm boot = [] {
    struct sysinfo si {};
    sysinfo(&si);
    time_t b = time(nullptr) - si.uptime;
    std::tm t{};
    localtime_r(&b, &t);
    return t;
  }();
  return boot;
}

// Opens a new file named after the current time; a name taken already (two
// files in the same millisecond) moves on to the next millisecond.
bool OpenFileLocked(Module& m, const google::LogMessageTime& msg_time) {
  std::string base = m.dest_base;
  if (base.empty()) base = platform::paths::Join(platform::paths::ExecutableDir(), m.program);
  files::CreatePrivateFolder(platform::paths::DirName(base));
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  int fd = -1;
  std::string path;
  // With O_EXCL, a name that is already taken fails with EEXIST and the next millisecond is tried,
  // up to 1000 names; success or any other error ends the loop. Without O_EXCL, an existing file
  // of that name is opened and appended to.
  for (int attempt = 0; attempt < 1000; ++attempt, ++ms) {
    time_t sec = static_cast<time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&sec, &local);
    path = base + format::FileTimestamp(local, static_cast<int>(ms % 1000)) + m.extension;
    int flags = O_WRONLY | O_CREAT | O_APPEND;
    if (m.flags.timestamp_in_logfile_name) flags |= O_EXCL;
    fd = files::OpenLogFile(path, flags, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  // The failure goes to standard error only; the caller then drops kRetryEvery - 1 lines before
  // trying again.
  if (fd < 0) {
    const std::string msg = "Could not create log file: " + std::string(strerror(errno)) +
                            "\nCOULD NOT CREATE LOGFILE '" + path + "'!\n";
    int err;
    WriteAll(2, msg.data(), msg.size(), &err);
    return false;
  }
  files::NarrowToOwner(fd);  // a file of ours appended to (no time in the name)
  // Held until close, so MoveIfClosed and PruneOldest leave this file alone meanwhile.
  flock(fd, LOCK_SH);  // marks the file as being written (see log_files.h)
  m.fd = fd;
  m.path = path;
  m.length = 0;
  m.disk_full = false;
  std::tm created = msg_time.tm();
  time_t ts = msg_time.timestamp();
  std::tm check{};
  localtime_r(&ts, &check);
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  // The bias is the minutes to add to local time to get UTC. At UTC+8, tm_gmtoff is 28800, which
  // gives -480.
  std::string header = format::Header(created, -check.tm_gmtoff / 60, host,
                                      static_cast<long>(getpid()), BootTime());
  if (m.flags.encrypt) {
    std::string scrambled;
    size_t pos = 0;
    // Each header line is scrambled on its own, so each gets Scramble's first-byte check and keeps
    // its line feed. Every header line ends in "\n", so find always succeeds here.
    while (pos < header.size()) {
      size_t nl = header.find('\n', pos);
      std::string line = header.substr(pos, nl - pos + 1);
      format::Scramble(&line);
      scrambled += line;
      pos = nl + 1;
    }
    header.swap(scrambled);
  }
  int err;
  WriteAll(fd, header.data(), header.size(), &err);
  m.length += header.size();
  // Published last, so the crash writer sees only a descriptor whose header is written, together
  // with the matching scrambling setting.
  m.crash_encrypt.store(m.flags.encrypt);
  m.crash_fd.store(fd);
  return true;
}

void WriteFileLocked(Module& m, const google::LogMessageTime& t, const std::string& text) {
  // The limit in MiB is max_log_size when it is 1 to 4095, else 1. length >> 20 counts whole MiB,
  // so with a limit of 1, once length reaches 1,048,576 the next line goes to a new file.
  const uint64_t limit_mb =
      (m.flags.max_log_size > 0 && m.flags.max_log_size < 4096) ? m.flags.max_log_size : 1;
  if (m.fd >= 0 && (m.length >> 20) >= limit_mb) RotateLocked(m);
  if (m.fd < 0) {
    // After a failed open, that line and the next 31 are dropped without trying; the 32nd tries
    // again.
    if (m.retry_countdown > 0) {
      --m.retry_countdown;
      return;
    }
    if (!OpenFileLocked(m, t)) {
      m.retry_countdown = kRetryEvery - 1;
      return;
    }
  }
  if (m.disk_full) {
    // Writing stopped on a full disk; once a second it is tried again, so
    // that logging resumes when space comes back.
    const auto now = std::chrono::steady_clock::now();
    if (now - m.disk_full_since < kFullDiskRetry) return;
    m.disk_full = false;
    // A line cut by the full disk is ended first, so the next one starts
    // on a line of its own.
    struct stat st;
    // More bytes on disk than length counts means part of a line landed. The line feed ends that
    // part, and length is set to the real size.
    if (fstat(m.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > m.length) {
      int err;
      WriteAll(m.fd, "\n", 1, &err);
      m.length = static_cast<uint64_t>(st.st_size) + (err == 0 ? 1 : 0);
    }
  }
  int err;
  WriteAll(m.fd, text.data(), text.size(), &err);
  if (err == 0) {
    m.length += text.size();
  } else if (err == ENOSPC && m.flags.stop_logging_if_full_disk) {
    m.disk_full = true;  // nothing goes into this file until the retry
    m.disk_full_since = std::chrono::steady_clock::now();
  }
}

// The line is built and scrambled in its own buffer; only the writes hold
// the module's lock.
void Output(int severity, const std::string& function, int line,
            const google::LogMessageTime& t, const char* message, size_t length) {
  Module& m = M();
  bool prefix, encrypt;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    prefix = m.flags.log_prefix;
    encrypt = m.flags.encrypt;
  }
  std::string text;
  text.reserve(length + function.size() + 64);
  // A line number of -1 suppresses the prefix.
  if (prefix && line != -1)
    format::AppendPrefix(&text, severity, t.tm(), t.usec(), ThreadId(), function, line);
  text.append(message, length);
  // Every line ends in one line feed before scrambling, which Scramble leaves as it is, so the
  // file stays split into lines.
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  if (encrypt) format::Scramble(&text);
  std::lock_guard<std::mutex> lock(m.mu);
  // Before InitGoogleLogging, or with logtostderr, lines go to standard error only. Otherwise they
  // go to the file, and also to stderr with alsologtostderr or at or above stderrthreshold. Stderr
  // gets the same, possibly scrambled, text.
  const bool to_file = m.started && !m.flags.logtostderr;
  if (!to_file || m.flags.alsologtostderr || severity >= m.flags.stderrthreshold)
    WriteStderr(m, severity, text);
  if (to_file) WriteFileLocked(m, t, text);
}

// --- crash report lines (async-signal-safe) ---

void AppendNum(char* buf, size_t* pos, size_t cap, unsigned long v, int width, char fill) {
  // Digits are collected in reverse, then fill is written up to width ahead of them: 7 with width
  // 2 and '0' gives "07". Output stops silently at cap.
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < 24);
  while (n < width && *pos < cap) {
    buf[(*pos)++] = fill;
    --width;
  }
  while (n > 0 && *pos < cap) buf[(*pos)++] = tmp[--n];
}

// Copies at most n bytes and stops silently at cap.
void AppendStr(char* buf, size_t* pos, size_t cap, const char* s, size_t n) {
  for (size_t i = 0; i < n && *pos < cap; ++i) buf[(*pos)++] = s[i];
}

void SignalSafeErrorLine(const char* function, int line, const char* data, size_t length) {
  Module& m = M();
  const int fd = m.crash_fd.load();
  const bool to_stderr = m.crash_stderr.load();
  if (fd < 0 && !to_stderr) return;
  // The text is cut at its first zero byte; setting length to i also ends the loop.
  for (size_t i = 0; i < length; ++i)
    if (data[i] == '\0') length = i;
  const platform::crash::LocalTime t = platform::crash::LocalTimeNow();
  char buf[1200];
  size_t pos = 0;
  // One byte is kept back, so the line feed always fits even when the text fills the buffer.
  const size_t cap = sizeof buf - 1;
  AppendStr(buf, &pos, cap, "[E] [", 5);
  // "MM-DD hh:mm:ss.uuuuuu": each field with the separator before it.
  const struct {
    const char* separator;
    long value;
    int width;
  } fields[] = {{"", t.month, 2},     {"-", t.day, 2},    {" ", t.hour, 2},
                {":", t.minute, 2}, {":", t.second, 2}, {".", t.usec, 6}};
  for (const auto& f : fields) {
    AppendStr(buf, &pos, cap, f.separator, strlen(f.separator));
    AppendNum(buf, &pos, cap, static_cast<unsigned long>(f.value), f.width, '0');
  }
  AppendStr(buf, &pos, cap, "] [", 3);
  AppendNum(buf, &pos, cap, static_cast<unsigned long>(syscall(SYS_gettid)), 5, ' ');
  AppendStr(buf, &pos, cap, "] [", 3);
  AppendStr(buf, &pos, cap, function, strlen(function));
  AppendStr(buf, &pos, cap, ":", 1);
  AppendNum(buf, &pos, cap, static_cast<unsigned long>(line), 0, ' ');
  AppendStr(buf, &pos, cap, "]", 1);
  AppendStr(buf, &pos, cap, data, length);
  buf[pos++] = '\n';
  // The same complement as format::Scramble, but without its first-byte check; zero bytes were
  // already cut off above.
  if (m.crash_encrypt.load())
    for (size_t i = 0; i < pos; ++i)
      if (buf[i] != '\n') buf[i] = static_cast<char>(~static_cast<unsigned char>(buf[i]));
  int err;
  if (fd >= 0) WriteAll(fd, buf, pos, &err);
  if (to_stderr) WriteAll(2, buf, pos, &err);
}

// The writer given to the crash reporter. Each chunk of the report becomes one error line, tagged
// with the function and line set by InstallFailureSignalHandler.
void CrashChunk(const char* data, size_t length, void*) {
  const Module& m = M();
  SignalSafeErrorLine(m.crash_function, m.crash_line, data, length);
}

// [VELK] ENCRYPT of <ProgramData>/VELKencrypt.ini; 1 when missing.
int EncryptFromIni() {
  std::ifstream in(platform::paths::Join(platform::paths::ProgramData(), "VELKencrypt.ini"));
  if (!in) return 1;
  std::string line;
  bool in_section = false;
  auto trim = [](std::string s) {
    size_t a = s.find_first_not_of(" \t\r");
    size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // A section header turns matching on only for [VELK], in any case; keys outside that section
      // are ignored.
      in_section = strcasecmp(trim(line.substr(1, line.find(']') - 1)).c_str(), "VELK") == 0;
      continue;
    }
    size_t eq = line.find('=');
    if (!in_section || eq == std::string::npos) continue;
    if (strcasecmp(trim(line.substr(0, eq)).c_str(), "ENCRYPT") != 0) continue;
    // The first ENCRYPT key in the section decides. atoi reads a non-number such as "off" as 0.
    return atoi(trim(line.substr(eq + 1)).c_str());
  }
  return 1;
}

}  // namespace

LogFlags& Flags() { return M().flags; }

bool IsGoogleLoggingInitialized() { return M().started; }
const std::string& ProgramName() { return M().program; }

void ApplyEncryptSwitchFromFile() {
  // Only a 0 in the file turns scrambling off; the file never turns it on.
  if (EncryptFromIni() == 0) M().flags.encrypt = false;
}

void InitGoogleLogging(const char* program_name) {
  Module& m = M();
  const std::string name = program_name ? program_name : "";
  // A second call is reported on standard error and changes nothing.
  if (m.started) {
    const std::string msg = "InitGoogleLogging(\"" + name + "\") called twice; ignored\n";
    int err;
    WriteAll(2, msg.data(), msg.size(), &err);
    return;
  }
  // A program named VELK_DAEMON skips the single-instance check. stdout is flushed before leaving
  // because _exit skips stdio buffers.
  if (name != "VELK_DAEMON") {
    auto ev = std::make_unique<platform::NamedEvent>();
    if (ev->Create(name, platform::NamedEvent::Kind::kAutoReset, false) && ev->AlreadyExisted()) {
      fflush(stdout);
      _exit(0);  // another instance runs under this name
    }
    if (ev->IsOpen()) {
      // Held in the module, which is never destroyed, so the event stays open until the process
      // ends.
      m.instance = std::move(ev);
    } else if (!ev->refused().empty()) {
      const std::string msg = "log single-instance object " + name + " not available: " + ev->refused() + "\n";
      int err;
      WriteAll(2, msg.data(), msg.size(), &err);
    }
  }
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.started = true;
    m.program = name;
  }
  const std::string backup = BackupFolder(m);
  if (!backup.empty()) files::CreatePrivateFolder(backup);
  ApplyEncryptSwitchFromFile();
  if (backup.empty()) return;
  const std::string exe_dir = platform::paths::ExecutableDir();
  // There is nothing to move when the backup folder is the executable's own folder.
  if (files::SameFolder(exe_dir, backup)) return;
  // .log files beside the executable are moved into the backup folder. When the plain move fails,
  // "<stem>_x.log" is tried instead.
  for (const std::string& file : files::ListMatching(exe_dir, "*.log")) {
    const std::string from = platform::paths::Join(exe_dir, file);
    if (files::MoveIfClosed(from, platform::paths::Join(backup, file)) != 0 &&
        files::Stem(file) != file)
      files::MoveIfClosed(from, platform::paths::Join(backup, files::Stem(file) + "_x.log"));
  }
}

void SetLogDestination(google::LogSeverity severity, const std::string& base) {
  // Only the INFO destination is kept; the module writes a single file, so other severities are
  // ignored.
  if (severity != google::GLOG_INFO) return;
  Module& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  m.dest_base = platform::paths::FromWindows(base);
}

void SetLogFilenameExtension(const std::string& ext) {
  Module& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  m.extension = ext;
}

void SetStderrLogging(google::LogSeverity min_severity) {
  Module& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  m.flags.stderrthreshold = min_severity;
}

// Every call refreshes the crash writer's function, line, scrambling and stderr choice from the
// current flags; the platform handler is installed only on the first call.
void InstallFailureSignalHandler(const char* writer_function, int writer_line) {
  Module& m = M();
  m.crash_function = writer_function ? writer_function : "";
  m.crash_line = writer_line;
  m.crash_encrypt.store(m.flags.encrypt);
  // Crash lines are errors, so they reach stderr whenever an error line would: before start, with
  // either stderr flag, or with a threshold at or below ERROR.
  m.crash_stderr.store(!m.started || m.flags.logtostderr || m.flags.alsologtostderr ||
                       m.flags.stderrthreshold <= google::GLOG_ERROR);
  platform::crash::RefreshTimeZone();
  static bool installed = false;
  if (installed) return;
  installed = true;
  platform::crash::Options o;
  o.writer = &CrashChunk;
  platform::crash::Install(o);
}

void LogErrorFromSignalHandler(const char* function, int line, const char* text) {
  SignalSafeErrorLine(function ? function : "", line, text ? text : "", text ? strlen(text) : 0);
}

std::string CurrentLogFile() {
  Module& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  // Empty while no file is open, including after a failed open or a rotation.
  return m.fd >= 0 ? m.path : std::string();
}

void CloseLogFile() {
  Module& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  if (m.fd >= 0) {
    // Cleared before close for the same reason as in RotateLocked. Unlike rotation, the file is
    // not moved; the next line opens a new one.
    m.crash_fd.store(-1);
    close(m.fd);
  }
  m.fd = -1;
  m.path.clear();
  m.length = 0;
}

void LogLine(google::LogSeverity severity, const char* function, int line, const char* text,
             size_t length) {
  // plain is true, so function is logged as given, not reduced by FunctionName; the Message
  // destructor sends the line.
  detail::Message msg(__FILE__, line, severity, function, true);
  msg.stream().write(text, static_cast<std::streamsize>(length));
}

void wlogI(const char* tag, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf cuts the formatted text to 1023 bytes.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string text = "[";
  text += tag ? tag : "";
  text += "]";
  text += buf;
  // The function and line reported are fixed, not the caller's.
  LogLine(google::GLOG_INFO, "wlogI", 44, text.data(), text.size());
}

namespace detail {

void Send(google::LogSeverity severity, const char* function, bool plain, int line,
          const google::LogMessageTime& time, const char* message, size_t length) {
  // Plain names are kept as given; otherwise the compiler's pretty function string is reduced to
  // "Class::method".
  const std::string name = plain ? std::string(function ? function : "")
                                 : format::FunctionName(function ? function : "");
  Output(severity, name, line, time, message, length);
}

void Message::Sink::send(google::LogSeverity s, const char*, const char*, int l,
                         const google::LogMessageTime& t, const char* text,
                         size_t text_len) {
  sent = true;
  severity = s;
  line = l;
  time = t;
  // Only the pointer is kept, not a copy; ~Message passes it on right after Flush.
  message = text;
  length = text_len;
}

Message::~Message() {
  if (append_errno_) {
    // The errno text is added before Flush so that it becomes part of the sent message.
    const int e = preserved_errno();
    char buf[256];
    const char* s = strerror_r(e, buf, sizeof buf);
    stream() << ": " << s << " [" << e << "]";
  }
  Flush();
  if (sink_.sent)
    Send(sink_.severity, sink_.function, sink_.plain, sink_.line, sink_.time, sink_.message,
         sink_.length);
  // A fatal message fails only after its line has been sent, so the line reaches the file and
  // stderr first.
  if (fatal_) google::LogMessage::Fail();
}

}  // namespace detail
}  // namespace VELK::sLog
