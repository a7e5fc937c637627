// The steps that installation and recovery share: run a version's install
// script, wait for its success mark, stop the host program and start it
// again.
//
// Install-script contract: <version folder>/Panelhost/update.sh runs with
// /bin/sh, its argument the reinstall flag "1" or "0", in its own folder and
// its own process group. It reports success by writing update_ok, whose
// first line begins with '1'.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "Upkeeper/Upkeeper/application/Settings.h"

namespace upkeeper {

class InstallRunner {
 public:
  static constexpr const char* kScriptName = "update.sh";
  static constexpr const char* kSuccessMark = "update_ok";
  static constexpr const char* kPackageDir = "Panelhost";

  InstallRunner(const std::string& upkeeperDir, const Settings& settings);

  // <upkeeper>/update/<version> when that folder exists; empty when it does
  // not or the name is no version.
  std::string VersionFolder(const std::string& version) const;
  // Runs the script of the version folder and polls for its mark. A stale
  // mark is deleted first; a script still running at the time-out gets
  // SIGTERM with its process group, then SIGKILL after the grace period. The
  // mark is deleted afterwards either way. After Cancel the polling ends at
  // once and the script is left to run.
  bool RunScript(const std::string& versionFolder);
  // Stops every process named like the host, waits until they are gone,
  // pauses, clears "*.upbak" and starts the host again. False (and logged)
  // when the host cannot be stopped or started, or when cancelled before
  // the host was stopped; once stopped, the host is always started again.
  bool RestartHost(const std::string& hostExePath);
  // Waits `ms`, or less when cancelled.
  void Pause(uint32_t ms);
  // The process was told to quit: pauses and polls end, nothing new starts.
  // Safe from any thread.
  void Cancel();
  bool Cancelled() const { return m_cancelled; }

  const Settings& settings() const { return m_settings; }

 private:
  std::string m_upkeeperDir;
  Settings m_settings;
  std::atomic<bool> m_cancelled{false};
  std::mutex m_cancelMutex;
  std::condition_variable m_cancelEvent;
};

}  // namespace upkeeper
