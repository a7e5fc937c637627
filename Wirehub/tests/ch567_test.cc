// The channel with a CH567 bridge, through libWirehub.so and the hidraw
// layer against the simulated bridge: frames in both directions, the
// exported operations' results, ordering, unplugging.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Wirehub.h"
#include "test_support.h"
#include "tests/peers/device/device_sim.h"

namespace {

// Evaluated during static initialization, so the environment SetUpEnvironment prepares is in place
// before gtest runs the first test.
const std::string kRoot = wirehub_test::SetUpEnvironment();
const std::string kReady1 = R"({"cmd":0,"isReady":1})";
const std::string kReady0 = R"({"cmd":0,"isReady":0})";

devsim::Options BridgeOptions() {
  devsim::Options opt;
  opt.kind = devsim::Kind::kCh567;
  return opt;
}

class Ch567Channel : public ::testing::Test {
 protected:
  // The bridge is plugged before the channel starts so that detection at start finds it; the
  // isReady 1 message is then cleared so each test sees only its own messages.
  void SetUp() override {
    ASSERT_TRUE(wirehub_test::Plug(bridge_));
    ASSERT_TRUE(wirehub_test::StartChannel(host_.Callback()));
    ASSERT_TRUE(host_.WaitFor(0, kReady1));
    host_.Clear();
  }
  // Unplugging comes first so the channel reports isReady 0 through the still-installed callback;
  // Close runs only after that message arrived.
  void TearDown() override {
    bridge_.Unplug();
    EXPECT_TRUE(host_.WaitFor(0, kReady0));
    Wirehub::Instance().Close();
  }
  // Sends a valid frame and waits for it, so that everything the simulator
  // sent before has been handled by the reader.
  void Sync() {
    // Static, so the counter keeps growing across all tests in the process and each sync text is
    // unique; waiting for the exact text cannot be satisfied by an earlier test's sync frame.
    static int n = 0;
    std::string text = R"({"cmd":6,"sync":)" + std::to_string(++n) + "}";
    ASSERT_TRUE(bridge_.SendFrame(6, text));
    ASSERT_TRUE(host_.WaitFor(6, text));
  }
  devsim::Device bridge_{BridgeOptions()};
  wirehub_test::Host host_;
  wirehub_test::LogCapture log_;
};

TEST(Ch567Lifecycle, ResultsOfTheExportedOperations) {
  wirehub_test::LogCapture log;
  wirehub_test::Host host;
  // Before StartChannel there is no channel: PushMsg returns kNoChannel and logs one error line.
  EXPECT_EQ(Wirehub::Instance().PushMsg(11, R"({"cmd":11,"type":0})"), ChannelManager::kNoChannel);
  EXPECT_EQ(log.Count(google::GLOG_ERROR, "channel is null!"), 1u);
  ASSERT_TRUE(wirehub_test::StartChannel(host.Callback()));
  // no device attached: accepted and dropped
  EXPECT_EQ(Wirehub::Instance().PushMsg(11, R"({"cmd":11,"type":0})"), ChannelManager::kSuccess);
  EXPECT_TRUE(log.WaitFor(google::GLOG_INFO, "send message cmd:11"));
  Wirehub::Instance().Close();
  // A second Close on an already closed channel must be harmless; afterwards PushMsg is refused
  // again, which brings the error count to 2.
  Wirehub::Instance().Close();
  EXPECT_EQ(Wirehub::Instance().PushMsg(11, "{}"), ChannelManager::kNoChannel);
  EXPECT_EQ(log.Count(google::GLOG_ERROR, "channel is null!"), 2u);
  EXPECT_TRUE(host.Messages().empty());
}

TEST_F(Ch567Channel, FrameOfAMessage) {
  const std::string text = R"({"cmd":1,"seq":5,"type":2,"volume":30})";
  // 38 is 0x26, the value expected in byte 3 of the frame header below.
  ASSERT_EQ(text.size(), 38u);
  ASSERT_EQ(Wirehub::Instance().PushMsg(1, text), ChannelManager::kSuccess);
  ASSERT_TRUE(bridge_.WaitReceived(1, 10000));
  devsim::Report r = bridge_.Received()[0];
  ASSERT_EQ(r.size(), 512u);
  // Byte 2 carries the id 1 and bytes 3 to 6 the length 38 = 0x26 little-endian, so the text
  // occupies bytes 7 to 44.
  const unsigned char head[] = {0x00, 0x00, 0x01, 0x26, 0x00, 0x00, 0x00};
  EXPECT_EQ(memcmp(r.data(), head, sizeof head), 0);
  EXPECT_EQ(std::string(r.begin() + 7, r.begin() + 45), text);
  // Everything after the text, up to the 512-byte report, must be zero.
  for (size_t i = 45; i < r.size(); ++i) ASSERT_EQ(r[i], 0) << i;
  // the bridge answers a notification with type 3, delivered on "ChannelRecv"
  ASSERT_TRUE(host_.WaitFor(1, R"({"cmd":1,"seq":5,"type":3,"volume":30})"));
  for (const auto& name : host_.ThreadNames()) EXPECT_EQ(name, "ChannelRecv");
}

TEST_F(Ch567Channel, IdLowByteAndTextLimit) {
  struct Case {
    int id;
    size_t text_bytes;
    bool written;
    int frame_id;
  };
  // Id 267 is 0x10B, so only its low byte 11 reaches the frame; 505 is the largest text that fits
  // after the 7-byte header of a 512-byte report, and 506 or more is refused.
  const Case cases[] = {{267, 20, true, 11}, {11, 505, true, 11}, {11, 506, false, 0}, {3, 4000, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text_bytes);
    bridge_.ClearReceived();
    log_.Clear();
    std::string text = R"({"cmd":11,"pad":")";
    // The prefix is 17 bytes and the closing quote and brace take 2, so the padding is text_bytes
    // - 19 'x' characters; the case of 20 gets one.
    text += std::string(c.text_bytes - text.size() - 2, 'x') + "\"}";
    ASSERT_EQ(text.size(), c.text_bytes);
    EXPECT_EQ(Wirehub::Instance().PushMsg(c.id, text), ChannelManager::kSuccess);
    // The write happens asynchronously, and this log line appears for both outcomes, so the checks
    // below wait on it.
    ASSERT_TRUE(log_.WaitFor(google::GLOG_INFO, "send win data return:"));
    if (c.written) {
      ASSERT_TRUE(bridge_.WaitReceived(1, 10000));
      auto frames = bridge_.ReceivedFrames();
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].first, c.frame_id);
      EXPECT_EQ(frames[0].second, text);
      EXPECT_EQ(bridge_.Received()[0].size(), 512u);
      EXPECT_EQ(log_.Count(google::GLOG_INFO, "send win data return:0"), 1u);
    } else {
      EXPECT_EQ(log_.Count(google::GLOG_INFO, "send win data return:5"), 1u);
      EXPECT_EQ(log_.Count(google::GLOG_ERROR, "message too long"), 1u);
      EXPECT_TRUE(bridge_.Received().empty());
    }
  }
}

// Builds an input report in the bridge's layout: id low byte at 1, signed length little-endian at
// bytes 2 to 5, text from byte 6, with at most 506 bytes so that 6 + 506 = 512.
devsim::Report RawFrame(int id, int32_t length, const std::string& text) {
  devsim::Report f(512, 0);
  f[1] = static_cast<uint8_t>(id);
  uint32_t u;
  // memcpy keeps the bit pattern, so a length of -5 goes into the frame as 0xFFFFFFFB.
  memcpy(&u, &length, 4);
  for (int i = 0; i < 4; ++i) f[2 + i] = static_cast<uint8_t>(u >> (8 * i));
  std::copy(text.begin(), text.begin() + std::min<size_t>(text.size(), 506), f.begin() + 6);
  return f;
}

TEST_F(Ch567Channel, ReceivedFrameAcceptance) {
  const std::string valid = R"({"cmd":22,"type":2})";
  // 14 bytes of prefix, 490 'y' and 2 closing bytes make 506, exactly filling bytes 6 to 511.
  std::string full = R"({"cmd":6,"p":")" + std::string(506 - 16, 'y') + "\"}";
  ASSERT_EQ(full.size(), 506u);
  struct Case {
    const char* what;
    devsim::Report frame;
    bool delivered;
    const char* error;  // ERROR line expected, or nullptr for a silent drop
  };
  // Id 22 and length 506 are accepted; id 23 or 255, a negative length, and any length above 506
  // log "invalid data!"; length 0 with a valid id is dropped silently; a valid frame whose JSON
  // lacks cmd logs "invalid msg:".
  const std::vector<Case> cases = {
      {"id 22", RawFrame(22, static_cast<int32_t>(valid.size()), valid), true, nullptr},
      {"id 23", RawFrame(23, static_cast<int32_t>(valid.size()), valid), false, "invalid data!"},
      {"length 0", RawFrame(6, 0, valid), false, nullptr},
      {"id 23 with length 0", RawFrame(23, 0, valid), false, "invalid data!"},
      {"id 255 with length 0", RawFrame(255, 0, ""), false, "invalid data!"},
      {"negative length", RawFrame(6, -5, valid), false, "invalid data!"},
      {"length 506 fills the report", RawFrame(6, 506, full), true, nullptr},
      {"length 507", RawFrame(6, 507, full), false, "invalid data!"},
      {"length 511", RawFrame(6, 511, full), false, "invalid data!"},
      {"length 512", RawFrame(6, 512, full), false, "invalid data!"},
      {"length 70000", RawFrame(6, 70000, full), false, "invalid data!"},
      {"no cmd", RawFrame(6, 10, R"({"type":2})"), false, "invalid msg:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_.Clear();
    log_.Clear();
    ASSERT_TRUE(bridge_.SendInput(c.frame));
    // Waiting for the sync frame guarantees that the frame under test has already been accepted or
    // dropped before the checks run.
    Sync();
    int32_t len;
    // Reassembles the signed length from bytes 2 to 5; the top byte is cast first so that shifting
    // a value of 128 or more by 24 stays unsigned.
    uint32_t u = c.frame[2] | (c.frame[3] << 8) | (c.frame[4] << 16) | (static_cast<uint32_t>(c.frame[5]) << 24);
    memcpy(&len, &u, 4);
    bool got = false;
    for (const auto& m : host_.Messages())
      got |= m.id == c.frame[1] && len > 0 && len <= 506 &&
             m.json == std::string(c.frame.begin() + 6, c.frame.begin() + 6 + len);
    EXPECT_EQ(got, c.delivered);
    // The sync frame itself is always among the messages, so a delivered case yields 2 and a
    // dropped one yields 1.
    EXPECT_EQ(host_.Messages().size(), c.delivered ? 2u : 1u);
    if (c.error)
      EXPECT_EQ(log_.Count(google::GLOG_ERROR, c.error), 1u);
    else
      EXPECT_EQ(log_.Count(google::GLOG_ERROR, "invalid"), 0u);
  }
  // a report shorter than the header is no frame
  ASSERT_TRUE(bridge_.SendInput(devsim::Report{0, 6, 1, 0, 0}));
  // The sync arriving shows the reader kept running after the 5-byte report.
  Sync();
}

TEST_F(Ch567Channel, RequestAndReplyWithCallbackPushing) {
  // the host answers from inside its callback, as Panelhost does
  wirehub_test::Host replies;
  // The fixture's channel is closed so a different callback can be installed; the last line
  // restarts with host_'s callback so that TearDown still sees isReady 0.
  Wirehub::Instance().Close();
  auto record = replies.Callback();
  // The callback calls PushMsg from the receiving thread itself, so the reply is only written if
  // pushing from inside a callback works.
  ASSERT_TRUE(wirehub_test::StartChannel([&](int id, const std::string& json) {
    record(id, json);
    if (id == 1 && json.find("\"type\":2") != std::string::npos)
      Wirehub::Instance().PushMsg(1, R"({"cmd":1,"type":3,"volume":40})");
    return 7;  // ignored
  }));
  EXPECT_EQ(Wirehub::Instance().PushMsg(11, R"({"cmd":11,"seq":1,"type":0})"), ChannelManager::kSuccess);
  EXPECT_TRUE(replies.WaitFor(11, R"({"cmd":11,"ota_ver":"1.0.7","seq":1,"type":1})"));
  bridge_.ClearReceived();
  ASSERT_TRUE(bridge_.SendFrame(1, R"({"cmd":1,"type":2,"volume":40})"));
  ASSERT_TRUE(bridge_.WaitReceived(1, 10000));
  EXPECT_EQ(bridge_.ReceivedFrames()[0].second, R"({"cmd":1,"type":3,"volume":40})");
  Wirehub::Instance().Close();
  ASSERT_TRUE(wirehub_test::StartChannel(host_.Callback()));
}

TEST_F(Ch567Channel, MessagesFromThreeThreadsKeepTheirOrder) {
  // 3 threads × 34 messages gives 102 frames to wait for.
  constexpr int kThreads = 3, kPerThread = 34;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i)
        Wirehub::Instance().PushMsg(1, R"({"cmd":1,"t":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) +
                                           R"(,"type":3})");
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(bridge_.WaitReceived(kThreads * kPerThread, 30000));
  // Per-thread counter of the next expected i: frames from different threads may interleave
  // freely, but each thread's own frames must arrive in order.
  int next[kThreads] = {0};
  for (const auto& f : bridge_.ReceivedFrames()) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(f.second.c_str(), R"({"cmd":1,"t":%d,"i":%d,"type":3})", &t, &i), 2) << f.second;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);
  }
  // Each counter ending at 34 shows that no frame was lost or duplicated.
  for (int n : next) EXPECT_EQ(n, kPerThread);
}

TEST_F(Ch567Channel, ThirdFailedWriteLogsTheErrorText) {
  // The bridge stops taking reports: once its queue is full every write
  // times out, and the line after the third attempt says why.
  constexpr int kMessages = 1000;
  bridge_.SetFault(devsim::Fault::kStall);
  for (int i = 0; i < kMessages; ++i) Wirehub::Instance().PushMsg(1, R"({"cmd":1,"type":3,"volume":1})");
  ASSERT_TRUE(log_.WaitFor(google::GLOG_ERROR, "hid write error ret:", 120000));
  // Exactly three per-attempt failure lines precede the single summarizing error line.
  EXPECT_EQ(log_.Count(google::GLOG_ERROR, "hid_write ret:-1, err:WriteFile/WaitForSingleObject Timeout"), 3u);
  EXPECT_EQ(log_.Count(google::GLOG_ERROR, "hid write error ret:-1, err:WriteFile/WaitForSingleObject Timeout"), 1u);
  // Once the stall is cleared, every one of the 1000 messages must end with a "send win data
  // return:" line, whether it was written or failed.
  bridge_.SetFault(devsim::Fault::kNone);
  EXPECT_TRUE(wirehub_test::WaitUntil(
      [&] { return log_.Count(google::GLOG_INFO, "send win data return:") == kMessages; }, 120000));
}

// Many requests in flight: the bridge answers faster than the host reads,
// and still every reply arrives (as the benchmark checks).
TEST_F(Ch567Channel, EveryReplyOfManyInFlightArrives) {
  constexpr int kRequests = 20000;
  // All 20000 requests are queued without waiting for any reply.
  for (int i = 0; i < kRequests; ++i) Wirehub::Instance().PushMsg(11, R"({"cmd":11,"seq":1,"type":0})");
  const std::string reply = R"({"cmd":11,"ota_ver":"1.0.7","seq":1,"type":1})";
  EXPECT_TRUE(wirehub_test::WaitUntil([&] { return host_.Count(11, reply) == kRequests; }, 60000))
      << host_.Count(11, reply) << " of " << kRequests << " replies";
}

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // User and system time added together; the microsecond parts may sum past one million, which the
  // division into seconds absorbs.
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST_F(Ch567Channel, ReaderPausesWhileReadsFail) {
  // the bridge stops answering reads without a removal event: every read fails
  bridge_.DropConnections();
  // Gives the reader time to reach its failing-read state before the CPU measurement starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double cpu = ProcessCpuSeconds();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // Measured rather than assumed, because the sleep may run longer than 1000 ms.
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // a reader retrying at once would keep a core busy the whole second
  EXPECT_LT(ProcessCpuSeconds() - cpu, 0.5 * wall);
}

}  // namespace
