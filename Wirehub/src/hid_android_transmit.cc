/*
 * A singleton that turns host messages for an Android device or camera bar into AndroidDevMgr
 * calls and reports the results through two signals. Init creates or re-targets the shared device
 * manager and, once the device opens, records the kind with HidProcess and emits a channel state
 * text; UnInit closes it and clears HidProcess's kind only if it still holds this one.
 * SendHidCommandDispatch routes a message id to one handler, and handlers that read a value build
 * a JSON answer and emit it on answer_signal. mu_ guards init_ and mgr_; handlers copy mgr_ out
 * under the lock and call the device without holding it, while the camera and OOBE flags are
 * atomics updated from the heartbeat.
 */
#include "Wirehub/src/hid_android_transmit.h"

#include "VELKLog/log.h"
#include "Wirehub/common/messages.h"
#include "Wirehub/src/hid_process.h"
#include "Wirehub/src/oobe_process.h"

namespace wirehub {

HidAndroid_transmit* HidAndroid_transmit::Instance() {
  // Allocated once on the first call (function-local static initialisation is thread-safe) and
  // never reclaimed by static teardown.
  static HidAndroid_transmit* instance = new HidAndroid_transmit();
  return instance;
}

bool HidAndroid_transmit::IsInit() {
  std::lock_guard<std::mutex> lk(mu_);
  return init_;
}

int HidAndroid_transmit::OpenedKind() {
  std::lock_guard<std::mutex> lk(mu_);
  // kind_ keeps its last value after UnInit, so the init_ check is what makes this report 0 for a
  // closed device.
  return init_ ? kind_.load() : 0;
}

bool HidAndroid_transmit::Init(unsigned short vid, unsigned short pid, int kind) {
  std::lock_guard<std::mutex> lk(mu_);
  // A repeated Init ignores the new vid/pid and does not touch the device; it only re-publishes
  // the already open kind to HidProcess and returns true.
  if (init_) {
    LOG(INFO) << "android(bar) has init! vid:" << vid << ", pid:" << pid;
    // the device already open stays the channel's device
    HidProcess::Instance()->InitK4ZType(kind_.load());
    return true;
  }
  // The manager outlives UnInit, so a later Init reuses it and only changes its vid/pid.
  if (mgr_) {
    mgr_->SetVidPid(vid, pid);
    LOG(INFO) << "init set vid:" << vid << ", pid:" << pid;
  } else {
    mgr_ = std::make_shared<AndroidDevMgr>(vid, pid);
    LOG(INFO) << "create android device manager! vid:" << vid << ", pid:" << pid;
  }
  if (mgr_->Init()) {
    // the kind changes only once the device is really open
    kind_ = kind;
    HidProcess::Instance()->InitK4ZType(kind);
    state_signal_.emit(0, ChannelInitText(1));
    InitCameraStatus();
    init_ = true;
    LOG(INFO) << "Init finish! vid:" << vid << ", pid:" << pid;
  } else {
    // Init returns true even when the device failed to open; callers learn the outcome from IsInit
    // or OpenedKind.
    init_ = false;
    LOG(INFO) << "Init error! vid:" << vid << ", pid:" << pid;
  }
  return true;
}

bool HidAndroid_transmit::UnInit(const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!init_) {
    LOG(INFO) << "android(bar) has unInit! name:" << name;
    return true;
  }
  // Runs under mu_, so no new handler can fetch mgr_ through Mgr meanwhile; a handler that already
  // copied the pointer may still call the closed manager.
  mgr_->Close();
  camera_ = false;
  oobe_ = false;
  // The compare in ResetK4ZTypeIf keeps a kind that another transport has set since; the
  // closed-state text is emitted only when the reset happened.
  if (HidProcess::Instance()->ResetK4ZTypeIf(kind_.load())) state_signal_.emit(0, ChannelInitText(0));
  init_ = false;
  LOG(INFO) << "UnInit finish, name:" << name;
  return true;
}

std::shared_ptr<AndroidDevMgr> HidAndroid_transmit::Mgr(const char* what) {
  // The text is logged before the lock is taken, and the returned pointer may be null.
  LOG(INFO) << what;
  std::lock_guard<std::mutex> lk(mu_);
  if (!mgr_) LOG(ERROR) << "m_devMgr is null!";
  return mgr_;
}

int HidAndroid_transmit::SendHidCommandDispatch(int msgId, const std::string& json) {
  switch (msgId) {
    case 11: return SendHeartBeat();
    case 12: return StartBYOD();
    case 13: return SendAutoFramingCtrl(json);
    case 14: return GetAutoFramingStatus();
    case 15: return SendSmartFramingCtrl(json);
    case 16: return GetSmartFramingStatus();
    case 18: return SendPTZCtrl(json);
    case 19: return SendPresetCtrl(json);
    case 20: return GetPresetId();
    case 22: return StartOOBESetUp();
    // Ids not listed here are ignored and report 0.
    default: return 0;
  }
}

int HidAndroid_transmit::SendHeartBeat() {
  // The counters are shared by all calls; failures++ % 10 == 0 holds on the 1st, 11th, 21st…
  // failure, so each kind of message is logged once per ten.
  static int failures = 0, successes = 0;
  auto mgr = Mgr(" ");
  if (!mgr) return 5;
  unsigned char status = 0;
  if (mgr->SendAppHeartBeat(&status) != 0) {
    if (failures++ % 10 == 0) LOG(ERROR) << "send Panelhost heart beat error!";
    return 5;
  }
  // Bit 0 is the camera flag and bit 1 the OOBE flag: 0x03 sets both, 0x02 only OOBE; OOBE is
  // handled before the camera.
  bool camera = status & 0x01, oobe = status & 0x02;
  ProcessOOBEStatus(oobe);
  ProcessCameraStatus(camera);
  if (successes++ % 10 == 0)
    LOG(INFO) << "send panelhost heart beat success! cameraStatus:" << camera << ", oobeStatus:" << oobe;
  return 0;
}

void HidAndroid_transmit::ProcessOOBEStatus(bool status) {
  // Only the camera bar tracks OOBE, and only a change is acted on, so the notification and the
  // state text fire on transitions alone.
  if (kind_.load() != kKindCameraBar || status == oobe_.load()) return;
  LOG(INFO) << "m_oobe_status:" << oobe_.load() << ", status:" << status;
  oobe_ = status;
  OOBEProcess::Instance()->NotifyOOBE(status ? 1 : 0);
  // The state text is 2 while OOBE is active and goes back to 1 when it ends.
  state_signal_.emit(0, ChannelInitText(status ? 2 : 1));
}

void HidAndroid_transmit::ProcessCameraStatus(bool status) {
  // Acts only on a change; switching the camera on also opens the PTZ camera, whose result is only
  // logged.
  if (status == camera_.load()) return;
  camera_ = status;
  MsgCameraStatus msg;
  msg.cmd = 21;
  msg.cameraStatus = status ? 1 : 0;
  std::string text = msg.ToJson();
  LOG(INFO) << "set camera status:" << text;
  answer_signal_.emit(21, text);
  if (status) {
    // mgr_ is copied under mu_ and then used outside the lock, as the handlers do through Mgr.
    std::shared_ptr<AndroidDevMgr> mgr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      mgr = mgr_;
    }
    int r = mgr ? mgr->PTZCameraCtrl(1) : 5;
    LOG(INFO) << "after open camera, open PTZ camera, ret:" << r;
  }
}

// Unlike ProcessCameraStatus this emits even without a change; UnInit clears camera_, so a fresh
// Init reports 0 until a heartbeat sets it.
int HidAndroid_transmit::InitCameraStatus() {
  MsgCameraStatus msg;
  msg.cmd = 21;
  msg.cameraStatus = camera_.load() ? 1 : 0;
  std::string text = msg.ToJson();
  LOG(INFO) << "set camera status:" << text;
  answer_signal_.emit(21, text);
  return 0;
}

int HidAndroid_transmit::StartBYOD() {
  auto mgr = Mgr(" ");
  if (!mgr) return 5;
  if (mgr->StartBYOD() != 0) {
    LOG(ERROR) << "send start byod error!";
    return 5;
  }
  LOG(INFO) << "send start byod success!";
  return 0;
}

int HidAndroid_transmit::StartOOBESetUp() {
  auto mgr = Mgr(" ");
  if (!mgr) return 5;
  if (mgr->StartOOBESetUp() != 0) {
    LOG(ERROR) << "start oobe setup error!";
    return 5;
  }
  LOG(INFO) << "start oobe setup success!";
  return 0;
}

namespace {
// A message that cannot be read whole is refused rather than sent with
// numbers it never carried.
template <typename Record>
bool ReadRecord(const std::string& json, Record* rec) {
  // A record counts as read only if parsing succeeds and it is marked complete; the ", " separator
  // appears only when LastError has text.
  if (rec->FromJson(json) && rec->complete) return true;
  LOG(ERROR) << "cannot read message, refused: " << json << (rec->LastError().empty() ? "" : ", ")
             << rec->LastError();
  return false;
}
}  // namespace

int HidAndroid_transmit::SendAutoFramingCtrl(const std::string& json) {
  auto mgr = Mgr(("msg:" + json).c_str());
  if (!mgr) return 5;
  MsgAutoFramingCtrl rec;
  if (!ReadRecord(json, &rec)) return 5;
  // Any non-zero status is sent as 1, for example status 3 becomes 1.
  int value = rec.status != 0 ? 1 : 0;
  if (mgr->AutoFramingCtrl(value) != 0) {
    LOG(ERROR) << "send autoframing error! status:" << rec.status;
    return 5;
  }
  // After auto framing is switched off while the camera is on, the PTZ camera is reopened; its
  // failure is only logged and the call still returns 0.
  if (rec.status == 0 && camera_.load()) {
    int r = mgr->PTZCameraCtrl(1);
    LOG(INFO) << "after close auto framing, open ptz camera, ret:" << r;
  }
  LOG(INFO) << "send auto framing success! type:" << value;
  return 0;
}

int HidAndroid_transmit::SendSmartFramingCtrl(const std::string& json) {
  auto mgr = Mgr(("msg:" + json).c_str());
  if (!mgr) return 5;
  MsgSmartFramingCtrl rec;
  if (!ReadRecord(json, &rec)) return 5;
  int value = rec.status != 0 ? 1 : 0;
  if (mgr->SmartFramingCtrl(value) != 0) {
    LOG(ERROR) << "send smartframing error! status:" << rec.status;
    return 5;
  }
  // Switching smart framing off turns auto framing back on; its result is only logged.
  if (rec.status == 0) {
    int r = mgr->AutoFramingCtrl(1);
    LOG(INFO) << "after close smart framing, open auto framing, ret:" << r;
  }
  LOG(INFO) << "send smart framing success! type:" << value;
  return 0;
}

int HidAndroid_transmit::GetAutoFramingStatus() {
  auto mgr = Mgr(" ");
  if (!mgr) return 5;
  unsigned char s = 0;
  if (mgr->GetAutoFramingStatus(&s) != 0) {
    // On failure s may still hold its initial 0, which is what gets logged.
    LOG(ERROR) << "get autoframing error! status:" << int(s);
    return 5;
  }
  MsgAutoFramingCtrl msg;
  msg.cmd = 13;
  msg.type = 1;
  msg.status = s;
  std::string text = msg.ToJson();
  LOG(INFO) << "get auto framing status:" << text;
  // The answer is emitted under the same id, 13, that the control message uses.
  answer_signal_.emit(13, text);
  return 0;
}

int HidAndroid_transmit::GetSmartFramingStatus() {
  auto mgr = Mgr(" ");
  if (!mgr) return 5;
  unsigned char s = 0;
  if (mgr->GetSmartFramingStatus(&s) != 0) {
    LOG(ERROR) << "get smartframing error! status:" << int(s);
    return 5;
  }
  MsgSmartFramingCtrl msg;
  msg.cmd = 15;
  msg.type = 1;
  msg.status = s;
  std::string text = msg.ToJson();
  LOG(INFO) << "get smart framing status:" << text;
  answer_signal_.emit(15, text);
  return 0;
}

int HidAndroid_transmit::SendPTZCtrl(const std::string& json) {
  auto mgr = Mgr(("msg:" + json).c_str());
  if (!mgr) return 5;
  MsgPTZCtrl rec;
  if (!ReadRecord(json, &rec)) return 5;
  // Status 0 starts the zoom and any other status stops it.
  int cmd = rec.status == 0 ? kCmdStartPTZZoom : kCmdStopPTZZoom;
  if (PTZCtrl(cmd, rec.direction) != 0) {
    LOG(ERROR) << "send ptzctrl error! type:" << rec.direction << ", status:" << rec.status;
    return 5;
  }
  LOG(INFO) << "send ptz ctrl success! cmd:" << cmd << ", type:" << rec.direction;
  return 0;
}

int HidAndroid_transmit::PTZCtrl(int cmd, int type) {
  std::shared_ptr<AndroidDevMgr> mgr;
  {
    std::lock_guard<std::mutex> lk(mu_);
    mgr = mgr_;
  }
  if (!mgr) return 5;
  // Types 4 and 5 are swapped for the device and the rest pass through: direction 4 is sent as 5,
  // and direction 2 stays 2.
  int code = type == 4 ? 5 : type == 5 ? 4 : type;
  bool start = cmd == kCmdStartPTZZoom;
  int r = start ? mgr->StartPTZZoomCtrl(code) : mgr->StopPTZZoomCtrl(code);
  LOG(INFO) << "ptz ctrl, ret:" << r << ", isStart:" << (start ? 1 : 0) << ", cmd:" << cmd
            << ", adapterType:" << code << ", type:" << type;
  // The manager's code is returned unchanged; SendPTZCtrl treats any non-zero value as a failure.
  return r;
}

int HidAndroid_transmit::SendPresetCtrl(const std::string& json) {
  auto mgr = Mgr(("msg:" + json).c_str());
  if (!mgr) return 5;
  MsgPresetCtrl rec;
  if (!ReadRecord(json, &rec)) return 5;
  // Host indexes start at 0 and device preset numbers at 1: index 0 becomes preset 1. A non-zero
  // status saves the preset, and zero applies it.
  int number = rec.index + 1;
  int r = rec.status != 0 ? mgr->PTZPresetSave(number) : mgr->PTZPresetApply(number);
  LOG(INFO) << "preset ctrl, status:" << rec.status << ", index:" << number;
  if (r != 0) {
    LOG(ERROR) << "send preset ctrl error! status:" << rec.status << ", index:" << number;
    return 5;
  }
  return 0;
}

int HidAndroid_transmit::GetPresetId() {
  auto mgr = Mgr(" ");
  if (!mgr) return 5;
  unsigned char id = 0;
  if (mgr->GetPTZPresetId(&id) != 0) {
    LOG(ERROR) << "get preset id error! preset id:" << int(id);
    return 5;
  }
  MsgPresetCtrl msg;
  msg.type = 1;
  msg.status = 0;
  // This is the reverse of SendPresetCtrl's mapping: device id 1 gives index 0, and id 0 gives -1,
  // since the unsigned char is promoted to int before the subtraction.
  msg.index = id - 1;
  std::string text = msg.ToJson();
  LOG(INFO) << "get preset id:" << text;
  answer_signal_.emit(20, text);
  return 0;
}

}  // namespace wirehub
