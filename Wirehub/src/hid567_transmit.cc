/*
 * Opens and closes the CH567 bridge's HID interface 4 and performs its I/O through the hid API,
 * keeping one handle under mu_. Init retries enumeration and open, records the kind with
 * HidProcess, and emits the channel-init text on signal_. UnInit drops the handle and emits the
 * closing text only when the bridge was the channel's device. SendData and RecvData copy the
 * handle under the lock and do their I/O outside it, returning codes that match
 * ChannelManager::ErrorCode.
 */
#include "Wirehub/src/hid567_transmit.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "VELKLog/log.h"
#include "Wirehub/common/messages.h"
#include "Wirehub/common/settings.h"
#include "Wirehub/src/hid_process.h"
#include "Wirehub/src/sysfs.h"

namespace wirehub {

HidHandle MakeHidHandle(hid_device* dev) {
  // A null device gives an empty handle, so callers test the handle rather than the pointer.
  return dev ? HidHandle(dev, [](hid_device* d) { hid_close(d); }) : HidHandle();
}

std::string UsbInterfaceOfPath(const std::string& path) {
  HidrawNode node;
  return FindHidrawNode(path, &node) ? node.usb_interface : std::string();
}

std::string HidErrorText(hid_device* dev) {
  const wchar_t* e = hid_error(dev);
  // "0" stands for no error, which keeps the log lines uniform.
  if (!e) return "0";
  std::wstring w(e);
  // Each wide character is narrowed to char one at a time.
  return std::string(w.begin(), w.end());
}

Hid567_transmit* Hid567_transmit::Instance() {
  static Hid567_transmit* instance = new Hid567_transmit();
  return instance;
}

bool Hid567_transmit::Init(unsigned short vid, unsigned short pid, const std::string& childMi04) {
  const Timings& t = GetTimings();
  LOG(INFO) << "vid:" << vid << ", pid:" << pid << ",mi_04:" << childMi04;
  // The scan names the bridge's interface 4 by its USB interface (e.g. 1-2:1.4).
  std::string key = childMi04;
  // Lower-cased so it compares equal to the interface names found for hidraw paths.
  std::transform(key.begin(), key.end(), key.begin(), ::tolower);
  LOG(INFO) << "key_mi_04:" << key;
  for (int n = 1; n <= t.open_attempts; ++n) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Each attempt starts closed, so a failed attempt leaves IsOpen false.
      open_ = false;
      int r = hid_init();
      if (r != 0) {
        LOG(ERROR) << "hid_init ret:" << r << ", err:" << HidErrorText(nullptr);
      } else {
        vid_ = vid;
        pid_ = pid;
        hid_device_info* list = hid_enumerate(vid, pid);
        if (!list) {
          LOG(ERROR) << "hid_enumerate failed! err:" << HidErrorText(nullptr);
        } else {
          handle_.reset();
          for (hid_device_info* d = list; d; d = d->next) {
            LOG(INFO) << "path:" << d->path;
            if (d->interface_number != 4) continue;
            // With an empty key, any interface 4 path is accepted.
            if (!key.empty() && UsbInterfaceOfPath(d->path) != key) continue;
            hid_device* dev = hid_open_path(d->path);
            if (!dev) {
              LOG(ERROR) << "hid_open_path: " << d->path << " failed! err:" << HidErrorText(nullptr);
              // A failed open stops the search of this list; the attempt then counts as failed
              // unless a handle was already set.
              break;
            }
            handle_ = MakeHidHandle(dev);
          }
          hid_free_enumeration(list);
          if (handle_)
            open_ = true;
          else
            LOG(ERROR) << "open ch567 hid device failed!";
        }
      }
      if (open_) {
        // the kind changes only once the bridge is really open
        HidProcess::Instance()->InitK4ZType(kKindCh567);
      }
    }
    // Checked after the lock is released. The signal carries message id 0 with ChannelInitText(1).
    if (IsOpen()) {
      std::string text = ChannelInitText(1);
      signal_.emit(0, text);
      LOG(INFO) << "open ch567 HID suc! json:" << text;
      return true;
    }
    LOG(ERROR) << "open ch567 HID failed! trytime:" << n;
    SleepMs(t.open_retry_pause);
  }
  return false;
}

bool Hid567_transmit::UnInit() {
  LOG(INFO) << "UnInit hid transmit...";
  std::lock_guard<std::mutex> lk(mu_);
  // Closing an already closed transmitter succeeds without emitting any signal.
  if (!open_ && !handle_) {
    LOG(INFO) << "ch567 hid transmit is not open";
    return true;
  }
  open_ = false;
  handle_.reset();
  // The host hears of the closing only when the bridge was the channel's device.
  if (HidProcess::Instance()->ResetK4ZTypeIf(kKindCh567)) {
    std::string text = ChannelInitText(0);
    signal_.emit(0, text);
    LOG(INFO) << "UnInit hid transmit suc, json:" << text;
  } else {
    LOG(INFO) << "UnInit hid transmit suc, another device is in use";
  }
  return true;
}

bool Hid567_transmit::IsOpen() {
  std::lock_guard<std::mutex> lk(mu_);
  return open_;
}

int Hid567_transmit::SendData(const unsigned char* data, int length) {
  const Timings& t = GetTimings();
  unsigned char buffer[kFrameSize] = {0};
  // Byte 0 is the report number 0, so a payload holds at most kFrameSize - 1 bytes; the whole
  // zero-padded frame is written each time.
  if (length < 0 || length > static_cast<int>(kFrameSize) - 1) {
    LOG(ERROR) << "hid write error ret:" << -1 << ", err:frame of " << length << " bytes";
    return 5;
  }
  memcpy(buffer + 1, data, static_cast<size_t>(length));
  int ret = 0;
  std::string error = "0";
  // Up to three writes are tried, each re-reading the handle, so a reopen between attempts is
  // picked up. A closed device stops the retries at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    HidHandle handle;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!open_) {
        LOG(ERROR) << "hid not init!";
        return 3;
      }
      handle = handle_;
    }
    if (!handle) {
      LOG(ERROR) << "device handle is invalid";
      return 4;
    }
    ret = hid_write(handle.get(), buffer, sizeof buffer);
    if (ret > 0) {
      LOG(INFO) << "hid write success!" << ",err:0";
      return 0;
    }
    error = HidErrorText(handle.get());
    LOG(ERROR) << "hid_write ret:" << ret << ", err:" << error;
    SleepMs(t.ch567_write_pause);
  }
  LOG(ERROR) << "hid write error ret:" << ret << ", err:" << error;
  return 5;
}

int Hid567_transmit::RecvData(unsigned char* buffer, int size, int* received) {
  static int not_open_count = 0;
  HidHandle handle;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!open_) {
      // Logs only on the first call made while closed and on every thousandth call after it.
      if (not_open_count++ % 1000 == 0) LOG(ERROR) << "not init!";
      *received = 0;
      return 3;
    }
    handle = handle_;
  }
  if (!handle) {
    LOG(ERROR) << "device handle is invalid";
    return 4;
  }
  int n = hid_read_timeout(handle.get(), buffer, static_cast<size_t>(size), GetTimings().ch567_read_timeout);
  *received = n;
  // Success needs more than 6 bytes. A time-out (0), an error (-1) or a short read all give 6,
  // while *received keeps the raw count.
  return n > 6 ? 0 : 6;
}

}  // namespace wirehub
