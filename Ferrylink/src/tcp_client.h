// The TCP connection to the device: connects from a fixed local port, says
// hello, sends a heartbeat about every second, sends queued messages, reads
// the device's length-framed messages, unmasks them and answers the one
// command that needs an answer. Reconnects by itself when the link breaks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Ferrylink/src/bridge_framing.h"
#include "Ferrylink/src/bridge_settings.h"
#include "Ferrylink/src/log_throttle.h"
#include "VELKLog/log_rate.h"

namespace ferrylink {

class CBridgeProtocol;

class CTCPClient {
 public:
  // `protocol` builds and unmasks messages and must outlive the client;
  // null means the process-wide instance, built when first needed.
  CTCPClient(BridgeSettings settings, CBridgeProtocol* protocol);
  ~CTCPClient();

  CTCPClient(const CTCPClient&) = delete;
  CTCPClient& operator=(const CTCPClient&) = delete;

  // Starts the connect thread, or, when it runs, makes it close the current
  // connection and connect anew. Does nothing after UnInit. The device's
  // address and port are read at the first start and kept.
  void StartConnect();
  // Queues one finished message: 0, or -1 when the link is not running or
  // the send queue is full (the message is dropped).
  int SendMsg(const uint8_t* bytes, int length);
  // Stops everything for good.
  int UnInit();

  bool connected() const { return connected_.load(); }

 private:
  // Results of RecvData besides a byte count.
  static constexpr int kRecvTimeout = 0;
  static constexpr int kRecvClosed = -1;
  static constexpr int kRecvSelectError = -2;
  static constexpr int kRecvError = -3;
  static constexpr int kRecvStopped = kFrameReadStopped;

  void ConnectThread();
  bool ConnectOnce(bool verbose);
  int InitSck(bool verbose);
  int ConnectToServer(const std::string& ip, uint16_t port, bool verbose);
  void StartThreads();
  void StopThreads(bool verbose = true);
  void UnInitSck(bool verbose = true);
  int SendData(const uint8_t* bytes, size_t length);
  int RecvData(uint8_t* buffer, int size, int milliseconds);
  // Waits until `fd` is ready for `events` or the stop wake-up fires:
  // 1 ready, 0 time-out, -1 poll error, kRecvStopped on stop.
  int WaitReady(int fd, short events, int milliseconds);
  void RequestReconnect(const char* why);
  CBridgeProtocol& protocol();
  void SetWake();
  void ClearWake();

  void RecvThreadFunc();
  void ParseThreadFunc();
  void SendThreadFunc();
  void HeatbeatThreadFunc();

  const BridgeSettings settings_;
  CBridgeProtocol* const protocol_;

  std::atomic<int> socket_{-1};
  // Readable while the running threads are to stop; every wait polls it.
  int wake_fd_ = -1;

  std::thread recv_thread_;
  std::thread parse_thread_;
  std::thread send_thread_;
  std::thread heartbeat_thread_;
  std::thread connect_thread_;

  std::deque<std::vector<uint8_t>> parse_queue_;
  std::deque<std::vector<uint8_t>> send_queue_;
  std::mutex parse_mutex_;
  std::mutex send_mutex_;
  std::condition_variable parse_cv_;
  std::condition_variable send_cv_;

  std::atomic<bool> run_{false};
  // The device's address and port, read when the connect thread first
  // starts and dialled by every attempt.
  ServerAddress server_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> stop_{false};

  // Connect-thread control: restart requests, broken links and the stop.
  std::mutex connect_mutex_;
  std::condition_variable connect_cv_;
  bool restart_requested_ = false;
  bool link_broken_ = false;
  // Serialises UnInit callers.
  std::mutex uninit_mutex_;
  bool uninit_done_ = false;

  LogThrottle connect_log_{3, std::chrono::seconds(30)};
  LogThrottle queue_full_log_{3, std::chrono::seconds(10)};
  // One line per message sent, and a relayed message is a local sender's.
  VELK::sLog::LineBudget send_log_;
};

}  // namespace ferrylink
