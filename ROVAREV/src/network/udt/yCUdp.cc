/*
 * Wraps one IPv4 datagram socket. Bind creates and binds it with IP_PKTINFO on; RecvFrom polls,
 * then reads one datagram without blocking and reports its source and arrival interface; the Set
 * calls adjust socket options. Bind, Shutdown and Close take mutex_ around the descriptor, while
 * RecvFrom reads sock_ once and uses that copy. Shutdown wakes a pending poll and keeps the
 * descriptor; Close releases it.
 */
#include "ROVAREV/src/network/udt/yCUdp.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace VELK {
namespace sNetwork {

yCUdp::~yCUdp() { Close(); }

bool yCUdp::Bind(const char* host, uint32_t port, bool broadcast) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Rebinding closes the earlier socket first.
  if (sock_ >= 0) {
    ::close(sock_);
    sock_ = -1;
  }
  sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0) {
    std::printf("UDP create socket error! \n");
    std::fflush(stdout);
    return false;
  }
  local_ = sockaddr_in{};
  local_.sin_family = AF_INET;
  local_.sin_port = htons(static_cast<uint16_t>(port));
  local_.sin_addr.s_addr = htonl(INADDR_ANY);
  // A host that is not a dotted IPv4 address fails the bind; the new socket stays in sock_ until
  // Close or the next Bind.
  if (host && *host && inet_pton(AF_INET, host, &local_.sin_addr) != 1) {
    std::printf("UDP bind addr fail!\n");
    std::fflush(stdout);
    return false;
  }
  // No SO_REUSEADDR for the plain case: on Linux it would let a second
  // process bind the same port and take part of the stream.
  const int on = 1;
  if (broadcast && setsockopt(sock_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return false;
  // Each datagram tells the interface it arrived on.
  if (setsockopt(sock_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return false;
  if (::bind(sock_, reinterpret_cast<sockaddr*>(&local_), sizeof local_) != 0) {
    std::printf("UDP bind addr fail!\n");
    std::fflush(stdout);
    return false;
  }
  // With port 0 the kernel picks the port; getsockname reads it back so LocalAddress reports it.
  if (port == 0) {
    socklen_t len = sizeof local_;
    getsockname(sock_, reinterpret_cast<sockaddr*>(&local_), &len);
  }
  return true;
}

int yCUdp::RecvFrom(char* buffer, uint32_t size, char* host, uint32_t* port, uint32_t timeoutSec,
                    Arrival* arrival) {
  const int fd = sock_;
  if (fd < 0) return -1;
  if (timeoutSec > 0) {
    pollfd p{fd, POLLIN, 0};
    // timeoutSec is whole seconds, converted to poll's milliseconds.
    const int r = ::poll(&p, 1, static_cast<int>(timeoutSec * 1000));
    if (r <= 0) return 0;
    if (!(p.revents & POLLIN)) return 0;  // shut down: the caller checks its run flag
  }
  sockaddr_in from{};
  iovec iov{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{&from, sizeof from, &iov, 1, control, sizeof control, 0};
  // MSG_TRUNC makes recvmsg return the datagram's full length even when cut to fit, which the next
  // check uses; MSG_DONTWAIT keeps the call from blocking when nothing is queued or poll was
  // skipped.
  const ssize_t n = ::recvmsg(fd, &msg, MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
  // With a 65536-byte buffer, a 70000-byte datagram returns 0.
  if (static_cast<size_t>(n) > size) return 0;  // larger than any stream packet: dropped
  if (host) inet_ntop(AF_INET, &from.sin_addr, host, INET_ADDRSTRLEN);
  if (port) *port = ntohs(from.sin_port);
  if (arrival) {
    *arrival = Arrival{};
    arrival->source = from.sin_addr;
    // The last IP_PKTINFO message wins; ifindex stays 0 if none came.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      arrival->ifindex = info.ipi_ifindex;
    }
  }
  return static_cast<int>(n);
}

bool yCUdp::SetNoDelay(int on) { return setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0; }
bool yCUdp::SetReuseAddr(int on) { return setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0; }

bool yCUdp::SetRecvTimeout(int ms) {
  // Milliseconds split into seconds and microseconds: 3000 gives {3, 0}, 1500 gives {1, 500000}.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool yCUdp::SetSendTimeout(int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return setsockopt(sock_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

int yCUdp::SetRecvBuffer(int bytes) {
  // The forced form passes the system limit when the process may do so.
  if (setsockopt(sock_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  int granted = 0;
  socklen_t len = sizeof granted;
  if (getsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) return 0;
  return granted;
}

bool yCUdp::SetConnReset(int) { return sock_ >= 0; }

void yCUdp::Shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  // shutdown keeps the descriptor open, so a RecvFrom that copied sock_ still holds a valid fd and
  // its poll wakes.
  if (sock_ >= 0) ::shutdown(sock_, SHUT_RDWR);
}

void yCUdp::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sock_ >= 0) {
    ::close(sock_);
    sock_ = -1;
  }
}

}  // namespace sNetwork
}  // namespace VELK
