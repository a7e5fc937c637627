// The message-handler thread: thread messages and thread timers reach the
// handler table; a bounded Stop gives up on a blocked thread without
// killing it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <string>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/framework/message_loop_proxy.h"
#include "libs/LibBaseext/NKMsgFrameThread.h"
#include "platform/thread_message_queue.h"

using namespace std::chrono_literals;

namespace {

constexpr UINT kMsgWork = WM_USER + 10;
constexpr UINT kMsgBlock = WM_USER + 11;
constexpr UINT kMsgStartTimer = WM_USER + 12;

class Worker : public NKMsgFrameThread {
 public:
  Worker() : NKMsgFrameThread("msg_worker") {
    std::lock_guard<std::recursive_mutex> lock(m_handlerLock);
    m_handlers[kMsgWork] = [this](WPARAM w, LPARAM l) { return Record(kMsgWork, w, l); };
    m_handlers[kMsgBlock] = [this](WPARAM, LPARAM) {
      std::unique_lock<std::mutex> lock(mu_);
      blocked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return release_; });
      return true;
    };
    m_handlers[kMsgStartTimer] = [](WPARAM id, LPARAM period) {
      platform::ThreadMessageQueue::SetTimer(0, id, static_cast<uint32_t>(period));
      return true;
    };
    m_handlers[WM_TIMER] = [this](WPARAM w, LPARAM l) {
      platform::ThreadMessageQueue::KillTimer(0, w);
      return Record(WM_TIMER, w, l);
    };
    // A later registration replaces the earlier one.
    m_handlers[kMsgWork + 100] = [](WPARAM, LPARAM) { return false; };
    RegisterMsgHandler(kMsgWork + 100, [this](WPARAM w, LPARAM l) {
      return Record(kMsgWork + 100, w, l);
    });
  }
  ~Worker() override { Stop(60000); }

  struct Seen {
    UINT msg;
    WPARAM w;
    LPARAM l;
  };
  std::vector<Seen> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return seen_.size() >= n; });
    return seen_;
  }
  void WaitBlocked() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return blocked_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    release_ = true;
    cv_.notify_all();
  }

 private:
  bool Record(UINT msg, WPARAM w, LPARAM l) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back({msg, w, l});
    cv_.notify_all();
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  bool blocked_ = false;
  bool release_ = false;
};

TEST(NKMsgFrameThread, ThreadMessagesAndTimersReachHandlers) {
  Worker worker;
  EXPECT_FALSE(worker.IsRunning());
  EXPECT_FALSE(worker.PostThreadMsg(kMsgWork, 1, 2));
  ASSERT_TRUE(worker.Start());
  EXPECT_FALSE(worker.Start());  // it has a loop already
  EXPECT_TRUE(worker.IsRunning());

  EXPECT_TRUE(worker.PostThreadMsg(kMsgWork, 1, -2));
  EXPECT_TRUE(worker.PostThreadMsg(WM_USER + 99, 0, 0));  // no handler: nothing happens
  EXPECT_TRUE(worker.PostThreadMsg(kMsgWork + 100, 3, 4));
  EXPECT_TRUE(worker.PostThreadMsg(kMsgStartTimer, 0, 10));
  auto seen = worker.WaitFor(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].msg, kMsgWork);
  EXPECT_EQ(seen[0].w, 1u);
  EXPECT_EQ(seen[0].l, -2);
  EXPECT_EQ(seen[1].msg, kMsgWork + 100);
  EXPECT_EQ(seen[1].w, 3u);
  EXPECT_EQ(seen[2].msg, WM_TIMER);
  EXPECT_NE(seen[2].w, 0u);  // the timer id

  // Posted closures run on the same thread, interleaved with the messages.
  std::atomic<bool> ran{false};
  worker.message_loop_proxy()->PostTask([&] {
    ran = true;
    worker.PostThreadMsg(kMsgWork, 5, 6);
  });
  seen = worker.WaitFor(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(ran);
  EXPECT_EQ(seen[3].w, 5u);
  worker.Stop(60000);
  EXPECT_FALSE(worker.IsRunning());
  EXPECT_TRUE(worker.cleaning());
  worker.Stop(100);  // stopped already: returns at once
}

TEST(NKMsgFrameThread, StopNeverStartedReturns) {
  Worker worker;
  worker.Stop(100);
  EXPECT_FALSE(worker.IsRunning());
}

// Collects what the process writes to standard error (where log lines go
// before the log files are set up) while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(2);
    file_ = std::tmpfile();
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() { Restore(); }
  std::string Text() {
    Restore();
    std::string text;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  FILE* file_ = nullptr;
};

TEST(NKMsgFrameThread, StopGivesUpOnABlockedHandler) {
  Worker worker;
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.PostThreadMsg(kMsgBlock, 0, 0));
  worker.WaitBlocked();
  const uint32_t tid = worker.thread_id();
  StderrCapture log;
  worker.Stop(500);  // returns after the time-out; the thread is not killed
  EXPECT_FALSE(worker.IsRunning());
  EXPECT_FALSE(worker.cleaning());
  const std::string expected = "wait thread stop timeout, TerminateThread! entry cleaning:[false]"
                               "[msg_worker]tid:" + std::to_string(tid) + "]";
  EXPECT_NE(log.Text().find(expected), std::string::npos);
  // The handler finishes later; the thread then ends by itself, and the
  // destructor waits for it before the object goes.
  worker.Release();
}

}  // namespace
