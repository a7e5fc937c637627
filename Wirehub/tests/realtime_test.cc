// A few behaviours with the real delays: the bridge's nine open attempts
// 3 s apart and a command to a device that never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Wirehub.h"
#include "test_support.h"
#include "tests/peers/device/device_sim.h"

namespace {

const std::string kRoot = wirehub_test::SetUpEnvironment(/*fast_timings=*/false);

using Clock = std::chrono::steady_clock;

TEST(RealTimings, UnansweredCommandAndBridgeThatCannotBeOpened) {
  wirehub_test::Host host;
  wirehub_test::LogCapture log;
  devsim::Device bar(devsim::Options{});
  ASSERT_TRUE(wirehub_test::Plug(bar));
  ASSERT_TRUE(wirehub_test::StartChannel(host.Callback()));
  ASSERT_TRUE(host.WaitFor(0, R"({"cmd":0,"isReady":1})"));

  // no acknowledgement: three reads of 1000 ms each, then result 5
  bar.SetFault(devsim::Fault::kNoAck);
  auto start = Clock::now();
  Wirehub::Instance().PushMsg(12, R"({"cmd":12,"type":0})");
  ASSERT_TRUE(log.WaitFor(google::GLOG_INFO, "send android(bar)data return:5", 60000));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(took, 3000);
  EXPECT_EQ(log.Count(google::GLOG_ERROR, "hid read bytes error"), 3u);
  bar.SetFault(devsim::Fault::kNone);

  // a bridge whose node cannot be opened: nine attempts 3 s apart
  devsim::Options o;
  o.kind = devsim::Kind::kCh567;
  o.node = false;
  devsim::Device bridge(o);
  start = Clock::now();
  ASSERT_TRUE(wirehub_test::Plug(bridge));
  ASSERT_TRUE(log.WaitFor(google::GLOG_INFO, "ch567 plug in init", 120000));
  took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(took, 27000);
  EXPECT_EQ(log.Count(google::GLOG_ERROR, "open ch567 HID failed! trytime:"), 9u);
  EXPECT_EQ(log.Count(google::GLOG_ERROR, "open ch567 HID failed! trytime:9"), 1u);
  bridge.Unplug();
  bar.Unplug();
  ASSERT_TRUE(host.WaitFor(0, R"({"cmd":0,"isReady":0})"));
  Wirehub::Instance().Close();
}

}  // namespace
