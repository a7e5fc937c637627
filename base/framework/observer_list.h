// ObserverList: observers (not owned) that may be added or removed while the
// list is being walked. Removal during a walk leaves a hole that is compacted
// when the outermost walk ends; observers added during a walk are visited.
#pragma once

#include <algorithm>
#include <vector>

namespace nbase {

template <typename T>
class ObserverList {
 public:
  void AddObserver(T* observer) {
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
      observers_.push_back(observer);
  }

  void RemoveObserver(T* observer) {
    auto it = std::find(observers_.begin(), observers_.end(), observer);
    if (it == observers_.end()) return;
    if (depth_ > 0)
      *it = nullptr;
    else
      observers_.erase(it);
  }

  bool HasObserver(const T* observer) const {
    return std::find(observers_.begin(), observers_.end(), observer) != observers_.end();
  }

  size_t size() const {
    return static_cast<size_t>(std::count_if(observers_.begin(), observers_.end(),
                                             [](T* o) { return o != nullptr; }));
  }

  // Calls fn(observer) for every observer, in the order added.
  template <typename Fn>
  void ForEach(Fn&& fn) {
    ++depth_;
    for (size_t i = 0; i < observers_.size(); ++i) {
      if (T* o = observers_[i]) fn(o);
    }
    if (--depth_ < 1) Compact();
  }

 private:
  void Compact() {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), nullptr), observers_.end());
  }

  std::vector<T*> observers_;
  int depth_ = 0;
};

}  // namespace nbase
