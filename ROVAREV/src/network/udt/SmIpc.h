// The shared-memory message channel of the datagram endpoint. Its channel
// kit does not exist on this platform and nothing selects the channel, so
// it never starts: Start logs and fails, Recv has nothing to give.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace VELK {
namespace sNetwork {

class SmIpc {
 public:
  SmIpc() = default;
  virtual ~SmIpc();

  bool Start(const std::string& name);
  bool Recv(std::string& message, std::string& channel, uint32_t timeoutMs);
  void Stop();

 private:
  std::map<std::string, std::string> map_;
  std::mutex mutex_;
  std::atomic<bool> running_{false};
  std::string name_;
};

}  // namespace sNetwork
}  // namespace VELK
