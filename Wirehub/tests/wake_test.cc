// The channel with reader pauses far longer than any test waits: the reader
// must be woken when the bridge opens, and Close() must not wait out a
// pause.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "Wirehub.h"
#include "test_support.h"
#include "tests/peers/device/device_sim.h"

namespace {

const std::string kRoot = (setenv("VELK_WIREHUB_IDLE_PAUSE_MS", "600000", 1),
                           setenv("VELK_WIREHUB_NOT_OPEN_PAUSE_MS", "600000", 1),
                           wirehub_test::SetUpEnvironment());
const std::string kReady1 = R"({"cmd":0,"isReady":1})";

using Clock = std::chrono::steady_clock;

TEST(ReaderWake, FirstReplyAfterTheBridgeOpensAndPromptClose) {
  wirehub_test::Host host;
  // no device yet: the reader is in its (here very long) idle pause
  ASSERT_TRUE(wirehub_test::StartChannel(host.Callback()));
  devsim::Options opt;
  opt.kind = devsim::Kind::kCh567;
  devsim::Device bridge(opt);
  ASSERT_TRUE(wirehub_test::Plug(bridge));
  ASSERT_TRUE(host.WaitFor(0, kReady1));
  EXPECT_EQ(Wirehub::Instance().PushMsg(11, R"({"cmd":11,"seq":1,"type":0})"), ChannelManager::kSuccess);
  EXPECT_TRUE(host.WaitFor(11, R"({"cmd":11,"ota_ver":"1.0.7","seq":1,"type":1})"));
  bridge.Unplug();
  // the reader now pauses between failed reads or while nothing is open;
  // closing ends the pause
  const auto start = Clock::now();
  Wirehub::Instance().Close();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60)) << "Close() waited out the reader's pause";
}

}  // namespace
