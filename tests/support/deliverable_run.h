// A deliverable started by a system test on its own: the folders of a run
// and the environment that points the program at them, a copy of
// Switchyard with its plug-ins, a network namespace of its own with the
// camera bar's adapter in it (root), and the bounded wait for its end.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/test_support.h"

namespace velk_test {

// The folders of a run below `dir` and the environment that points the
// program at them: its state, runtime and device folders, and a home and
// XDG folders of its own (Panelhost's settings store, Qt's caches), never
// the user's; logs as plain text.
inline std::map<std::string, std::string> RunEnvironment(const TempDir& dir) {
  namespace fs = std::filesystem;
  for (const char* sub : {"root", "run", "global", "sys", "dev", "user/data", "user/config", "user/cache", "user/state"})
    fs::create_directories(dir / sub);
  fs::permissions(dir / "run", fs::perms::owner_all);
  return {
      {"VELK_ROOT", dir / "root"},          {"XDG_RUNTIME_DIR", dir / "run"},
      {"VELK_GLOBAL_RUNTIME_DIR", dir / "global"}, {"VELK_SYSFS_ROOT", dir / "sys"},
      {"VELK_DEV_ROOT", dir / "dev"},        {"VELK_UEVENT_SOCKET", dir / "uevent.sock"},
      {"HOME", dir / "user"},               {"XDG_DATA_HOME", dir / "user/data"},
      {"XDG_CONFIG_HOME", dir / "user/config"}, {"XDG_CACHE_HOME", dir / "user/cache"},
      {"XDG_STATE_HOME", dir / "user/state"}, {"GLOG_encrypt", "0"},
  };
}

// A copy of the Switchyard at `exe` with its plug-ins (NetworkChannel/) in
// `home`; returns the copy's path.
inline std::string CopySwitchyard(const std::string& exe, const std::string& home) {
  namespace fs = std::filesystem;
  const std::string copy = home + "/Switchyard";
  fs::copy_file(exe, copy);
  const fs::path libs = fs::path(exe).parent_path() / "NetworkChannel";
  if (fs::exists(libs)) fs::copy(libs, home + "/NetworkChannel", fs::copy_options::recursive);
  return copy;
}

// The start of a command line that runs what follows it in a network
// namespace of its own (root) holding the camera bar's adapter: "ncm0",
// one end of a veth pair, alias "UsbNcm Host Device", both ends and
// loopback up. The program replaces the shell, so the pid stays its own.
// `ip` is the `ip` program's path.
inline std::vector<std::string> InNamespaceWithAdapter(const std::string& ip) {
  return {"unshare", "--net", "/bin/sh", "-c",
          "set -e; ip=\"$1\"; shift; \"$ip\" link set dev lo up; "
          "\"$ip\" link add ncm0 type veth peer name ncm1; "
          "\"$ip\" link set dev ncm0 alias 'UsbNcm Host Device'; \"$ip\" link set dev ncm1 up; "
          "\"$ip\" link set dev ncm0 up; exec \"$@\"",
          "sh", ip};
}

// The exit code of a child sent a quit signal; one that does not end on it
// within a long while is killed, and the test fails.
inline int WaitForEnd(pid_t pid) {
  int code = -1;
  if (velk::platform::WaitChild(pid, 120000, &code) != velk::platform::ChildWait::kExited) {
    velk::platform::KillOwnProcess(pid);
    velk::platform::WaitChild(pid, 60000, &code);
    ADD_FAILURE() << "did not end on the signal";
  }
  return code;
}

// A process that has ended (reaped, or a zombie nobody reaps).
inline bool Ended(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0);
}

}  // namespace velk_test
