#include "Ferrylink/src/udp_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Ferrylink/src/relay_key.h"
#include "Ferrylink/src/text_format.h"
#include "VELKLog/log.h"

namespace ferrylink {

CUDPServer::~CUDPServer() {
  const int fd = socket_.exchange(-1);
  if (fd < 0) return;
  DropKey();
  close(fd);
}

void CUDPServer::DropKey() {
  platform::RemoveLocalKey(key_path_, key_);
  if (key_fd_ >= 0) close(key_fd_);
  key_fd_ = -1;
}

bool CUDPServer::Init() {
  std::lock_guard<std::mutex> lock(init_mutex_);
  if (socket_.load() >= 0) {
    LOG(INFO) << "UDP server already bound to port " << port_;
    return true;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG(ERROR) << StringPrintf("Create socket err:%d", errno);
    return false;
  }
  // Loopback only and without address reuse: the pointer input comes from
  // Panelhost on this PC, and no other process may share the port.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(port_);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    const int err = errno;
    close(fd);
    LOG(ERROR) << StringPrintf("UDP bind port:%d err:%d", port_, err);
    return false;
  }
  // Made only once the port is ours: a relay that could not bind leaves
  // the running relay's key alone.
  std::string error;
  if (!platform::MakeLocalKey(RelayKeyName(port_), &key_, &key_fd_, &error, &key_path_)) {
    close(fd);
    LOG(ERROR) << "UDP relay key: " << error;
    return false;
  }
  socket_.store(fd);
  return true;
}

void CUDPServer::Shutdown() {
  const int fd = socket_.load();
  // On an unconnected datagram socket this reports ENOTCONN but still
  // wakes a blocked receive, which then returns 0.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void CUDPServer::UnInit() {
  std::lock_guard<std::mutex> lock(init_mutex_);
  const int fd = socket_.exchange(-1);
  if (fd >= 0) {
    DropKey();
    close(fd);
  }
  printf("UDPServer resource release!\n");
  fflush(stdout);
  LOG(INFO) << "UDPServer resource release!";
}

bool CUDPServer::IsKey(const uint8_t* bytes) const {
  return platform::SameBytes(bytes, key_.data(), key_.size());
}

int CUDPServer::Read(uint8_t* buffer, int size, sockaddr_in* sender) {
  const int fd = socket_.load();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  socklen_t len = sizeof(*sender);
  for (;;) {
    const ssize_t n = recvfrom(fd, buffer, static_cast<size_t>(size), MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(sender), &len);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<int>(n);
  }
}

}  // namespace ferrylink
