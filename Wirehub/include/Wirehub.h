// Wirehub: the device channel library. The host hands over a callback for
// messages from the device, pushes messages to the device and closes the
// channel. A message is an integer id and a JSON text whose "cmd" is the id.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#define WIREHUB_EXPORT __attribute__((visibility("default")))

namespace ChannelManager {

// Result of the exported operations (0 to 2) and of the transports behind
// them (3 to 6, which end in the library's log).
enum ErrorCode : int32_t {
  kSuccess = 0,
  kChannelNotCreated = 1,  // no channel object was created (InitChannel)
  kNoChannel = 2,          // PushMsg before InitChannel or after Close
  kDeviceNotOpen = 3,      // the HID device is not open
  kInvalidHandle = 4,      // the HID device handle is invalid
  kWriteFailed = 5,        // writing to the device or the command failed
  kReadFailed = 6,         // reading failed, timed out or was too short
};

}  // namespace ChannelManager

class IChannel;

class WIREHUB_EXPORT Wirehub {
 public:
  // Called on the library's receive thread "ChannelRecv", one message at a
  // time; the result is ignored.
  using Callback = std::function<int(int, const std::string&)>;

  // The process-wide instance; the first call reads channel_config.json
  // beside the host executable and sets up the library's log.
  static Wirehub& Instance();

  // Creates and starts the channel (an older one is stopped first).
  // 0 on success, 1 when no channel could be created.
  ChannelManager::ErrorCode InitChannel(Callback callback);

  // Queues one message towards the device. 0 when accepted, 2 without a
  // channel. The outcome of the device write is only logged.
  ChannelManager::ErrorCode PushMsg(int msgId, const std::string& json);

  // Stops and releases the channel and ends the supervision of Switchyard
  // (the camera bar's set-up); PushMsg returns 2 afterwards.
  void Close();

  ~Wirehub();
  Wirehub(const Wirehub&) = delete;
  Wirehub& operator=(const Wirehub&) = delete;

 private:
  Wirehub();
  std::shared_ptr<IChannel> channel_;
};
