// Which device the channel opens at start and how it follows plug events
// (uevents from the simulated devices over the uevent socket).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Wirehub.h"
#include "test_support.h"
#include "tests/peers/device/device_sim.h"

namespace {

const std::string kRoot = wirehub_test::SetUpEnvironment();
const std::string kReady0 = R"({"cmd":0,"isReady":0})";
const std::string kReady1 = R"({"cmd":0,"isReady":1})";
const std::string kHeartbeat = R"({"cmd":11,"type":0})";

devsim::Options Opt(devsim::Kind kind, int port = 0) {
  devsim::Options o;
  o.kind = kind;
  if (port) {
    o.port = port;
    o.hidraw_index = port + 20;
  }
  return o;
}

// The device that received the heartbeat: the channel's current device.
bool HeartbeatReaches(devsim::Device& dev) {
  size_t before = dev.Received().size();
  Wirehub::Instance().PushMsg(11, kHeartbeat);
  return dev.WaitReceived(before + 1, 15000);
}

class Detection : public ::testing::Test {
 protected:
  void TearDown() override { Wirehub::Instance().Close(); }
  wirehub_test::Host host_;
  wirehub_test::LogCapture log_;
};

TEST_F(Detection, BridgeWinsAtStartThenFollowsPlugEvents) {
  devsim::Device bridge(Opt(devsim::Kind::kCh567));
  devsim::Device bar(Opt(devsim::Kind::kCameraBar));
  ASSERT_TRUE(wirehub_test::Plug(bar));
  ASSERT_TRUE(wirehub_test::Plug(bridge));
  ASSERT_TRUE(wirehub_test::StartChannel(host_.Callback()));
  ASSERT_TRUE(host_.WaitFor(0, kReady1));
  EXPECT_TRUE(log_.WaitFor(google::GLOG_INFO, "Init windows hid!"));
  EXPECT_EQ(log_.Count(google::GLOG_INFO, "ch567 size:1, android size:0, bar size:1"), 1u);
  ASSERT_TRUE(HeartbeatReaches(bridge));
  EXPECT_TRUE(bar.Received().empty());

  // a camera bar plugged in while the bridge is open becomes the device
  bar.Unplug();
  ASSERT_TRUE(log_.WaitFor(google::GLOG_INFO, "bar plug out type!"));
  host_.Clear();
  ASSERT_TRUE(wirehub_test::Plug(bar));
  ASSERT_TRUE(host_.WaitFor(0, kReady1));
  ASSERT_TRUE(HeartbeatReaches(bar));

  // the bridge's removal closes the bridge only: the bar stays the device
  size_t bridge_frames = bridge.Received().size();
  host_.Clear();
  bridge.Unplug();
  ASSERT_TRUE(log_.WaitFor(google::GLOG_INFO, "ch567 plug out UnInit result:1"));
  EXPECT_FALSE(host_.Has(0, kReady0));
  ASSERT_TRUE(HeartbeatReaches(bar));
  EXPECT_EQ(bridge.Received().size(), bridge_frames);

  // the bridge comes back and wins again; the bar's removal leaves it open
  ASSERT_TRUE(wirehub_test::Plug(bridge));
  ASSERT_TRUE(log_.WaitFor(google::GLOG_INFO, "ch567 plug in init"));
  ASSERT_TRUE(HeartbeatReaches(bridge));
  host_.Clear();
  bar.Unplug();
  ASSERT_TRUE(log_.WaitFor(google::GLOG_INFO, "UnInit finish"));
  ASSERT_TRUE(HeartbeatReaches(bridge));
  EXPECT_FALSE(host_.Has(0, kReady0));
  bridge.Unplug();
  EXPECT_TRUE(host_.WaitFor(0, kReady0));
}

TEST_F(Detection, OrderAtStartAndAndroidBeforeBar) {
  devsim::Device android(Opt(devsim::Kind::kAndroid));
  devsim::Device bar(Opt(devsim::Kind::kCameraBar));
  ASSERT_TRUE(wirehub_test::Plug(bar));
  ASSERT_TRUE(wirehub_test::Plug(android));
  ASSERT_TRUE(wirehub_test::StartChannel(host_.Callback()));
  ASSERT_TRUE(host_.WaitFor(0, kReady1));
  EXPECT_TRUE(log_.WaitFor(google::GLOG_INFO, "Init android hid!"));
  ASSERT_TRUE(HeartbeatReaches(android));
  EXPECT_TRUE(bar.Received().empty());
  android.Unplug();
  EXPECT_TRUE(host_.WaitFor(0, kReady0));
  bar.Unplug();
}

TEST_F(Detection, SecondAndroidDeviceKeepsTheChannelOpen) {
  devsim::Device first(Opt(devsim::Kind::kAndroid));
  devsim::Device second(Opt(devsim::Kind::kAndroid, 7));
  ASSERT_TRUE(wirehub_test::Plug(first));
  ASSERT_TRUE(wirehub_test::Plug(second));
  ASSERT_TRUE(wirehub_test::StartChannel(host_.Callback()));
  ASSERT_TRUE(host_.WaitFor(0, kReady1));
  second.Unplug();
  ASSERT_TRUE(log_.WaitFor(google::GLOG_INFO, "android plug out type! ch567list size:0, androidlist size:1"));
  EXPECT_FALSE(host_.Has(0, kReady0));
  ASSERT_TRUE(HeartbeatReaches(first));
  first.Unplug();
  EXPECT_TRUE(host_.WaitFor(0, kReady0));
}

TEST_F(Detection, NothingAtStartThenPlugged) {
  ASSERT_TRUE(wirehub_test::StartChannel(host_.Callback()));
  EXPECT_TRUE(log_.WaitFor(google::GLOG_ERROR, "Not found valid VID and PID!"));
  EXPECT_EQ(Wirehub::Instance().PushMsg(11, kHeartbeat), ChannelManager::kSuccess);  // dropped
  devsim::Device bar(Opt(devsim::Kind::kCameraBar));
  ASSERT_TRUE(wirehub_test::Plug(bar));
  ASSERT_TRUE(host_.WaitFor(0, kReady1));
  ASSERT_TRUE(HeartbeatReaches(bar));
  bar.Unplug();
  EXPECT_TRUE(host_.WaitFor(0, kReady0));
}

TEST_F(Detection, FailedOpenKeepsTheDeviceInUse) {
  devsim::Device bar(Opt(devsim::Kind::kCameraBar));
  ASSERT_TRUE(wirehub_test::Plug(bar));
  ASSERT_TRUE(wirehub_test::StartChannel(host_.Callback()));
  ASSERT_TRUE(host_.WaitFor(0, kReady1));
  // a bridge whose node cannot be opened
  devsim::Options o = Opt(devsim::Kind::kCh567);
  o.node = false;
  devsim::Device bridge(o);
  ASSERT_TRUE(wirehub_test::Plug(bridge));
  ASSERT_TRUE(log_.WaitFor(google::GLOG_INFO, "ch567 plug in init"));
  EXPECT_EQ(log_.Count(google::GLOG_ERROR, "open ch567 HID failed! trytime:3"), 1u);
  ASSERT_TRUE(HeartbeatReaches(bar));
  bridge.Unplug();
  ASSERT_TRUE(log_.WaitFor(google::GLOG_INFO, "ch567 plug out UnInit result:1"));
  EXPECT_FALSE(host_.Has(0, kReady0));
  ASSERT_TRUE(HeartbeatReaches(bar));
  bar.Unplug();
  EXPECT_TRUE(host_.WaitFor(0, kReady0));
}

// A flood of identical arrivals is handled as one, and what is still queued
// when the channel closes is dropped.
TEST_F(Detection, IdenticalArrivalsCollapseAndCloseDropsThePending) {
  devsim::Device bar(devsim::Options{});
  ASSERT_TRUE(wirehub_test::Plug(bar));
  ASSERT_TRUE(wirehub_test::StartChannel(host_.Callback()));
  ASSERT_TRUE(host_.WaitFor(0, kReady1));
  log_.Clear();
  constexpr int kArrivals = 100;
  bar.RepeatArrival(kArrivals);
  // the watch has seen every arrival (each handled one takes the plug
  // delay and an opening, so most of them are still queued)
  ASSERT_TRUE(wirehub_test::WaitUntil([&] {
    return log_.Count(google::GLOG_INFO, "[Ch567ChangeDetect]devicetype:0x5, type:0x8000, name:\\\\?\\USB#VID_351E&PID_026F&") >=
           static_cast<size_t>(kArrivals);
  }, 60000));
  Wirehub::Instance().Close();
  const size_t handled = log_.Count(google::GLOG_INFO, "[Hid567Check]type:0x8000, name:\\\\?\\USB#VID_351E&PID_026F&");
  EXPECT_GE(handled, 1u);
  EXPECT_LE(handled, 30u) << "a run of identical arrivals is one arrival";
  // nothing more is handled after Close()
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log_.Count(google::GLOG_INFO, "[Hid567Check]type:0x8000"), handled);
  bar.Unplug();
}

}  // namespace
