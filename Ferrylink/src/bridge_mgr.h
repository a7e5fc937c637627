// The process-wide bridge: its log, the TCP client to the device and the
// UDP relay of Panelhost's pointer input.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Ferrylink/src/bridge_settings.h"
#include "Ferrylink/src/log_throttle.h"
#include "VELKLog/log_rate.h"
#include "Ferrylink/src/tcp_client.h"
#include "Ferrylink/src/udp_server.h"

namespace ferrylink {

// Limits of a relayed pointer datagram.
inline constexpr int kUdpReceiveBuffer = 4096;
inline constexpr int kRelayMessageBuffer = 1024;
inline constexpr int kUdpHeaderSize = 9;

class BridgeMgr {
 public:
  static BridgeMgr* GetInstance();

  int InitLog();
  int InitBridge();
  int StartBridge();
  int UnInitBridge();
  int GetKeyFrame();
  // Relays one received datagram; the SendMsg result, or -1 when the
  // datagram is not a valid pointer packet from this PC that carries the
  // relay's key after its body.
  int ForwardUdpData(const uint8_t* datagram, int length, const sockaddr_in& sender);

 private:
  BridgeMgr();
  ~BridgeMgr();
  void UDPRecvThreadFunc();
  void LogUdpDrop(const char* reason, int length);

  CTCPClient tcp_client_;
  CUDPServer udp_server_;
  std::thread udp_thread_;
  std::atomic<bool> udp_running_{false};

  // Serialises InitBridge and UnInitBridge.
  std::mutex init_mutex_;
  bool log_ready_ = false;
  LogThrottle udp_error_log_{3, std::chrono::seconds(10)};
  LogThrottle udp_drop_log_{5, std::chrono::seconds(10)};
  VELK::sLog::LineBudget udp_length_log_;
};

}  // namespace ferrylink
