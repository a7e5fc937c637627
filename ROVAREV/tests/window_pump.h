// Test helper: a thread that owns MessageWindows and pumps its message
// queue, recording what the windows' handler sees.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ROVAREV/src/subsystem/window/MessageWindow.h"
#include "platform/device_watch.h"
#include "platform/thread_message_queue.h"

namespace velk_test {

struct SeenMessage {
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  // WM_DEVICECHANGE only: the broadcast's fields, copied while it lived.
  DWORD devicetype = 0;
  GUID guid{};
  std::string name;
};

class RecordingHandler : public VELK::sWnd::WindowMessageHandler {
 public:
  bool handle(UINT message, WPARAM wParam, LPARAM lParam) override {
    SeenMessage m;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    if (message == WM_DEVICECHANGE && lParam) {
      auto* b = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
      m.devicetype = b->dbcc_devicetype;
      m.guid = b->dbcc_classguid;
      for (const wchar_t* p = b->dbcc_name; *p; ++p) m.name += static_cast<char>(*p);
    }
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(m);
    cv_.notify_all();
    return true;
  }
  // Waits (with a generous bound) until `n` messages passed `filter`.
  std::vector<SeenMessage> WaitFor(size_t n, std::function<bool(const SeenMessage&)> filter) {
    std::unique_lock<std::mutex> lock(mu_);
    std::vector<SeenMessage> out;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      out.clear();
      for (auto& m : seen_)
        if (filter(m)) out.push_back(m);
      return out.size() >= n;
    });
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SeenMessage> seen_;
};

// Runs `setup` on a new thread (to create windows and register), then pumps
// that thread's queue until Quit.
class PumpThread {
 public:
  explicit PumpThread(std::function<void()> setup, std::function<void()> teardown = nullptr)
      : teardown_(std::move(teardown)) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&, setup] {
      platform::ThreadMessageQueue* queue = platform::ThreadMessageQueue::Current();
      tid_ = queue->thread_id();
      setup();
      {
        std::lock_guard<std::mutex> lock(m);
        ready = true;
        cv.notify_all();
      }
      platform::ThreadMessage msg;
      while (queue->Get(&msg)) queue->Dispatch(msg);
      if (teardown_) teardown_();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ready; });
  }
  ~PumpThread() { Quit(); }
  void Quit() {
    if (!thread_.joinable()) return;
    platform::ThreadMessageQueue::PostToThread(tid_, WM_QUIT, 0, 0);
    thread_.join();
  }
  uint32_t tid() const { return tid_; }

 private:
  std::function<void()> teardown_;  // on the pump thread after its loop
  std::thread thread_;
  uint32_t tid_ = 0;
};

}  // namespace velk_test
