// The Android device's and camera bar's transport: host messages become
// device commands, and the library builds the answers itself.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "AndroidDeviceMgr/AndroidDevMgr.h"
#include "Wirehub/common/signal.h"

namespace wirehub {

class HidAndroid_transmit {
 public:
  static HidAndroid_transmit* Instance();
  bool Init(unsigned short vid, unsigned short pid, int kind);
  bool UnInit(const std::string& name);
  int SendHidCommandDispatch(int msgId, const std::string& json);
  bool IsOOBE() const { return oobe_.load(); }
  bool IsInit();
  // The kind the open device was opened as (0 when none is open).
  int OpenedKind();

  int SendHeartBeat();
  int StartBYOD();
  int StartOOBESetUp();
  int SendAutoFramingCtrl(const std::string& json);
  int SendSmartFramingCtrl(const std::string& json);
  int GetAutoFramingStatus();
  int GetSmartFramingStatus();
  int SendPTZCtrl(const std::string& json);
  int SendPresetCtrl(const std::string& json);
  int GetPresetId();
  void ProcessOOBEStatus(bool status);
  void ProcessCameraStatus(bool status);
  int InitCameraStatus();
  int PTZCtrl(int cmd, int type);

  MsgSignal& state_signal() { return state_signal_; }
  MsgSignal& answer_signal() { return answer_signal_; }

 private:
  HidAndroid_transmit() = default;
  std::shared_ptr<AndroidDevMgr> Mgr(const char* what);

  MsgSignal state_signal_;
  MsgSignal answer_signal_;
  std::atomic<int> kind_{0};
  std::mutex mu_;
  bool init_ = false;
  std::atomic<bool> camera_{false};
  std::atomic<bool> oobe_{false};
  std::shared_ptr<AndroidDevMgr> mgr_;
};

}  // namespace wirehub
