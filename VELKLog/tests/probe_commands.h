// A small command interpreter that test programs (and test shared libraries,
// each with their own copy of the log layer) run to drive the log layer:
//   probe init NAME dest BASE info "text" ...
// Commands are read left to right; see Run() for the list.
#pragma once

#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VELKLog/log.h"
#ifdef PROBE_WITH_SDK
#include "ROVAREV/src/file/FileHelper.h"
#include "ROVAREV/src/log/LogInit.h"
#include "platform/wide_text.h"
#endif

namespace probe {

// Severity 0 logs INFO and 1 logs WARNING; any other number, negative ones included, logs ERROR.
inline void Emit(int severity, const std::string& text) {
  switch (severity) {
    case 0: LOG(INFO) << text; break;
    case 1: LOG(WARNING) << text; break;
    default: LOG(ERROR) << text; break;
  }
}

// Each line is flushed at once, so a parent reading the pipe (as Process::WaitForOutput does) sees
// it while the probe is still running.
inline void Out(const std::string& s) {
  fputs(s.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

// Splits at the first '='. A key not listed below is ignored, and the numeric flags use atoi, so
// text that is not a number gives 0.
inline void SetFlag(const std::string& kv) {
  const size_t eq = kv.find('=');
  const std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
  auto& f = VELK::sLog::Flags();
  if (k == "max_log_size") f.max_log_size = atoi(v.c_str());
  else if (k == "log_backup_dir") f.log_backup_dir = v;
  else if (k == "encrypt") f.encrypt = v == "1";
  else if (k == "alsologtostderr") f.alsologtostderr = v == "1";
  else if (k == "logtostderr") f.logtostderr = v == "1";
  else if (k == "stop_logging_if_full_disk") f.stop_logging_if_full_disk = v == "1";
  else if (k == "stderrthreshold") f.stderrthreshold = atoi(v.c_str());
}

// Returns the index after the last consumed argument.
inline int Run(int argc, char** argv, int i) {
  while (i < argc) {
    const std::string cmd = argv[i++];
    // A command whose argument is missing gets an empty string instead of reading past argv.
    auto arg = [&]() -> std::string { return i < argc ? argv[i++] : std::string(); };
    // ';' ends this call, so a module's run can hand the rest of the command line back to the
    // caller that loaded it.
    if (cmd == ";") return i;
    if (cmd == "init") {
      VELK::sLog::InitGoogleLogging(arg().c_str());
    } else if (cmd == "dest") {
      VELK::sLog::SetLogDestination(google::GLOG_INFO, arg());
      VELK::sLog::SetLogFilenameExtension(".log");
    } else if (cmd == "flag") {
      SetFlag(arg());
    } else if (cmd == "info") {
      Emit(0, arg());
    } else if (cmd == "warning") {
      Emit(1, arg());
    } else if (cmd == "error") {
      Emit(2, arg());
    } else if (cmd == "zero") {
      // The length 5 keeps the NUL byte inside the logged message.
      LOG(INFO) << std::string("ab\0cd", 5);
    } else if (cmd == "wlogI") {
      const std::string tag = arg(), text = arg();
      // The text goes in through "%s", so any percent signs in it are printed and not read as
      // format directives.
      VELK::sLog::wlogI(tag.c_str(), "%s", text.c_str());
    } else if (cmd == "bytes") {
      // Lines of 100 message bytes until N bytes were logged.
      long n = atol(arg().c_str());
      const std::string line(100, 'x');
      // This counts in steps of 100 and rounds up: n=250 logs three lines.
      for (long done = 0; done < n; done += 100) LOG(INFO) << line;
    } else if (cmd == "rapid") {
      int n = atoi(arg().c_str());
      for (int k = 0; k < n; ++k) {
        LOG(INFO) << "rapid " << k;
        // Closing after every line makes the next line open the file again.
        VELK::sLog::CloseLogFile();
      }
    } else if (cmd == "threads") {
      // threads N LINES: N threads log LINES lines each, "t<thread> <k>".
      const int n = atoi(arg().c_str()), lines = atoi(arg().c_str());
      std::vector<std::thread> ts;
      for (int t = 0; t < n; ++t)
        ts.emplace_back([t, lines] {
          for (int k = 0; k < lines; ++k) LOG(INFO) << "t" << t << " " << k << " " << std::string(80, 'p');
        });
      for (auto& t : ts) t.join();
    } else if (cmd == "close") {
      VELK::sLog::CloseLogFile();
    } else if (cmd == "file") {
      Out("FILE " + VELK::sLog::CurrentLogFile());
    } else if (cmd == "tid") {
      Out("TID " + std::to_string(syscall(SYS_gettid)));
    } else if (cmd == "print") {
      Out(arg());
    } else if (cmd == "cwd") {
      char buf[8192];
      Out(std::string("CWD ") + (getcwd(buf, sizeof buf) ? buf : "?"));
    } else if (cmd == "hold") {
      Out("holding");
      char c;
      // Blocks until stdin reaches end of file; testutil::Run closes stdin first, so under it the
      // wait ends at once.
      while (read(0, &c, 1) > 0) {
      }
    } else if (cmd == "handler") {
      VELK::sLog::InstallFailureSignalHandler("probe::Writer", 7);
    } else if (cmd == "fatal") {
      LOG(FATAL) << arg();
    } else if (cmd == "segv") {
      // A detached thread keeps logging while the signal is raised 20 ms later, so the crash
      // arrives while logging is in progress.
      std::thread noise([] {
        for (;;) LOG(INFO) << "noise";
      });
      noise.detach();
      usleep(20000);
      raise(SIGSEGV);
    } else if (cmd == "module") {
      const std::string path = arg();
      // RTLD_LOCAL keeps the loaded library's symbols, its own log layer among them, out of the
      // global scope.
      void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!h) {
        Out(std::string("DLOPEN ") + dlerror());
        // Exit 3 for a failed dlopen, 4 for a missing velk_probe_run and 2 for an unknown command
        // tell the failures apart.
        exit(3);
      }
      auto run = reinterpret_cast<int (*)(int, char**, int)>(dlsym(h, "velk_probe_run"));
      if (!run) exit(4);
      // The module continues from the same index and returns where it stopped, so commands after
      // its ';' run here again.
      i = run(argc, argv, i);
#ifdef PROBE_WITH_SDK
    } else if (cmd == "sdk") {
      // sdk ALSO BACKUP NAME KEEP FOLDER ("-" stands for an empty value)
      auto opt = [&]() {
        std::string s = arg();
        return s == "-" ? std::string() : s;
      };
      // The arguments are taken in the order ALSO, BACKUP, NAME, KEEP, FOLDER, because each
      // initializer runs in turn; ALSO is true only for "1".
      const bool also = arg() == "1";
      const std::string backup = opt(), name = opt();
      const unsigned keep = static_cast<unsigned>(atoi(arg().c_str()));
      const std::string folder = opt();
      VELK::sLog::LogInit::SetLogPrefix(also, backup, name, keep, folder);
    } else if (cmd == "sdkpath") {
      Out("SDK " + velk::platform::WideToUtf8(
                       VELK::sFileManager::sFileHelper::GetSdkModulePath()));
#endif
    } else {
      Out("unknown command " + cmd);
      exit(2);
    }
  }
  // Reached when argv is used up, so the result is then argc.
  return i;
}

}  // namespace probe
