#include "Upkeeper/Upkeeper/domain/service/InstallRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "ROVAREV/src/file/IniFile.h"
#include "ROVAREV/src/subsystem/process/ProcessHelper.h"
#include "Upkeeper/LibDataCenter/src/VersionUtil.h"
#include "Upkeeper/LibUpgrade/src/VelkDownloadHttp.h"
#include "Upkeeper/Upkeeper/application/Housekeeping.h"
#include "VELKLog/log.h"
#include "platform/process.h"

extern char** environ;

namespace upkeeper {

namespace {

using VELK::sSubSystem::ProcessHelper;

// Starts argv[0] with the arguments; `newGroup` puts the child into a
// process group of its own, `newSession` into a session of its own. Only
// descriptors 0-2 reach the child; its input is /dev/null.
pid_t Spawn(const std::vector<std::string>& args, const std::string& dir, bool newGroup, bool newSession,
            int* error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (newGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  if (newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (error) *error = rc;
  return rc == 0 ? pid : 0;
}

// Reaps a child whenever it ends, so it never lingers as a zombie.
void ReapLater(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Watches the install script without reaping it until allowed: while the
// leader is unreaped (a zombie at worst) its pid, and so its process-group
// id, cannot be given to another process, so signalling the group is safe.
class ScriptWatch {
 public:
  void Watch(pid_t pid) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ended = true;
    m_event.notify_all();
    m_event.wait(lock, [this] { return m_mayReap; });
    lock.unlock();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  bool Ended() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ended;
  }
  // True when the leader ended within `ms`.
  bool WaitEnded(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_event.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_ended; });
  }
  void AllowReap() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mayReap = true;
    m_event.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_event;
  bool m_ended = false;
  bool m_mayReap = false;
};

// The script ran out of time: SIGTERM to its group lets it stop where it
// can (perhaps in the middle of copying over the program); whatever of the
// group is left after the grace period gets SIGKILL.
void StopScriptGroup(pid_t pid, ScriptWatch& watch, uint32_t graceMs) {
  if (!watch.Ended()) LOG(ERROR) << "install script still running at the time-out, stopping its process group " << pid;
  ::kill(-pid, SIGTERM);
  if (!watch.Ended() && !watch.WaitEnded(graceMs)) {
    LOG(ERROR) << "install script did not end within " << graceMs << " ms of SIGTERM, killing its process group";
  }
  ::kill(-pid, SIGKILL);
}

bool MarkSaysSuccess(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  return in && std::getline(in, line) && !line.empty() && line[0] == '1';
}

void DeleteMark(const std::string& path) {
  ::chmod(path.c_str(), 0600);
  ::unlink(path.c_str());
}

std::string FileName(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

InstallRunner::InstallRunner(const std::string& upkeeperDir, const Settings& settings)
    : m_upkeeperDir(upkeeperDir), m_settings(settings) {}

std::string InstallRunner::VersionFolder(const std::string& version) const {
  if (!VELK::sDataCenter::IsDottedVersion(version)) return {};
  const std::string folder = m_upkeeperDir + "/update/" + version;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return folder;
}

void InstallRunner::Pause(uint32_t ms) {
  std::unique_lock<std::mutex> lock(m_cancelMutex);
  m_cancelEvent.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_cancelled.load(); });
}

void InstallRunner::Cancel() {
  {
    std::lock_guard<std::mutex> lock(m_cancelMutex);
    m_cancelled = true;
  }
  m_cancelEvent.notify_all();
}

bool InstallRunner::RunScript(const std::string& versionFolder) {
  const std::string reinstallText =
      VELK::sFileManager::IniFile(versionFolder + "/velkcheck")
          .GetString(VELK::sUpgrade::VelkDownloadHttp::kStateSection, "reinstall", "0");
  const std::string reinstall = reinstallText == "1" ? "1" : "0";
  const std::string packageDir = versionFolder + "/" + kPackageDir;
  const std::string script = packageDir + "/" + kScriptName;
  const std::string mark = packageDir + "/" + kSuccessMark;
  LOG(INFO) << "update cmd:" << "\"" << script << "\" " << reinstall;

  // A mark left by an earlier run must not count as this run's success.
  DeleteMark(mark);
  if (Cancelled()) return false;
  int error = 0;
  const pid_t pid = Spawn({"/bin/sh", script, reinstall}, packageDir, true, false, &error);
  if (pid <= 0) {
    LOG(ERROR) << "install script not started: " << std::strerror(error);
    DeleteMark(mark);
    LOG(INFO) << "update ret=0";
    return false;
  }
  // Shared with the watcher, which may outlive this call.
  const auto watch = std::make_shared<ScriptWatch>();
  std::thread watcher([pid, watch] { watch->Watch(pid); });

  bool success = false;
  for (uint32_t i = 0; i < m_settings.pollCount && !Cancelled(); ++i) {
    Pause(m_settings.pollMs);
    if (Cancelled()) break;
    if (MarkSaysSuccess(mark)) {
      success = true;
      break;
    }
  }
  if (!success && Cancelled()) {
    LOG(INFO) << "stopped on request; the install script " << pid << " is left to finish";
    watch->AllowReap();
    watcher.detach();
    LOG(INFO) << "update ret=0";
    return false;
  }
  if (!success) StopScriptGroup(pid, *watch, m_settings.scriptGraceMs);
  watch->AllowReap();
  if (!success || watch->Ended()) {
    watcher.join();
  } else {
    watcher.detach();  // the script may finish its own work; it is reaped when it ends
  }
  DeleteMark(mark);
  LOG(INFO) << "update ret=" << (success ? 1 : 0);
  return success;
}

bool InstallRunner::RestartHost(const std::string& hostExePath) {
  const std::string name = FileName(hostExePath);
  if (Cancelled()) {
    LOG(INFO) << "stopped on request; the host program is not restarted: " << name;
    return false;
  }
  LOG(INFO) << "KillProcess " << name;
  ProcessHelper::KillProcessByName(name.c_str());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_settings.hostStopWaitMs);
  // Only this user's processes: the stop reaches no other, and another
  // user's program of the same name is not ours to wait for.
  while (velk::platform::FindOwnProcessByName(name) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      LOG(ERROR) << "host program still running after the stop: " << name;
      return false;
    }
    // From here on a quit request waits: the host has to be started again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(m_settings.killPauseMs));
  DeleteUpbakFiles(m_upkeeperDir);
  int error = 0;
  const pid_t pid = Spawn({hostExePath}, "", false, true, &error);
  if (pid <= 0) {
    LOG(ERROR) << "host program not started: " << hostExePath << " " << std::strerror(error);
    return false;
  }
  LOG(INFO) << "host program started: " << hostExePath << " pid:" << pid;
  ReapLater(pid);
  return true;
}

}  // namespace upkeeper
