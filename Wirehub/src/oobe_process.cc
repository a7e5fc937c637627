#include "Wirehub/src/oobe_process.h"

#include <strings.h>

#include <chrono>
#include <cstdlib>

#include "VELKLog/log.h"
#include "Wirehub/common/settings.h"
#include "Wirehub/src/hid_android_transmit.h"
#include "Wirehub/src/hid_process.h"
#include "platform/crash_report.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace wirehub {

namespace {
constexpr const char kOobeKey[] = "SYSTEM\\CurrentControlSet\\Control\\Panelhost";
constexpr const char kOobeValue[] = "oobe_status";
// The program's name, or its full path; a setting so that tests supervise
// a stand-in of their own, or the real program from another folder.
const std::string& SwitchyardSetting() {
  static const std::string setting = [] {
    const char* v = getenv("VELK_WIREHUB_SWITCHYARD_NAME");
    return std::string(v && *v ? v : "Switchyard.exe");
  }();
  return setting;
}
// The name processes are looked up by: the setting's last path element.
const std::string& SwitchyardName() {
  static const std::string name = [] {
    const std::string& s = SwitchyardSetting();
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
  }();
  return name;
}
}  // namespace

OOBEProcess* OOBEProcess::Instance() {
  static OOBEProcess* instance = new OOBEProcess();
  return instance;
}

std::string OOBEProcess::SwitchyardPath() {
  static const std::string path = [] {
    std::string name = SwitchyardSetting();
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0) name.resize(name.size() - 4);
    if (name.find('/') != std::string::npos) return name;  // a full path
    return platform::paths::Join(platform::paths::ExecutableDir(), name);
  }();
  return path;
}

bool OOBEProcess::NotifyOOBE(int status) {
  bool ok = velk::platform::RegistryWriteDword(velk::platform::RegHive::kCurrentUser, kOobeKey, kOobeValue,
                                               static_cast<uint32_t>(status)) == velk::platform::RegStatus::kOk;
  LOG(INFO) << "Notify OOBE status:" << status << ", bOk:" << ok;
  if (status != 0) {
    StartSwitchyard();
    Start();
  }
  return ok;
}

bool OOBEProcess::StartSwitchyard() {
  // Only a Switchyard of this user serves this user's set-up (and is the
  // one the supervision can end); another user's is none of ours.
  pid_t pid = velk::platform::FindOwnProcessByName(SwitchyardName());
  if (pid > 0) {
    LOG(INFO) << "Switchyard started! pid:" << pid;
    return true;
  }
  std::string path = SwitchyardPath();
  LOG(ERROR) << "Switchyard path:" << path;
  velk::platform::SpawnOptions opt;
  opt.argv = {path};
  pid = velk::platform::SpawnProcess(opt);
  LOG(INFO) << "start Switchyard, ret:" << pid;
  return pid != 0;
}

bool OOBEProcess::Start() {
  std::lock_guard<std::mutex> lk(mu_);
  if (run_.load()) return true;
  run_ = true;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "oobe_process");
    platform::crash::EnsureAltStack();
    Run();
  });
  return true;
}

void OOBEProcess::Shutdown() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    run_ = false;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void OOBEProcess::Run() {
  int kill_passes = 0, find_passes = 0;
  while (run_.load()) {
    int kind = HidProcess::Instance()->GetType();
    if (kind == kKindCh567 || kind == kKindAndroid) {
      // only processes of our own user are ended
      velk::platform::KillOwnProcessesByName(SwitchyardName());
      if (kill_passes++ % 10 == 0) LOG(INFO) << "kill switchyard.exe, type:" << kind;
    } else if (kind == kKindCameraBar && HidAndroid_transmit::Instance()->IsOOBE()) {
      pid_t pid = velk::platform::FindOwnProcessByName(SwitchyardName());
      if (find_passes++ % 10 == 0) LOG(INFO) << "get switchyard.exe pid:" << pid;
      if (pid <= 0) StartSwitchyard();
    }
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(GetTimings().oobe_period), [&] { return !run_.load(); });
  }
}

}  // namespace wirehub
