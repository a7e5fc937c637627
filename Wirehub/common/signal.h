// A thread-safe signal: slots are keyed by their owner, so an owner can
// disconnect all of its slots; after Disconnect returns no slot of it runs.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace wirehub {

template <typename... Args>
class Signal {
 public:
  using Slot = std::function<void(Args...)>;
  void Connect(const void* owner, Slot slot) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    slots_.emplace_back(owner, std::move(slot));
  }
  void Disconnect(const void* owner) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    std::erase_if(slots_, [&](const auto& s) { return s.first == owner; });
  }
  void Emit(Args... args) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    for (auto& s : slots_) s.second(args...);
  }

 private:
  std::recursive_mutex mu_;
  std::vector<std::pair<const void*, Slot>> slots_;
};

// (message id, JSON text)
using MsgSignal = Signal<int, const std::string&>;
// (device-interface name, event type)
using DeviceSignal = Signal<const std::string&, int>;

}  // namespace wirehub
