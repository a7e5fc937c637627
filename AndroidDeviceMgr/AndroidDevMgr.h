// The Android device's and camera bar's command channel: 39-byte output
// reports with report number 3, each confirmed by an input report that
// repeats the command.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Wirehub/include/hid.h"

namespace wirehub {

constexpr int kCommandReportId = 3;
constexpr int kCommandReportSize = 39;

enum AndroidDevResult {
  kDevSuccess = 0,
  kDevInvalidHandle = 1,
  kDevInitFailed = 2,
  kDevOpenFailed = 3,
  kDevWriteFailed = 4,
  kDevReadFailed = 5,
  kDevAckError = 14,
};

enum CommandCode : int {
  kCmdPTZCamera = 0x10,
  kCmdStartPTZZoom = 0x11,
  kCmdStopPTZZoom = 0x12,
  kCmdPresetApply = 0x13,
  kCmdPresetSave = 0x14,
  kCmdAutoFraming = 0x16,
  kCmdSmartFraming = 0x17,
  kCmdStartBYOD = 0x18,
  kCmdHeartBeat = 0x19,
  kCmdGetPresetId = 0x1A,
  kCmdGetAutoFraming = 0x1B,
  kCmdGetSmartFraming = 0x1C,
  kCmdStartOOBE = 0x1D,
};

// Builds the command report (39 bytes).
void BuildCommandReport(int cmd, int data, const std::string& value, unsigned char out[kCommandReportSize]);

// True when `ack` (count bytes read from the device) answers `report`: a
// whole command report (id 3) repeating the command, and its data byte too
// when `same_data`. An answer's value is its byte 2.
bool IsCommandAck(const unsigned char* ack, int count, const unsigned char report[kCommandReportSize],
                  bool same_data);

class AndroidDevMgr {
 public:
  AndroidDevMgr(unsigned short vid, unsigned short pid);
  ~AndroidDevMgr();
  bool Init();
  bool Close();
  void SetVidPid(unsigned short vid, unsigned short pid);

  int SendCommand(int cmd, int data, unsigned int checksum, const std::string& value);
  int GetAckHeadData(int cmd, unsigned char* out);
  int Write(const unsigned char* report, int length);
  int Read(unsigned char* buffer, int length);
  std::string ErrorText(int code) const;

  int PTZCameraCtrl(int type);
  int StartPTZZoomCtrl(int zoomType);
  int StopPTZZoomCtrl(int zoomType);
  int PTZPresetApply(int index);
  int PTZPresetSave(int index);
  int AutoFramingCtrl(int status);
  int SmartFramingCtrl(int status);
  int StartBYOD();
  int SendAppHeartBeat(unsigned char* status);
  int GetPTZPresetId(unsigned char* id);
  int GetAutoFramingStatus(unsigned char* status);
  int GetSmartFramingStatus(unsigned char* status);
  int StartOOBESetUp();

 private:
  int WriteWithRetries(const unsigned char* report);
  std::shared_ptr<hid_device> Handle();

  unsigned short vid_;
  unsigned short pid_;
  std::mutex mu_;
  bool open_ = false;
  std::shared_ptr<hid_device> handle_;
  std::map<int, std::string> texts_;
};

}  // namespace wirehub
