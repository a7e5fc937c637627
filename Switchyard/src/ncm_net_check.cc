/*
 * Turns device-change messages sent to a hidden message window into DeviceChangeSignal emissions
 * for the two watched device names. Start runs on its own thread. It creates the window with this
 * object as handler, registers it for HID and USB device-interface notifications, then pumps that
 * thread's queue. So processMessage runs on that same thread. There it upper-cases the interface
 * name and emits only arrival and removal-complete events.
 */
#include "Switchyard/src/ncm_net_check.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "VELKLog/log.h"
#include "platform/device_watch.h"
#include "platform/thread_message_queue.h"
#include "platform/wide_text.h"

namespace switchyard {

namespace {
constexpr const char* kWatchedNames[] = {"USB#VID_351E&PID_0268#", "USB#VID_351E&PID_026F#"};
constexpr DWORD kDevTypDeviceInterface = 5;
}  // namespace

bool IsWatchedDeviceName(const std::string& name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (const char* w : kWatchedNames) {
    if (upper.find(w) != std::string::npos) return true;
  }
  return false;
}

NCMNetCheck* NCMNetCheck::GetInstance() {
  // Created once on first call and not deleted here, so the detached watch thread can keep using
  // the window and signal.
  static NCMNetCheck* instance = new NCMNetCheck();  // lives until the process ends
  return instance;
}

NCMNetCheck::NCMNetCheck() : window_(nullptr, L"NCMNetCheckWindowClass", this) {}

NCMNetCheck::~NCMNetCheck() {
  LOG(INFO) << "NCMNetCheck destroyed";
  DeviceChangeSignal.disconnect_all();
}

void NCMNetCheck::Start() {
  if (!window_.Create(this)) {
    LOG(ERROR) << "createWindow message window err:" << errno;
    return;
  }
  const struct {
    const GUID* guid;
    const char* label;
  } classes[] = {{&velk::platform::kGuidDevinterfaceHid, "GUID_HID"},
                 {&velk::platform::kGuidDevinterfaceUsbDevice, "GUID_USB"}};
  for (const auto& c : classes) {
    // A failed registration is only logged: the other class is still tried and the pump still
    // starts.
    if (velk::platform::RegisterDeviceNotification(reinterpret_cast<uintptr_t>(window_.hwnd()), *c.guid) == 0) {
      LOG(ERROR) << "regist GUID[" << velk::platform::GuidToString(*c.guid) << "] name[" << c.label
                 << "] err:" << errno;
    } else {
      LOG(INFO) << "regist GUID[" << velk::platform::GuidToString(*c.guid) << "] name[" << c.label << "] success";
    }
  }
  platform::ThreadMessageQueue* queue = platform::ThreadMessageQueue::Current();
  platform::ThreadMessage msg;
  while (queue->Get(&msg)) queue->Dispatch(msg);
}

bool NCMNetCheck::processMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // Any device change with a broadcast header counts as handled, watched or not; false leaves
  // other messages to other handling.
  if (message != WM_DEVICECHANGE || lParam == 0) return false;
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
  const DWORD type = header->dbch_devicetype;
  std::string name;
  if (type == kDevTypDeviceInterface) {
    const auto* di = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
    name = velk::platform::WideToUtf8(di->dbcc_name);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  VELK::sLog::wlogI("NCMNetCheck::processMessage", "devicetype:0x%x, type:0x%x, name:%s", type,
        static_cast<unsigned>(wParam), name.c_str());
  if (type == kDevTypDeviceInterface && IsWatchedDeviceName(name) &&
      (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)) {
    // Slots run synchronously on the watch thread with lock_ held, so a slot that blocks stalls
    // the message pump.
    std::lock_guard<std::mutex> lk(lock_);
    DeviceChangeSignal.emit(name, wParam);
  }
  return true;
}

}  // namespace switchyard
