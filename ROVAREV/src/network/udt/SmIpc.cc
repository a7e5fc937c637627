/*
 * Start always fails here, so running_ never becomes true, Stop does nothing, and Recv returns no
 * message.
 */
#include "ROVAREV/src/network/udt/SmIpc.h"

#include <chrono>
#include <thread>

#include "VELKLog/log.h"

namespace VELK {
namespace sNetwork {

SmIpc::~SmIpc() { Stop(); }

bool SmIpc::Start(const std::string& name) {
  name_ = name;
  LOG(ERROR) << "ipc channel unavailable on this platform, name:" << name;
  running_ = false;
  return false;
}

bool SmIpc::Recv(std::string& message, std::string& channel, uint32_t timeoutMs) {
  message.clear();
  channel = name_;
  // A caller looping on Recv waits timeoutMs per call instead of spinning.
  std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
  return false;
}

void SmIpc::Stop() {
  if (!running_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  map_.clear();
  running_ = false;
}

}  // namespace sNetwork
}  // namespace VELK
