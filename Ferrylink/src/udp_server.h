// The local UDP endpoint that receives Panelhost's pointer datagrams.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/local_key.h"

namespace ferrylink {

class CUDPServer {
 public:
  explicit CUDPServer(uint16_t port) : port_(port) {}
  ~CUDPServer();

  CUDPServer(const CUDPServer&) = delete;
  CUDPServer& operator=(const CUDPServer&) = delete;

  // Opens the socket and binds it to the port on 127.0.0.1 only, then
  // makes a new key and stores it in the private runtime folder
  // (relay_key.h), holding the key file's lock while the socket is open;
  // without the key the socket is closed again. A socket that is already
  // open is kept with its key.
  bool Init();
  // Wakes a reader blocked in Read; the socket stays open until UnInit.
  void Shutdown();
  // Removes the key file (while the port is still held, so that it is
  // this relay's key), lets go of its lock and closes the socket. Only call
  // it when no thread reads any more.
  void UnInit();

  // Receives one datagram of at most `size` bytes. Returns -1 when the
  // socket is closed, else the receive result; a result larger than `size`
  // is the length of a datagram that did not fit (it is discarded).
  int Read(uint8_t* buffer, int size, sockaddr_in* sender);

  uint16_t port() const { return port_; }
  // Whether `bytes` (kLocalKeySize of them) are the key of the open socket,
  // compared in constant time. Only call it from the reading thread.
  bool IsKey(const uint8_t* bytes) const;

 private:
  const uint16_t port_;
  std::mutex init_mutex_;
  std::atomic<int> socket_{-1};
  // Removes the key file, then closes the descriptor that holds its lock.
  void DropKey();

  // Set before the socket is published; kept while it is open.
  platform::LocalKey key_{};
  int key_fd_ = -1;  // holds the key file's lock
  std::string key_path_;
};

}  // namespace ferrylink
