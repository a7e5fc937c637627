// The channel with a camera bar or an Android device, through libWirehub.so
// and the hidraw layer against the simulated device: host messages become
// 39-byte commands, the library answers the host itself.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Wirehub.h"
#include "platform/registry.h"
#include "test_support.h"
#include "tests/peers/device/device_sim.h"

namespace {

// Runs during static initialization, so the environment is prepared before any fixture or test
// starts.
const std::string kRoot = wirehub_test::SetUpEnvironment();
// The isReady values the host receives: in these tests 0 follows an unplug, 1 follows a plug or
// the end of set-up, and 2 appears while the device reports set-up.
const std::string kReady0 = R"({"cmd":0,"isReady":0})";
const std::string kReady1 = R"({"cmd":0,"isReady":1})";
const std::string kReady2 = R"({"cmd":0,"isReady":2})";
const std::string kCameraOn = R"({"camerastatus":1,"cmd":21})";
const std::string kCameraOff = R"({"camerastatus":0,"cmd":21})";

using Commands = std::vector<std::pair<int, int>>;  // (code, parameter)

// Every write to the device must be 39 bytes with byte 0 equal to 3. Each write becomes a (byte 1,
// byte 2) pair, kept in write order.
Commands CommandsOf(const devsim::Device& dev) {
  Commands out;
  for (const auto& r : dev.Received()) {
    EXPECT_EQ(r.size(), 39u);
    EXPECT_EQ(r[0], 3);
    out.emplace_back(r[1], r[2]);
  }
  return out;
}

int OobeStatus() {
  // Starts at 99, a value distinct from the 0 and 1 the tests expect.
  uint32_t v = 99;
  velk::platform::RegistryReadDword(velk::platform::RegHive::kCurrentUser,
                                    "SYSTEM\\CurrentControlSet\\Control\\Panelhost", "oobe_status", &v);
  return static_cast<int>(v);
}

class CommandChannel : public ::testing::Test {
 protected:
  // Defaults to a camera bar; AndroidChannel passes kAndroid to reuse the same set-up and
  // tear-down.
  explicit CommandChannel(devsim::Kind kind = devsim::Kind::kCameraBar) : dev_(Opt(kind)) {}
  static devsim::Options Opt(devsim::Kind kind) {
    devsim::Options o;
    o.kind = kind;
    return o;
  }
  // Each test starts with the device plugged, the channel open, and the two opening messages
  // already consumed: isReady 1 and then camera off.
  void SetUp() override {
    ASSERT_TRUE(wirehub_test::Plug(dev_));
    ASSERT_TRUE(wirehub_test::StartChannel(host_.Callback()));
    ASSERT_TRUE(host_.WaitFor(0, kReady1));
    ASSERT_TRUE(host_.WaitFor(21, kCameraOff));  // state after opening: not known yet
  }
  // The device is unplugged first, so the host's isReady 0 is checked while the channel still
  // runs, before Close stops it.
  void TearDown() override {
    dev_.Unplug();
    EXPECT_TRUE(host_.WaitFor(0, kReady0));
    Wirehub::Instance().Close();
  }
  // Pushes one message and waits until "ChannelSend" has handled it;
  // returns the handler's result.
  int Push(int id, const std::string& json) {
    // Completion is detected from the log: ChannelSend writes one "send android(bar)data return:"
    // line per handled message, so a higher count means this push is done.
    size_t before = log_.Count(google::GLOG_INFO, "send android(bar)data return:");
    EXPECT_EQ(Wirehub::Instance().PushMsg(id, json), ChannelManager::kSuccess);
    EXPECT_TRUE(wirehub_test::WaitUntil(
        [&] { return log_.Count(google::GLOG_INFO, "send android(bar)data return:") > before; }, 30000));
    // The result is found by comparing the log count for each result (0 and 5) with the number
    // already claimed in returns_. For example, with returns_[0] at 2 and three lines ending ":0",
    // this returns 0 and sets returns_[0] to 3. Any other result gives -1.
    for (int r : {0, 5})
      if (log_.Count(google::GLOG_INFO, "send android(bar)data return:" + std::to_string(r)) >
          returns_[r])
        return ++returns_[r], r;
    return -1;
  }
  void Heartbeat() { EXPECT_EQ(Push(11, R"({"cmd":11,"seq":1,"type":0})"), 0); }

  devsim::Device dev_;
  wirehub_test::Host host_;
  wirehub_test::LogCapture log_;
  // Indexed by handler result; only slots 0 and 5 are used.
  size_t returns_[6] = {0};
};

TEST_F(CommandChannel, HeartbeatReportsSetUpAndCamera) {
  // Camera and set-up are both turned on before the heartbeat, so one heartbeat must produce
  // isReady 2, camera on, registry value 1 and two device commands.
  dev_.SetCamera(true);
  dev_.SetOobe(true);
  dev_.ClearReceived();
  host_.Clear();
  Heartbeat();
  ASSERT_TRUE(host_.WaitFor(21, kCameraOn));
  auto msgs = host_.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].json, kReady2);
  EXPECT_EQ(msgs[1].json, kCameraOn);
  EXPECT_EQ(OobeStatus(), 1);
  EXPECT_EQ(CommandsOf(dev_), (Commands{{0x19, 0}, {0x10, 1}}));

  // an unchanged answer says nothing
  host_.Clear();
  // With the device state unchanged, a second heartbeat must produce no host messages.
  Heartbeat();
  EXPECT_TRUE(host_.Messages().empty());

  // the set-up ends
  dev_.SetOobe(false);
  Heartbeat();
  ASSERT_TRUE(host_.WaitFor(0, kReady1));
  EXPECT_EQ(OobeStatus(), 0);

  // unplugged during a new set-up: the host hears isReady 0, the value stays 1
  dev_.SetOobe(true);
  Heartbeat();
  ASSERT_TRUE(host_.WaitFor(0, kReady2));
  EXPECT_EQ(OobeStatus(), 1);
  host_.Clear();
  // Unplugging during set-up tells the host isReady 0 but leaves the registry value at 1.
  dev_.Unplug();
  ASSERT_TRUE(host_.WaitFor(0, kReady0));
  EXPECT_EQ(OobeStatus(), 1);
  // plugged again: the set-up is seen anew
  ASSERT_TRUE(wirehub_test::Plug(dev_));
  ASSERT_TRUE(host_.WaitFor(0, kReady1));
  host_.Clear();
  // After replugging, the first heartbeat reports the ongoing set-up again with isReady 2.
  Heartbeat();
  EXPECT_TRUE(host_.WaitFor(0, kReady2));
}

TEST_F(CommandChannel, MessageMapping) {
  dev_.SetCamera(true);
  // The camera is switched on first so every case starts from the same known camera state.
  Heartbeat();
  ASSERT_TRUE(host_.WaitFor(21, kCameraOn));
  struct Case {
    int id;
    std::string json;
    int result;
    Commands commands;
    std::string answer;  // "" for none
    int answer_id;
  };
  // Each case gives the pushed id and text, the handler's result, the commands the device must
  // receive, and an optional answer the host must then get under answer_id. The last four cases
  // have unreadable or incomplete texts, so they fail with 5 and send nothing.
  const std::vector<Case> cases = {
      {12, R"({"cmd":12,"seq":2,"type":0})", 0, {{0x18, 0}}, "", 0},
      {13, R"({"autoframestatus":1,"cmd":13,"seq":3,"type":2})", 0, {{0x16, 1}}, "", 0},
      {14, R"({"cmd":14,"seq":4,"type":0})", 0, {{0x1B, 0}}, R"({"autoframestatus":1,"cmd":13,"type":1})", 13},
      {13, R"({"autoframestatus":0,"cmd":13,"seq":5,"type":2})", 0, {{0x16, 0}, {0x10, 1}}, "", 0},
      {15, R"({"cmd":15,"seq":6,"smartframestatus":7,"type":2})", 0, {{0x17, 1}}, "", 0},
      {16, R"({"cmd":16,"seq":7,"type":0})", 0, {{0x1C, 0}}, R"({"cmd":15,"smartframestatus":1,"type":1})", 15},
      {15, R"({"cmd":15,"seq":8,"smartframestatus":0,"type":2})", 0, {{0x17, 0}, {0x16, 1}}, "", 0},
      {18, R"({"cmd":18,"cmdtype":"CameraControl","control":"scale","scalestatus":0,"scaletype":4,"type":2})", 0,
       {{0x11, 5}}, "", 0},
      {18, R"({"cmd":18,"cmdtype":"CameraControl","control":"scale","scalestatus":1,"scaletype":4,"type":2})", 0,
       {{0x12, 5}}, "", 0},
      {18, R"({"cmd":18,"scalestatus":0,"scaletype":5,"type":2})", 0, {{0x11, 4}}, "", 0},
      {18, R"({"cmd":18,"scalestatus":0,"scaletype":2,"type":2})", 0, {{0x11, 2}}, "", 0},
      {19, R"({"cmd":19,"presetindex":2,"presetstatus":1,"type":2})", 0, {{0x14, 3}}, "", 0},
      {19, R"({"cmd":19,"presetindex":1,"presetstatus":0,"type":2})", 0, {{0x13, 2}}, "", 0},
      {20, R"({"cmd":20,"type":0})", 0, {{0x1A, 0}}, R"({"presetindex":1,"presetstatus":0,"type":1})", 20},
      {22, R"({"cmd":22,"type":2})", 0, {{0x1D, 0}}, "", 0},
      {17, R"({"cmd":17,"type":0})", 0, {}, "", 0},
      {21, R"({"cmd":21,"type":0})", 0, {}, "", 0},
      {1, R"({"cmd":1,"type":2,"volume":3})", 0, {}, "", 0},
      // texts that cannot be read whole are refused, nothing is sent
      {13, "not json", 5, {}, "", 0},
      {18, R"({"cmd":18,"scaletype":4,"type":2})", 5, {}, "", 0},
      {19, R"({"cmd":19,"presetindex":"2","presetstatus":1,"type":2})", 5, {}, "", 0},
      {15, R"({"cmd":15,"type":2})", 5, {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Device writes and host messages are cleared per case, so only this case's commands and
    // answers are compared.
    dev_.ClearReceived();
    host_.Clear();
    EXPECT_EQ(Push(c.id, c.json), c.result);
    EXPECT_EQ(CommandsOf(dev_), c.commands);
    if (!c.answer.empty()) {
      EXPECT_TRUE(host_.WaitFor(c.answer_id, c.answer));
    }
  }
  // After all cases the simulated device must be left on preset 2.
  EXPECT_EQ(dev_.preset(), 2);
}

TEST_F(CommandChannel, AcknowledgementRules) {
  struct Case {
    devsim::Fault fault;
    bool noise;
    int id;
    std::string json;
    int result;
    const char* error;
  };
  const std::vector<Case> cases = {
      {devsim::Fault::kNone, true, 13, R"({"autoframestatus":1,"cmd":13,"type":2})", 0, nullptr},
      {devsim::Fault::kNone, true, 14, R"({"cmd":14,"type":0})", 0, nullptr},
      {devsim::Fault::kWrongAck, false, 13, R"({"autoframestatus":1,"cmd":13,"type":2})", 5,
       "send autoframing error! status:1"},
      {devsim::Fault::kWrongAck, false, 14, R"({"cmd":14,"type":0})", 5, "get autoframing error!"},
      {devsim::Fault::kNoAck, false, 12, R"({"cmd":12,"type":0})", 5, "send start byod error!"},
      {devsim::Fault::kNoAck, false, 19, R"({"cmd":19,"presetindex":0,"presetstatus":0,"type":2})", 5,
       "send preset ctrl error!"},
      {devsim::Fault::kLateAck, false, 22, R"({"cmd":22,"type":2})", 5, "start oobe setup error!"},
      // the late answer still in the queue does not confuse the next command
      {devsim::Fault::kNone, false, 12, R"({"cmd":12,"type":0})", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Fault and noise are set per case.
    dev_.SetFault(c.fault);
    dev_.SetNoise(c.noise);
    dev_.ClearReceived();
    log_.Clear();
    // returns_ is reset together with log_.Clear(), because Push compares the per-result log
    // counts against these counters.
    returns_[0] = returns_[5] = 0;
    EXPECT_EQ(Push(c.id, c.json), c.result);
    // one write per command, retried only when the write fails
    EXPECT_EQ(dev_.Received().size(), 1u);
    if (c.error) {
      EXPECT_EQ(log_.Count(google::GLOG_ERROR, c.error), 1u);
    }
    // With no acknowledgement the read is tried three times, and each try logs one read error.
    if (c.fault == devsim::Fault::kNoAck) {
      EXPECT_EQ(log_.Count(google::GLOG_ERROR, "hid read bytes error"), 3u);
    }
  }
  dev_.SetNoise(false);
}

TEST_F(CommandChannel, DeviceGoneBeforeItsRemovalIsHandled) {
  // every write fails: three attempts, result "Write hid failed", the
  // handler refuses with 5
  dev_.DropConnections();
  log_.Clear();
  EXPECT_EQ(Push(12, R"({"cmd":12,"type":0})"), 5);
  EXPECT_EQ(log_.Count(google::GLOG_ERROR, "hid write error, ret:-1, error:WriteFile"), 3u);
  EXPECT_EQ(log_.Count(google::GLOG_INFO, "send cmd:24, ret:Write hid failed"), 1u);
  EXPECT_EQ(Push(11, R"({"cmd":11,"type":0})"), 5);
  EXPECT_EQ(log_.Count(google::GLOG_ERROR, "Send 25 error, ret:Write hid failed"), 1u);
}

class AndroidChannel : public CommandChannel {
 protected:
  AndroidChannel() : CommandChannel(devsim::Kind::kAndroid) {}
};

TEST_F(AndroidChannel, SetUpBitIsIgnored) {
  // The registry value is saved first: an Android device ignores the set-up bit, so the heartbeat
  // must bring only the camera message and leave the value unchanged.
  uint32_t before = static_cast<uint32_t>(OobeStatus());
  dev_.SetCamera(true);
  dev_.SetOobe(true);
  host_.Clear();
  Heartbeat();
  ASSERT_TRUE(host_.WaitFor(21, kCameraOn));
  EXPECT_EQ(host_.Messages().size(), 1u);
  EXPECT_EQ(static_cast<uint32_t>(OobeStatus()), before);
}

}  // namespace
