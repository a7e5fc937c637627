// The SDK's datagram endpoint: receives datagrams on a UDP socket, splits
// off the optional transport header, acknowledges where it asks for it and
// hands each payload to every observer on that observer's own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ROVAREV/src/network/udt/DeviceSender.h"
#include "ROVAREV/src/network/udt/SmIpc.h"
#include "ROVAREV/src/network/udt/UdtHeader.h"
#include "ROVAREV/src/network/udt/yCUdp.h"
#include "VELKLog/log_rate.h"
#include "base/callback/callback.h"

namespace nbase {
class FrameworkThread;
}

namespace VELK {
namespace sNetwork {

using UdtObserver = std::function<void(const std::string& host, int port, const std::string& payload)>;

class VelkNetUDT : public virtual nbase::SupportWeakCallback {
 public:
  enum : uint32_t { kTransIpc = 1, kTransUdp = 2 };
  // Receive buffer asked of the kernel: a burst of one 4K frame must fit.
  static constexpr int kRecvBufferBytes = 8 << 20;

  VelkNetUDT();
  ~VelkNetUDT() override;
  VelkNetUDT(const VelkNetUDT&) = delete;
  VelkNetUDT& operator=(const VelkNetUDT&) = delete;

  // Adds an observer with a worker thread of its own. Waits for a receive
  // loop that is still ending, so the list never changes under it.
  bool AddObserver(const UdtObserver& callback);
  // Returns the bound UDP port, 0 when the socket did not start, -1 when
  // only the shared-memory channel runs.
  int Start(const std::string& host, uint32_t port, uint32_t transtype);
  void Stop();

  // See UdtSplit: tells payloads from chance headers. Set before Start.
  void SetPayloadCheck(const UdtPayloadCheck& check) { check_ = check; }

  // From the next Start on, UDP datagrams are taken only from the device at
  // `address` (see DeviceSender); others are dropped with a line, before
  // any acknowledgement. False when `address` is not a dotted IPv4
  // address: then no datagram is taken. Without a call every datagram is.
  bool TakeOnlyFrom(const std::string& address);

  // Drops every observer when no receive loop runs (after a failed Start).
  void ClearObservers();

  bool IsRunning() const { return running_; }
  size_t ObserverCount();

 private:
  struct Observer {
    UdtObserver callback;
    std::unique_ptr<nbase::FrameworkThread> thread;
  };

  void OptimizeSock();
  void RecvHandler();
  void RecvIpcHandler();
  void HandleDatagram(const char* data, size_t len, const std::string& host, int port);
  // Whether the UDP loop takes a datagram of `device`'s choice; logs drops.
  bool FromDevice(DeviceSender& device, const yCUdp::Arrival& arrival, const char* host, uint32_t port);
  void DispatchToObservers(const std::string& host, int port, const std::string& payload);
  void RemoveObservers();
  // Waits (bounded) until no receive loop runs; false when one is stuck.
  bool WaitLoopsEnded();

  std::unique_ptr<nbase::FrameworkThread> recvThread_;
  std::unique_ptr<nbase::FrameworkThread> recvIpcThread_;
  std::unique_ptr<nbase::FrameworkThread> sendThread_;
  std::vector<Observer> observers_;
  std::atomic<bool> running_{false};
  std::atomic<uint32_t> active_{0};
  UdtPayloadCheck check_;
  yCUdp udp_;
  SmIpc ipc_;

  std::mutex loopMutex_;
  std::condition_variable loopEnded_;
  int loops_ = 0;  // receive loops posted and not yet ended
  std::optional<DeviceSender> device_;  // guarded by loopMutex_; each loop takes a copy
  // A sender decides how many datagrams ask for an acknowledgement.
  VELK::sLog::LineBudget ackLog_;
  // Any host can send to the port.
  VELK::sLog::LineBudget dropLog_;
};

}  // namespace sNetwork
}  // namespace VELK
