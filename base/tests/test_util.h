// Small helpers for the threading tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/framework/message_loop_proxy.h"
#include "base/synchronization/waitable_event.h"
#include "base/thread/framework_thread.h"
#include "tests/support/test_support.h"

namespace nbase_test {

// Polls `done` until it holds or a generous limit passes (the limit only
// keeps a broken build from hanging; it is no performance bound).
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return velk_test::WaitUntil(done, static_cast<int>(limit.count()), 1);
}

// Runs `fn` on the thread's loop and waits until it returned.
inline bool RunOn(nbase::FrameworkThread& t, const std::function<void()>& fn) {
  nbase::WaitableEvent done(true, false);
  if (!t.message_loop_proxy()->PostTask([&] {
        fn();
        done.Signal();
      }))
    return false;
  done.Wait();
  return true;
}

}  // namespace nbase_test
