// Closures and weak callbacks.
//
// An object that hands out closures bound to itself derives
// SupportWeakCallback and wraps them with ToWeakCallback: once the object is
// destroyed the closure does nothing when called.
//
//   class Worker : public nbase::SupportWeakCallback {
//     void Later() {
//       proxy->PostTask(ToWeakCallback([this] { DoIt(); }));
//     }
//   };
//
// The expiry test and the call are not atomic: destroy the owner on the
// thread that runs its weak callbacks.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace nbase {

using StdClosure = std::function<void()>;

class WeakFlag {};

template <typename T>
class WeakCallback {
 public:
  WeakCallback(const std::weak_ptr<WeakFlag>& weak_flag, const T& t)
      : weak_flag_(weak_flag), t_(t) {}
  WeakCallback(const std::weak_ptr<WeakFlag>& weak_flag, T&& t)
      : weak_flag_(weak_flag), t_(std::move(t)) {}

  template <typename... Args>
  auto operator()(Args&&... args) const {
    using R = std::invoke_result_t<const T&, Args...>;
    if (!weak_flag_.expired()) return t_(std::forward<Args>(args)...);
    if constexpr (!std::is_void_v<R>) return R();
  }

  bool Expired() const { return weak_flag_.expired(); }

 private:
  std::weak_ptr<WeakFlag> weak_flag_;
  T t_;
};

class SupportWeakCallback {
 public:
  SupportWeakCallback() : weak_flag_(std::make_shared<WeakFlag>()) {}
  virtual ~SupportWeakCallback() = default;
  // Copies get a flag of their own: weak callbacks never follow a copy.
  SupportWeakCallback(const SupportWeakCallback&) : weak_flag_(std::make_shared<WeakFlag>()) {}
  SupportWeakCallback& operator=(const SupportWeakCallback&) { return *this; }

  template <typename CallbackType>
  auto ToWeakCallback(CallbackType&& closure) {
    return WeakCallback<std::decay_t<CallbackType>>(GetWeakFlag(),
                                                    std::forward<CallbackType>(closure));
  }

  std::weak_ptr<WeakFlag> GetWeakFlag() const { return weak_flag_; }

 private:
  std::shared_ptr<WeakFlag> weak_flag_;
};

}  // namespace nbase
