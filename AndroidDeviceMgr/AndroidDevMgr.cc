/*
 * Drives a HID device's command channel. Init opens the third collection listed under the matching
 * vid/pid path. Each command is then built as a 39-byte report with id 3, written with up to three
 * tries, and confirmed by reading up to three input reports that echo it. mu_ guards the ids, the
 * open flag and the handle. I/O works on a shared_ptr copy taken under that lock, so it runs
 * unlocked. Setters send a data byte and want it echoed; getters send data 0 and take the device's
 * answer from byte 2 of the echo.
 */
#include "AndroidDeviceMgr/AndroidDevMgr.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "VELKLog/log.h"
#include "Wirehub/common/settings.h"
#include "Wirehub/src/hid567_transmit.h"

namespace wirehub {

namespace {
// Ack buffers are this size, but each Read asks for only kCommandReportSize (39) bytes, so the
// space past byte 38 stays zero.
constexpr int kAckBufferSize = 64;
}  // namespace

// Layout: byte 0 is report id 3, byte 1 the command, and byte 2 the low 8 bits of data (0x1234
// gives 0x34); bytes 3..6 stay zero. value goes from byte 7 only when it has 1 to 31 bytes: 7 + 31
// = 38 stays inside the 39-byte report, and a longer value is left out entirely.
void BuildCommandReport(int cmd, int data, const std::string& value, unsigned char out[kCommandReportSize]) {
  memset(out, 0, kCommandReportSize);
  out[0] = kCommandReportId;
  out[1] = static_cast<unsigned char>(cmd);
  out[2] = static_cast<unsigned char>(data & 0xFF);
  // bytes 3..6: checksum, always 0
  if (!value.empty() && value.size() < 32) memcpy(out + 7, value.data(), value.size());
}

// The count is checked first so the byte reads stay within a whole report; same_data false is for
// queries whose answer replaces the sent data byte.
bool IsCommandAck(const unsigned char* ack, int count, const unsigned char report[kCommandReportSize],
                  bool same_data) {
  if (count < kCommandReportSize || ack[0] != kCommandReportId || ack[1] != report[1]) return false;
  return !same_data || ack[2] == report[2];
}

AndroidDevMgr::AndroidDevMgr(unsigned short vid, unsigned short pid) : vid_(vid), pid_(pid) {
  // Text for each result code: it covers every AndroidDevResult value, and codes outside 0..15 get
  // the generic text in ErrorText.
  texts_ = {{0, "Success"},
            {1, "Invalid hid handle"},
            {2, "Init hid failed"},
            {3, "Open hid failed"},
            {4, "Write hid failed"},
            {5, "Read hid failed"},
            {6, "Open file failed"},
            {7, "Read file failed"},
            {8, "Write file failed"},
            {9, "Log information is error"},
            {10, "Download log failed"},
            {11, "Update file size error"},
            {12, "Upload file failed"},
            {13, "Update failed"},
            {14, "Recv ack data error"},
            {15, "File name too long"}};
}

AndroidDevMgr::~AndroidDevMgr() = default;

std::string AndroidDevMgr::ErrorText(int code) const {
  auto it = texts_.find(code);
  return it == texts_.end() ? "Common failed." : it->second;
}

void AndroidDevMgr::SetVidPid(unsigned short vid, unsigned short pid) {
  std::lock_guard<std::mutex> lk(mu_);
  vid_ = vid;
  pid_ = pid;
}

bool AndroidDevMgr::Init() {
  const Timings& t = GetTimings();
  // Each attempt runs under mu_ and returns at once on success. A failed attempt sleeps outside
  // the lock, also after the last one. An open_attempts of 0 or less skips opening and returns
  // false.
  for (int n = 1; n <= t.open_attempts; ++n) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      open_ = false;
      int r = hid_init();
      if (r != 0) {
        LOG(ERROR) << "hid_init ret:" << r << ", err:" << HidErrorText(nullptr);
      } else if (hid_device_info* list = hid_enumerate(vid_, pid_)) {
        // Drops any previous handle before searching, so a failed attempt leaves handle_ empty
        // rather than holding the old device.
        handle_.reset();
        // One hidraw node carries all top-level collections; the commands
        // travel on the third one (report id 3).
        std::map<std::string, int> seen;
        for (hid_device_info* d = list; d; d = d->next) {
          LOG(INFO) << "path:" << d->path;
          // seen counts entries per path. The third entry with the same path is opened and the
          // loop stops there, whether the open worked or not; a path listed fewer than three times
          // is never opened.
          if (++seen[d->path] != 3) continue;
          hid_device* dev = hid_open_path(d->path);
          if (dev) {
            handle_ = MakeHidHandle(dev);
            LOG(INFO) << "hid_open_path success: " << d->path;
          } else {
            LOG(ERROR) << "hid_open_path: " << d->path << " failed! err:" << HidErrorText(nullptr);
          }
          break;
        }
        hid_free_enumeration(list);
        if (handle_)
          open_ = true;
        else
          LOG(ERROR) << "hid open error, vid:" << vid_ << ", pid:" << pid_ << ", error:" << HidErrorText(nullptr);
      } else {
        LOG(ERROR) << "hid_enumerate failed! err:" << HidErrorText(nullptr);
      }
      if (open_) return true;
    }
    LOG(ERROR) << "open android hid failed! trytime:" << n;
    SleepMs(t.open_retry_pause);
  }
  LOG(INFO) << "Android hid init finish! vid:" << vid_ << ", pid:" << pid_;
  return false;
}

// Clears only the open flag; handle_ stays until the next Init resets it.
bool AndroidDevMgr::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  open_ = false;
  return true;
}

// Hands out a copy taken under mu_. Write and Read then do their I/O without holding the lock, and
// the device object stays alive even if Init replaces handle_ meanwhile.
std::shared_ptr<hid_device> AndroidDevMgr::Handle() {
  std::lock_guard<std::mutex> lk(mu_);
  return handle_;
}

int AndroidDevMgr::Write(const unsigned char* report, int length) {
  auto handle = Handle();
  if (!handle) {
    LOG(ERROR) << "device handle is invalid";
    return kDevInvalidHandle;
  }
  int r = hid_write_timeout(handle.get(), report, static_cast<size_t>(length), GetTimings().command_io_timeout);
  if (r > 0) return kDevSuccess;
  LOG(ERROR) << "hid write error, ret:" << r << ", error:" << HidErrorText(handle.get());
  return kDevWriteFailed;
}

int AndroidDevMgr::Read(unsigned char* buffer, int length) {
  auto handle = Handle();
  if (!handle) {
    LOG(ERROR) << "device handle is invalid";
    return kDevInvalidHandle;
  }
  // The node also delivers the reports of the other collections: skip every
  // report that is not on the command report id, within the same time.
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(GetTimings().command_io_timeout);
  int count = 0;
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // Clamped so the last read uses a zero wait, a poll, instead of a negative one, which hidapi
    // takes as waiting without limit.
    if (left < 0) left = 0;
    memset(buffer, 0, static_cast<size_t>(length));
    count = hid_read_timeout(handle.get(), buffer, static_cast<size_t>(length), left);
    // A report on another id is read again with the time left. With a 100 ms timeout and a foreign
    // report after 30 ms, the next read waits about 70 ms; once left is 0, the loop stops after
    // that read.
    if (count > 0 && buffer[0] != kCommandReportId && left > 0) continue;
    break;
  }
  // Success needs the full requested length and the command id; a time-out (count 0) or a foreign
  // last report ends as kDevReadFailed.
  if (count >= length && buffer[0] == kCommandReportId) return kDevSuccess;
  LOG(ERROR) << "hid read bytes error, bytes:" << count << ", error:" << HidErrorText(handle.get());
  return kDevReadFailed;
}

// Up to three writes, pausing after every failure including the third; returns the last result.
int AndroidDevMgr::WriteWithRetries(const unsigned char* report) {
  int r = kDevWriteFailed;
  for (int i = 0; i < 3; ++i) {
    r = Write(report, kCommandReportSize);
    if (r == kDevSuccess) break;
    SleepMs(GetTimings().command_retry_pause);
  }
  return r;
}

int AndroidDevMgr::SendCommand(int cmd, int data, unsigned int checksum, const std::string& value) {
  LOG(INFO) << "send command, cmd:" << cmd << ", cmd data:" << data << ", checksum:" << checksum
            << ", value:" << value;
  unsigned char report[kCommandReportSize];
  BuildCommandReport(cmd, data, value, report);
  int r = WriteWithRetries(report);
  if (r != kDevSuccess) {
    LOG(INFO) << "send cmd:" << cmd << ", ret:" << ErrorText(r);
    return r;
  }
  // Up to three reads for an ack that echoes both the command and the data byte; a foreign or
  // mismatched answer costs one try and a pause.
  for (int i = 0; i < 3; ++i) {
    unsigned char ack[kAckBufferSize] = {0};
    if (Read(ack, kCommandReportSize) == kDevSuccess && IsCommandAck(ack, kCommandReportSize, report, true))
      return kDevSuccess;
    SleepMs(GetTimings().command_retry_pause);
  }
  LOG(INFO) << "get cmd ack, cmd:" << cmd << ", ret:" << ErrorText(kDevAckError);
  return kDevAckError;
}

// Query form of SendCommand: it sends data 0, accepts an ack that echoes only the command, and
// stores the ack's byte 2 in *out. On any failure *out is not written, and any write failure is
// returned as kDevWriteFailed, even one caused by a missing handle.
int AndroidDevMgr::GetAckHeadData(int cmd, unsigned char* out) {
  unsigned char report[kCommandReportSize];
  BuildCommandReport(cmd, 0, std::string(), report);
  int r = WriteWithRetries(report);
  if (r != kDevSuccess) {
    auto handle = Handle();
    LOG(ERROR) << "Send " << cmd << " error, ret:" << ErrorText(r) << ", error:" << HidErrorText(handle.get());
    return kDevWriteFailed;
  }
  for (int i = 0; i < 3; ++i) {
    unsigned char ack[kAckBufferSize] = {0};
    if (Read(ack, kCommandReportSize) == kDevSuccess && IsCommandAck(ack, kCommandReportSize, report, false)) {
      *out = ack[2];
      return kDevSuccess;
    }
    SleepMs(GetTimings().command_retry_pause);
  }
  return kDevAckError;
}

int AndroidDevMgr::PTZCameraCtrl(int type) {
  int r = SendCommand(kCmdPTZCamera, type, 0, {});
  LOG(INFO) << "PTZ camera ctrl, type:" << type << ", ret:" << ErrorText(r);
  return r;
}
int AndroidDevMgr::StartPTZZoomCtrl(int zoomType) {
  int r = SendCommand(kCmdStartPTZZoom, zoomType, 0, {});
  LOG(INFO) << "Start PTZ zoom ctrl, zoomType:" << zoomType << ", ret:" << ErrorText(r);
  return r;
}
int AndroidDevMgr::StopPTZZoomCtrl(int zoomType) {
  int r = SendCommand(kCmdStopPTZZoom, zoomType, 0, {});
  LOG(INFO) << "Stop PTZ zoom ctrl, zoomType:" << zoomType << ", ret:" << ErrorText(r);
  return r;
}
int AndroidDevMgr::PTZPresetApply(int index) {
  int r = SendCommand(kCmdPresetApply, index, 0, {});
  LOG(INFO) << "PTZ preset apply type:" << index << ", ret:" << ErrorText(r);
  return r;
}
int AndroidDevMgr::PTZPresetSave(int index) {
  int r = SendCommand(kCmdPresetSave, index, 0, {});
  LOG(INFO) << "PTZ preset save type:" << index << ", ret:" << ErrorText(r);
  return r;
}
int AndroidDevMgr::AutoFramingCtrl(int status) {
  int r = SendCommand(kCmdAutoFraming, status, 0, {});
  LOG(INFO) << "AutoFraming ctrl, ret:" << ErrorText(r);
  return r;
}
int AndroidDevMgr::SmartFramingCtrl(int status) {
  int r = SendCommand(kCmdSmartFraming, status, 0, {});
  LOG(INFO) << "SmartFraming ctrl, ret:" << ErrorText(r);
  return r;
}
int AndroidDevMgr::StartBYOD() {
  int r = SendCommand(kCmdStartBYOD, 0, 0, {});
  LOG(INFO) << "Start BYOD, ret:" << ErrorText(r);
  return r;
}
int AndroidDevMgr::StartOOBESetUp() {
  int r = SendCommand(kCmdStartOOBE, 0, 0, {});
  LOG(INFO) << "Start OOBE setup, ret:" << ErrorText(r);
  return r;
}
int AndroidDevMgr::SendAppHeartBeat(unsigned char* status) {
  // Shared by all instances: the line is logged on calls 0, 10, 20 and so on, while every call
  // still queries the device.
  static int calls = 0;
  int r = GetAckHeadData(kCmdHeartBeat, status);
  if (calls++ % 10 == 0)
    LOG(INFO) << "Start heart beat, ret:" << ErrorText(r) << ", value:" << int(*status) << ", status:" << int(*status);
  return r;
}
int AndroidDevMgr::GetPTZPresetId(unsigned char* id) {
  int r = GetAckHeadData(kCmdGetPresetId, id);
  LOG(INFO) << "get preset id, ret:" << r << ", pid:" << int(*id);
  return r;
}
int AndroidDevMgr::GetAutoFramingStatus(unsigned char* status) {
  int r = GetAckHeadData(kCmdGetAutoFraming, status);
  LOG(INFO) << "get autoframing status, ret:" << r << ", status:" << int(*status);
  return r;
}
int AndroidDevMgr::GetSmartFramingStatus(unsigned char* status) {
  int r = GetAckHeadData(kCmdGetSmartFraming, status);
  LOG(INFO) << "get smartframing status, ret:" << r << ", status:" << int(*status);
  return r;
}

}  // namespace wirehub
