// A bound IPv4 datagram socket.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <mutex>

namespace VELK {
namespace sNetwork {

class yCUdp {
 public:
  yCUdp() = default;
  virtual ~yCUdp();
  yCUdp(const yCUdp&) = delete;
  yCUdp& operator=(const yCUdp&) = delete;

  virtual int socket() const { return sock_; }

  // Where a received datagram came from, and the interface it arrived on
  // (IP_PKTINFO; 0 when the kernel did not say).
  struct Arrival {
    in_addr source{};
    int ifindex = 0;
  };

  // Creates the socket and binds it (host null or empty: any address).
  bool Bind(const char* host, uint32_t port, bool broadcast);
  // Waits up to `timeoutSec` whole seconds for a datagram (0: no wait) and
  // receives it. Returns the bytes received, 0 on time-out, a failed wait or
  // a datagram larger than the buffer (dropped), -1 when the receive fails.
  int RecvFrom(char* buffer, uint32_t size, char* host, uint32_t* port, uint32_t timeoutSec,
               Arrival* arrival = nullptr);

  bool SetNoDelay(int on);
  bool SetReuseAddr(int on);
  bool SetRecvTimeout(int ms);
  bool SetSendTimeout(int ms);
  // Reports the size the kernel granted (0 on failure).
  int SetRecvBuffer(int bytes);
  // Windows reported ICMP port-unreachable on a later receive unless told
  // otherwise; Linux does so only for connected sockets, which this one is
  // not: nothing to switch.
  bool SetConnReset(int on);

  sockaddr_in LocalAddress() const { return local_; }

  // Wakes a thread blocked in RecvFrom; the socket stays open.
  void Shutdown();
  // Closes the socket once (later calls do nothing).
  void Close();

 private:
  std::mutex mutex_;  // guards the descriptor against Close/Shutdown races
  int sock_ = -1;
  sockaddr_in local_{};
};

}  // namespace sNetwork
}  // namespace VELK
