// Whose socket sent a datagram to the relay. Every local process can send to
// the relay's loopback port; the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag for UDP) name the user that made each UDP
// socket holding the sender's port, without anything in the datagram.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ferrylink {

// The users of the UDP sockets of this network namespace that can have sent
// an IPv4 datagram from `source`'s port: every IPv4 socket and every IPv6
// socket that also sends IPv4 holding that port, whatever address it is
// bound to (a socket chooses any local address as the source of what it
// sends, IP_PKTINFO or IPV6_PKTINFO, without privilege). IPv6-only sockets
// cannot send IPv4 and are left out. False with `err` (an errno value) when
// the kernel cannot be asked.
bool UdpSocketOwners(const sockaddr_in& source, std::vector<uid_t>* owners, int* err);

// Accepts datagrams only when every socket that holds their source port is
// of this process's effective user or of root. The answer for a source
// address and port is kept for `keep`, so that a stream of pointer events
// costs one question to the kernel per `keep` and source.
class UdpSenderCheck {
 public:
  enum class Verdict {
    kAccepted,
    kOtherUser,   // a socket of another user holds the port (`uid`)
    kNoSocket,    // no socket holds the port any more: whose it was is unknown
    kCannotTell,  // the kernel could not be asked (`err`)
  };
  struct Result {
    Verdict verdict = Verdict::kCannotTell;
    uid_t uid = 0;
    int err = 0;
  };

  explicit UdpSenderCheck(std::chrono::milliseconds keep = std::chrono::milliseconds(1000)) : keep_(keep) {}

  Result Check(const sockaddr_in& sender);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Result result;
    Clock::time_point until;
  };
  static Result Ask(const sockaddr_in& sender);

  const std::chrono::milliseconds keep_;
  std::mutex mutex_;
  std::unordered_map<uint64_t, Entry> kept_;
};

}  // namespace ferrylink
