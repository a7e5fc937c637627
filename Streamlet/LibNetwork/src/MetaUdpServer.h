// The stream receiver: the one observer of the datagram endpoint on the
// stream port. Parses each stream packet, joins the packets of a frame and
// emits every complete frame through FrameSignal.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ROVAREV/src/helper/sigslot.h"
#include "Streamlet/LibNetwork/src/VFrameBuffer.h"
#include "VELKLog/log_rate.h"

namespace VELK {
namespace sNetwork {
class VelkNetUDT;
}
}  // namespace VELK

class MetaUdpServer {
 public:
  // Port of the device's stream; VELK_STREAM_PORT overrides it (tests).
  static constexpr uint32_t kDefaultPort = 9111;
  static uint32_t StreamPort();
  // The device's address, read by the one reader of the device's settings
  // that the bridge to the device uses too (platform/device_settings.h):
  // key "ip" of section "config" in ./config.ini (the host's current
  // folder), else 192.168.42.11. Only its stream is taken.
  static std::string DeviceAddress();

  static std::shared_ptr<MetaUdpServer> GetInstance();

  MetaUdpServer();
  ~MetaUdpServer();
  MetaUdpServer(const MetaUdpServer&) = delete;
  MetaUdpServer& operator=(const MetaUdpServer&) = delete;

  bool StartListen(uint32_t port);
  void Stop();
  bool IsRunning() const { return running_; }

  // The observer callback (one thread, one datagram after another).
  void OnRead(const std::string& host, int port, const std::string& payload);

  VELK::sHelper::sigslot::signal<uint32_t, const std::string&> FrameSignal;

 private:
  std::unique_ptr<VELK::sNetwork::VelkNetUDT> udt_;
  std::atomic<bool> running_{false};
  VFrameBuffer buffer_;
  std::string frame_;
  uint64_t fullFrames_ = 0;
  uint32_t lastFullLog_ = 0;
  bool fullLogStarted_ = false;
  VELK::sLog::LineBudget badDatagramLog_{10, std::chrono::seconds(1)};
};
