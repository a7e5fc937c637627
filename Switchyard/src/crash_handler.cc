#include "Switchyard/src/crash_handler.h"

#include <cstdlib>
#include <exception>
#include <new>

#include "VELKLog/log.h"
#include "VELKLog/log_files.h"
#include "platform/crash_report.h"
#include "platform/paths.h"
#include "platform/version_note.h"

namespace switchyard {

namespace {

std::string DefaultPrefix() {
  std::string exe = platform::paths::ExecutablePath();
  if (exe.empty()) return "NoFileName";
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

// The runtime's fatal conditions end in SIGABRT, which the report handles.
[[noreturn]] void OnFatalCondition() { std::abort(); }

}  // namespace

std::string GetVersion() {
  std::array<uint16_t, 4> file{}, product{};
  if (!platform::ReadFixedVersion(platform::paths::ExecutablePath(), &file, &product)) {
    VELK::sLog::wlogI("`anonymous-namespace'::GetVersion", "%s", "GetFileVersionInfoSize fail");
    return "0.0.0.0";
  }
  return platform::VersionToString(product);
}

std::string DumpFileTemplate(const DumpPrefixProvider& provider) {
  std::string prefix = provider ? provider() : DefaultPrefix();
  // '%' in the prefix or the version stands for itself.
  std::string base;
  for (char c : prefix + GetVersion()) {
    base += c;
    if (c == '%') base += '%';
  }
  return base + "-%D-%T-%P-%I.dmp.log";
}

bool InstallCrashHandler(const DumpPrefixProvider& provider) {
  platform::crash::Options options;
  options.file_template = DumpFileTemplate(provider);
  // The folder of the report (the log backup folder) exists, its user's
  // alone, before anything can crash.
  VELK::sLog::files::CreatePrivateFolder(platform::paths::DirName(options.file_template));
  std::set_terminate(OnFatalCondition);
  std::set_new_handler(OnFatalCondition);
  return platform::crash::Install(options);
}

}  // namespace switchyard
