/*
 * Configures the camera bar's USB network adapter and reacts to its arrival and removal. Start
 * connects OnNotifyNcmChangeAsync to NCMNetCheck's signal and creates the thread whose Run starts
 * the detached watch thread. Run then makes a first configuration with retries and starts
 * change_thread_, on which later arrivals are configured. Configuration and reset both pick the
 * adapter under mutex_, obtain a script from WriteScriptFile and run it through RunScriptFor. A
 * removal is handled on the watch thread itself by KillRunningScript and stopping the UDP channel.
 */
#include "Switchyard/src/ncm_network_config.h"

#include <cerrno>
#include <thread>
#include <vector>

#include "Switchyard/src/channel_manager.h"
#include "Switchyard/src/ncm_net_check.h"
#include "Switchyard/src/settings.h"
#include "VELKLog/log.h"
#include "base/framework/message_loop_proxy.h"
#include "platform/crash_report.h"
#include "platform/paths.h"
#include "platform/net_adapters.h"

namespace switchyard {

namespace {
// Callers treat a failed listing as no adapter, not configured, or an unknown name.
bool ListAdapters(std::vector<velk::platform::NetAdapter>* adapters) {
  std::string error;
  if (velk::platform::ListNetAdapters(adapters, &error)) return true;
  LOG(ERROR) << "GetAdaptersAddresses failed, err=" << error;
  return false;
}
}  // namespace

NCMNetworkConfig* NCMNetworkConfig::GetInstance() {
  static NCMNetworkConfig* instance = new NCMNetworkConfig();  // lives until the process ends
  return instance;
}

NCMNetworkConfig::~NCMNetworkConfig() {
  LOG(INFO) << "NCMNetworkConfig destroyed";
  change_thread_.Stop();
  NCMNetCheck::GetInstance()->DeviceChangeSignal.disconnect(this);
  Close();
}

bool NCMNetworkConfig::Start() {
  // Repeated calls return true without connecting again; started_ becomes true only when Create
  // succeeds, so after a failed Create the next call repeats both steps.
  if (started_) {
    LOG(INFO) << "network config has started!";
    return true;
  }
  NCMNetCheck::GetInstance()->DeviceChangeSignal.connect(this, &NCMNetworkConfig::OnNotifyNcmChangeAsync);
  started_ = Create();
  LOG(INFO) << "NCMNetworkConfig start! bCreate:" << started_.load();
  return started_;
}

void NCMNetworkConfig::Run() {
  // The watch runs before the first configuration, so that a removal during
  // it is seen; arrivals before the task thread runs are dropped as before.
  LOG(INFO) << "NCMNetCheck start!";
  std::thread([] {
    pthread_setname_np(pthread_self(), "ncm_net_check");
    platform::crash::EnsureAltStack();
    NCMNetCheck::GetInstance()->Start();
  }).detach();
  // Blocks this thread through every attempt, pauses included, before change_thread_ is started.
  bool ck = TryConfigureNCMDevices();
  bool started = change_thread_.Start();
  LOG(INFO) << "check net config, bStart:" << started << ", ck:" << ck;
}

bool NCMNetworkConfig::TryConfigureNCMDevices() {
  const Settings& s = GetSettings();
  // Pauses retry_pause_ms after each failure, the last one too: with 3 attempts of 500 ms that is
  // 1.5 s of pauses besides the script runs. A count of zero or less returns false without trying.
  for (int attempt = 0; attempt < s.configure_attempts; ++attempt) {
    if (ConfigureNCMDevices()) {
      LOG(INFO) << "start configure ncm success, start the translation channel!";
      // The UDP channel starts only after success, on whichever thread made the attempt.
      ChannelManager::GetInstance()->StartUdpChannel();
      return true;
    }
    nbase::Thread::Sleep(s.retry_pause_ms);
  }
  return false;
}

bool NCMNetworkConfig::ConfigureNCMDevices() {
  LOG(INFO) << "Checking for enabled NCM network adapter";
  // Held across lookup and script run, so a reset waits for a running configuration; the retry
  // pause in TryConfigureNCMDevices is outside it.
  std::lock_guard<std::mutex> lk(mutex_);
  std::string name = GetNCMInterface();
  if (name.empty()) {
    LOG(INFO) << "No enabled NCM network interface found";
    return false;
  }
  bool ret = ConfigureNCMInterface(name);
  LOG(INFO) << "Configure NCM interface: " << name << ", ret:" << ret;
  return ret;
}

std::string NCMNetworkConfig::GetNCMInterface() {
  LOG(INFO) << "get ncm interface (GetAdaptersAddresses + Description)";
  std::vector<velk::platform::NetAdapter> adapters;
  if (!ListAdapters(&adapters)) return {};
  // Gets the first adapter that is up and running and whose alias contains UsbNcm; the loop below
  // only logs that adapter's description.
  std::string name = ChooseNcmAdapter(adapters);
  if (name.empty()) {
    LOG(INFO) << "No connected NCM interface found";
    return {};
  }
  for (const auto& a : adapters) {
    if (a.name == name) LOG(INFO) << "Found NCM interface: " << name << ", Description: " << a.description;
  }
  return name;
}

bool NCMNetworkConfig::IsInterfaceConfigured(const std::string& name) {
  if (name.empty()) {
    LOG(INFO) << "Interface name is empty, cannot check configuration";
    return false;
  }
  LOG(INFO) << "Checking if interface is already configured: " << name;
  std::vector<velk::platform::NetAdapter> adapters;
  if (!ListAdapters(&adapters)) return false;
  for (const auto& a : adapters) {
    if (a.name != name) continue;
    for (const auto& ip : a.ipv4) {
      LOG(INFO) << "Interface " << name << " current IP: " << ip.address;
      // Exact string match on any IPv4 address of the adapter; the prefix length is not compared.
      if (ip.address == kConfiguredAddress) return true;
    }
  }
  LOG(INFO) << "Interface " << name << " is not configured with " << kConfiguredAddress;
  return false;
}

bool NCMNetworkConfig::ConfigureNCMInterface(const std::string& name) {
  if (name.empty()) {
    LOG(INFO) << "Interface name is empty, cannot configure";
    return false;
  }
  LOG(INFO) << "Configuring NCM interface: " << name;
  // An adapter that already has the address counts as success, so a repeated arrival runs no
  // script.
  if (IsInterfaceConfigured(name)) {
    LOG(INFO) << "Interface " << name << " is already configured, skipping configuration";
    return true;
  }
  std::string path = CreateBatchFile(name);
  if (path.empty()) {
    LOG(ERROR) << "create bat file error, err:" << errno;
    return false;
  }
  // The attempt counts only when the script succeeded and the address is
  // really there: the channels must not start on an unconfigured link.
  bool ok = ExecuteBatchFile(path, name) && IsInterfaceConfigured(name);
  LOG(INFO) << (ok ? "NCM interface configuration completed successfully" : "NCM interface configuration failed");
  return ok;
}

std::string NCMNetworkConfig::WriteScriptFile(ScriptKind kind, const char* fail_text, const char* done_text) {
  // The installed script, when it is safe to run elevated, is the one the
  // polkit action of the install names; else the script is written here.
  std::string why;
  // why is filled only on refusal and is used just for the log; an unknown executable folder also
  // leads to writing the script.
  const std::string installed = UsableInstalledScript(platform::paths::ExecutableDir(), kind, &why);
  if (!installed.empty()) {
    LOG(INFO) << "Using installed adapter script: " << installed;
    return installed;
  }
  LOG(INFO) << "Installed adapter script not used (" << why << "), writing " << kScriptName;
  const std::string folder = ScriptFolder();
  // Both kinds write to the same kScriptName, so a reset replaces the configure script on disk.
  std::string path = WriteScript(folder, ScriptText(kind));
  if (path.empty()) {
    LOG(ERROR) << fail_text << folder << "/" << kScriptName;
    return {};
  }
  LOG(INFO) << done_text << path;
  return path;
}

// The name is unused here; the script receives it as its argument at run time.
std::string NCMNetworkConfig::CreateBatchFile(const std::string& /*name*/) {
  return WriteScriptFile(ScriptKind::kConfigure, "Failed to create batch file: ", "Created new batch file: ");
}

std::string NCMNetworkConfig::CreateResetBatchFile(const std::string& /*name*/) {
  return WriteScriptFile(ScriptKind::kReset, "Failed to create reset batch file: ", "Created reset batch file: ");
}

bool NCMNetworkConfig::RunScriptFor(const std::string& path, const std::string& name) {
  // The name is handed over as an argument only; it must be a name the
  // kernel knows and `ip` reads as one.
  std::vector<velk::platform::NetAdapter> adapters;
  bool known = false;
  if (ListAdapters(&adapters)) {
    // The name is checked against a list fetched now, so an adapter that vanished after it was
    // chosen is refused; a failed listing refuses too.
    for (const auto& a : adapters) known = known || a.name == name;
  }
  if (!known || !IsValidInterfaceName(name)) {
    LOG(ERROR) << "refused interface name [" << name << "]";
    return false;
  }
  const Settings& s = GetSettings();
  const bool direct = MayChangeAddresses();
  // When not direct and s.elevate is empty, argv is empty, RunScript returns -1 and the attempt
  // fails.
  std::vector<std::string> argv = ScriptCommand(path, name, direct, s.elevate);
  int ret = RunScript(argv, s.script_timeout_ms);
  LOG(INFO) << "execute bat, ret:" << ret << ", err:" << (direct ? "direct" : s.elevate);
  // Only exit code 0 succeeds; a failed start, a timeout or a refusal by the script's own checks
  // (exit 2) do not.
  return ret == 0;
}

bool NCMNetworkConfig::ExecuteBatchFile(const std::string& path, const std::string& name) {
  return RunScriptFor(path, name);
}

// Unlike configuration, there is no address check and no retry; with no adapter found nothing is
// run.
void NCMNetworkConfig::ResetNCMDevices() {
  std::lock_guard<std::mutex> lk(mutex_);
  std::string name = GetNCMInterface();
  if (name.empty()) {
    LOG(ERROR) << "ncm interface name empty!";
    return;
  }
  bool ret = ResetNCMInterface(name);
  LOG(INFO) << "reset NCM interface: " << name << ", ret:" << ret;
}

bool NCMNetworkConfig::ResetNCMInterface(const std::string& name) {
  if (name.empty()) {
    LOG(INFO) << "Interface name is empty, cannot reset configure!";
    return false;
  }
  LOG(INFO) << "Reset NCM interface: " << name;
  std::string path = CreateResetBatchFile(name);
  if (path.empty()) {
    LOG(ERROR) << "create bat file error, err:" << errno;
    return false;
  }
  // Unlike ConfigureNCMInterface, the result is not confirmed by reading the adapter's addresses
  // afterwards.
  bool ok = RunScriptFor(path, name);
  LOG(INFO) << (ok ? "NCM interface configuration completed successfully" : "NCM interface configuration failed");
  return ok;
}

void NCMNetworkConfig::OnNotifyNcmChangeAsync(std::string name, WPARAM event) {
  if (event == DBT_DEVICEARRIVAL) {
    LOG(INFO) << "NCM device connected! " << name;
    // Queued so that scripts and retry pauses do not block the watch thread's pump; an arrival
    // before change_thread_ runs is dropped.
    if (change_thread_.IsRunning())
      change_thread_.message_loop_proxy()->PostTask([this] { HandleDeviceConnect(); });
  } else if (event == DBT_DEVICEREMOVECOMPLETE) {
    LOG(INFO) << "NCM device disconnected! " << name;
    // Handled here, not behind a configuration attempt that may be waiting
    // for its script: the process ends at once.
    HandleDeviceDisconnect();
  }
}

void NCMNetworkConfig::HandleDeviceConnect() {
  LOG(INFO) << "Handling device connection";
  if (!TryConfigureNCMDevices()) LOG(ERROR) << "try configure ncm ret:" << false;
}

void NCMNetworkConfig::HandleDeviceDisconnect() {
  LOG(INFO) << "Handling device disconnect";
  // Kills first, which also sets the ending flag, so no later configuration or reset script can
  // start.
  KillRunningScript();
  ChannelManager::GetInstance()->StopUdpChannel(false);
}

}  // namespace switchyard
