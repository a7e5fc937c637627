// The decoder thread's queue: a burst of frames after a network stall is
// decoded whole and only its newest picture is shown; a backlog beyond the
// bound is dropped up to the next key frame and a key frame is requested;
// a stop and start leaves no thread held to one processor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "Streamlet/LibVDecoder/src/DecoderThreadAffinity.h"
#include "Streamlet/LibVDecoder/src/VStreamDecoderThread.h"
#include "Streamlet/include/StreamClock.h"
#include "Streamlet/tests/test_streams.h"
#include "base/framework/message_loop_proxy.h"
#include "tests/support/gtest_support.h"

namespace {

const auto* const kBlockName =
    ::testing::AddGlobalTestEnvironment(new velk_test::OwnFrameBlockName("velk_test_decthread"));

struct RequestSink : VELK::sHelper::sigslot::has_slots<> {
  std::atomic<int> requests{0};
  void OnSend(int* result, uint32_t code, const void*, uint32_t length) {
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(*result, -1);
    *result = 0;
    ++requests;
  }
};

// A decoder thread with the given backlog bound, and a reader's view of its
// block. Frames' waits are measured on a clock the test moves (clockMs_),
// and decodes take the time `decodeUs_` gives for the n-th decode (from 0),
// or what they really take when it is empty.
class DecoderThreadTest : public ::testing::Test {
 protected:
  void Begin(const char* backlogMs) {
    setenv("VELK_STREAM_BACKLOG_MS", backlogMs, 1);
    decoder_ = std::make_unique<VStreamDecoderThread>(
        [this] { return clockMs_.load(); },
        [this](const std::function<void()>& decode) -> uint64_t {
          const auto t0 = std::chrono::steady_clock::now();
          decode();
          const uint64_t real = static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
          return decodeUs_ ? decodeUs_(decodes_++) : real;
        });
    unsetenv("VELK_STREAM_BACKLOG_MS");
    decoder_->SendSignal.connect(&sink_, &RequestSink::OnSend);
    ASSERT_TRUE(decoder_->Start());
    const int fd = shm_open(("/" + decoder_->FrameWriter().ShmName()).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    view_ = static_cast<const uint8_t*>(mmap(nullptr, kVFrameBlockSize, PROT_READ, MAP_SHARED, fd, 0));
    close(fd);
    ASSERT_NE(view_, MAP_FAILED);
  }
  void TearDown() override { End(); }
  // Stops and removes the decoder thread; Begin starts a new one.
  void End() {
    if (decoder_) decoder_->Stop();
    if (view_ && view_ != MAP_FAILED) munmap(const_cast<uint8_t*>(view_), kVFrameBlockSize);
    view_ = nullptr;
    decoder_.reset();
    decodes_ = 0;
    sink_.requests = 0;
  }
  // Waits until the block holds the picture of frame `idx`.
  bool WaitPublished(uint32_t idx) {
    auto published = [&] {
      const uint32_t s = VFrameShmReadBegin(view_);
      return VFrameShmLoadHeader(view_).frameidx == idx && VFrameShmReadValid(view_, s) && s != 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!published() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return published();
  }
  // True when the block holds `ref` as its picture (read whole).
  bool PictureIs(const std::string& ref) {
    const uint32_t s = VFrameShmReadBegin(view_);
    std::vector<uint8_t> picture(ref.size());
    std::memcpy(picture.data(), VFrameShmPicture(view_), picture.size());
    return VFrameShmReadValid(view_, s) && std::memcmp(picture.data(), ref.data(), picture.size()) == 0;
  }
  // Holds the decoder thread until the returned promise is set.
  std::promise<void> Hold() {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    decoder_->message_loop_proxy()->PostTask([released] { released.wait(); });
    return release;
  }

  std::atomic<uint32_t> clockMs_{1000};
  std::function<uint64_t(int)> decodeUs_;
  int decodes_ = 0;  // on the decoder thread
  std::unique_ptr<VStreamDecoderThread> decoder_;
  RequestSink sink_;
  const uint8_t* view_ = nullptr;
};

TEST_F(DecoderThreadTest, BurstAfterAStallIsDecodedWholeAndOnlyTheNewestShown) {
  // One key frame, then P-frames only: nothing to drop to.
  streamtest::StreamParams params;
  params.frames = 30;
  params.gop = 60;
  const auto [units, ref] = streamtest::Load(params, true);
  ASSERT_EQ(units.size(), 30u);
  ASSERT_EQ(ref.size(), 30u);
  ASSERT_TRUE(units[0].key && !units[1].key);

  Begin("60000");  // the bound is not what this test is about
  decoder_->OnPushVFrame(0, units[0].bytes);
  ASSERT_TRUE(WaitPublished(0));
  const uint32_t seqBefore = VFrameShmReadBegin(view_);

  // The decoder is held while 25 frames arrive at once, as after a stall of
  // the network: far more than used to fit the queue.
  auto release = Hold();
  for (uint32_t i = 1; i <= 25; ++i) decoder_->OnPushVFrame(i, units[i].bytes);
  EXPECT_EQ(decoder_->QueuedFrames(), 25u) << "nothing dropped";
  release.set_value();

  ASSERT_TRUE(WaitPublished(25)) << "the newest frame is shown";
  const uint32_t s = VFrameShmReadBegin(view_);
  EXPECT_TRUE(PictureIs(ref[25])) << "every frame before it was decoded: the picture is whole";
  // The test's clock stands still however long the machine takes to work
  // the burst off, so no picture is due for the time since the last one:
  // one picture for the whole burst, not 25.
  EXPECT_EQ((s - seqBefore) / 2, 1u) << "pictures written for the burst";
  EXPECT_EQ(sink_.requests.load(), 0) << "no key frame needed";

  // The stream goes on as before.
  decoder_->OnPushVFrame(26, units[26].bytes);
  ASSERT_TRUE(WaitPublished(26));
}

TEST_F(DecoderThreadTest, BacklogBeyondTheBoundDropsToTheNextKeyFrame) {
  streamtest::StreamParams params;
  params.frames = 20;
  params.gop = 10;
  const auto units = streamtest::LoadUnits(streamtest::MakeStream(params), params.codec);
  ASSERT_EQ(units.size(), 20u);
  ASSERT_TRUE(units[0].key && units[10].key);

  Begin("100");
  decoder_->OnPushVFrame(0, units[0].bytes);
  ASSERT_TRUE(WaitPublished(0));

  auto release = Hold();
  for (uint32_t i = 1; i <= 5; ++i) decoder_->OnPushVFrame(i, units[i].bytes);
  EXPECT_EQ(decoder_->QueuedFrames(), 5u);
  // Frame 1 waits longer than the bound: the decoder is that far behind.
  clockMs_ += 150;
  decoder_->OnPushVFrame(6, units[6].bytes);
  EXPECT_EQ(decoder_->QueuedFrames(), 0u) << "the backlog is dropped";
  for (uint32_t i = 7; i <= 12; ++i) decoder_->OnPushVFrame(i, units[i].bytes);
  EXPECT_EQ(decoder_->QueuedFrames(), 3u) << "frames 7 to 9 skipped up to the key frame 10";
  release.set_value();

  EXPECT_TRUE(WaitPublished(12));
  EXPECT_GE(sink_.requests.load(), 1) << "a key frame is requested";
}

TEST_F(DecoderThreadTest, SlowFirstDecodesDropNothing) {
  // A decoder that has just opened takes long for its first frames (its
  // threads start, its picture pool fills, the machine is busy); that is no
  // measure of the pace it then keeps.
  streamtest::StreamParams params;
  params.frames = 24;
  params.gop = 60;  // one key frame: a drop would lose every picture after it
  const auto units = streamtest::LoadUnits(streamtest::MakeStream(params), params.codec);
  ASSERT_EQ(units.size(), 24u);
  ASSERT_TRUE(units[0].key && !units[1].key);
  // The open and the next 4 decodes take 2 s each, then 2 ms: far beyond
  // the bound of 500 ms for any queue, then well within it.
  decodeUs_ = [](int n) -> uint64_t { return n <= 4 ? 2000000 : 2000; };

  Begin("500");
  const uint32_t seqBefore = VFrameShmReadBegin(view_);
  // The frames at the stream's pace: the next arrives once the decoder is
  // done with the last one, and two arrive while it is held on a slow one.
  for (uint32_t i = 0; i < units.size(); ++i) {
    if (i == 3) {
      auto release = Hold();
      decoder_->OnPushVFrame(i, units[i].bytes);
      decoder_->OnPushVFrame(i + 1, units[i + 1].bytes);
      EXPECT_EQ(decoder_->QueuedFrames(), 2u) << "nothing dropped while the decoder warms up";
      release.set_value();
      ++i;
    } else {
      decoder_->OnPushVFrame(i, units[i].bytes);
    }
    clockMs_ += 100;
    ASSERT_TRUE(WaitPublished(i)) << "frame " << i;
  }
  const uint32_t published = (VFrameShmReadBegin(view_) - seqBefore) / 2;
  EXPECT_GE(published, units.size() - 1) << "every picture published (of a queued pair, at least the newer)";
  EXPECT_EQ(sink_.requests.load(), 0) << "no key frame requested";
}

TEST_F(DecoderThreadTest, StallsOfTheMachineAreNotTakenForSlowDecoding) {
  // One key frame, then P-frames only: a dropped backlog loses every picture
  // up to a key frame the sender has to be asked for.
  streamtest::StreamParams params;
  params.frames = 64;
  params.gop = 120;
  const auto [units, ref] = streamtest::Load(params, true);
  ASSERT_EQ(units.size(), 64u);
  ASSERT_EQ(ref.size(), 64u);
  for (size_t i = 1; i < units.size(); ++i) ASSERT_FALSE(units[i].key) << i;

  // The decodes' wall-clock times by decode number (0 is the open, 1 to 8
  // the warm-up), then a burst of 30 frames over 290 ms while the decoder is
  // held: at 4 ms a frame that is 120 ms of decoding, at 40 ms a frame 1.2 s,
  // beyond the bound of 500 ms.
  constexpr uint32_t kSteady = 33;  // frames decoded one at a time first
  constexpr uint32_t kBurst = 30;
  struct Case {
    const char* name;
    std::function<uint64_t(int)> decodeUs;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"one decode held up 300 ms by a stall of the machine",
       [](int n) -> uint64_t { return n == 32 ? 300000 : 4000; }, false},
      {"three stalls among the recent decodes",
       [](int n) -> uint64_t { return n == 20 || n == 26 || n == 32 ? 300000 : 4000; }, false},
      {"a decoder slower than the stream throughout", [](int) -> uint64_t { return 40000; }, true},
      {"a decoder that became slower than the stream", [](int n) -> uint64_t { return n < 25 ? 4000 : 40000; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clockMs_ = 1000;
    decodeUs_ = c.decodeUs;
    Begin("500");
    for (uint32_t i = 0; i < kSteady; ++i) {
      decoder_->OnPushVFrame(i, units[i].bytes);
      ASSERT_TRUE(WaitPublished(i)) << "frame " << i;
      clockMs_ += 16;
    }
    auto release = Hold();
    for (uint32_t i = kSteady; i < kSteady + kBurst; ++i) {
      decoder_->OnPushVFrame(i, units[i].bytes);
      clockMs_ += 10;
    }
    const size_t queued = decoder_->QueuedFrames();
    release.set_value();
    if (!c.dropped) {
      EXPECT_EQ(queued, kBurst) << "nothing dropped";
      ASSERT_TRUE(WaitPublished(kSteady + kBurst - 1));
      EXPECT_TRUE(PictureIs(ref[kSteady + kBurst - 1])) << "every frame of the burst decoded";
      EXPECT_EQ(sink_.requests.load(), 0) << "no key frame requested";
    } else {
      EXPECT_EQ(queued, 0u) << "the backlog is given up, and what follows it up to a key frame";
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (sink_.requests.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_GE(sink_.requests.load(), 1) << "a key frame is requested";
    }
    End();
  }
}

// The processors thread `tid` may run on.
std::vector<int> ThreadProcessors(pid_t tid) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  return sched_getaffinity(tid, sizeof mask, &mask) == 0 ? streamlet::MaskProcessors(mask) : std::vector<int>{};
}

// The channel stops and starts again while the stream keeps its codec: the
// decoder stays, the decoder thread is a new one. The threads that the
// first decoder thread held to a processor each (itself and the decoder's
// slice threads, which live on with the decoder) have their set back.
TEST_F(DecoderThreadTest, StopAndStartLeaveNoThreadOnOneProcessor) {
  const std::vector<int> all = ThreadProcessors(0);
  if (all.size() < 4) GTEST_SKIP() << "needs 4 processors, this process may use " << all.size();
  streamtest::StreamParams params;
  params.frames = 20;
  const auto units = streamtest::Load(params).units;
  ASSERT_EQ(units.size(), 20u);
  ASSERT_TRUE(units[10].key);
  const std::vector<pid_t> before = streamlet::ProcessThreads();
  setenv("VELK_STREAM_DECODER_APART", "1", 1);
  setenv("VELK_STREAM_DECODE_THREADS", "4", 1);
  Begin("60000");
  unsetenv("VELK_STREAM_DECODER_APART");
  unsetenv("VELK_STREAM_DECODE_THREADS");
  decoder_->OnPushVFrame(0, units[0].bytes);
  ASSERT_TRUE(WaitPublished(0));
  std::vector<pid_t> pinned;
  for (pid_t t : streamlet::ProcessThreads())
    if (!std::binary_search(before.begin(), before.end(), t) && ThreadProcessors(t).size() == 1) pinned.push_back(t);
  ASSERT_EQ(pinned.size(), 4u) << "the decoder thread and 3 slice threads, a processor each";

  decoder_->Stop();
  ASSERT_TRUE(decoder_->Start());
  decoder_->OnPushVFrame(10, units[10].bytes);  // the same codec: decoded with the decoder kept
  ASSERT_TRUE(WaitPublished(10));
  const std::vector<pid_t> now = streamlet::ProcessThreads();
  size_t alive = 0;
  for (pid_t t : pinned) {
    if (!std::binary_search(now.begin(), now.end(), t)) continue;  // the first decoder thread has ended
    ++alive;
    EXPECT_EQ(ThreadProcessors(t), all) << "thread " << t;
  }
  EXPECT_EQ(alive, 3u) << "the slice threads live on with the decoder";
}

TEST(DecoderThreadBacklog, LimitsTable) {
  VStreamDecoderThread::BacklogLimits limits;
  limits.ms = 500;
  limits.bytes = 1000000;
  struct Case {
    const char* name;
    size_t frames, bytes;
    uint32_t waitedMs, decodeUs;
    bool exceeded;
  };
  const std::vector<Case> cases = {
      {"empty", 0, 0, 10000, 10000, false},
      {"burst of 17 at 4 ms each", 17, 100000, 0, 4000, false},
      {"decode time not known yet", 400, 100000, 0, 0, false},
      {"just within the bound", 125, 100000, 0, 4000, false},
      {"beyond what decodes in the bound", 126, 100000, 0, 4000, true},
      {"oldest waited longer than the bound", 2, 100000, 501, 1000, true},
      {"oldest waited exactly the bound", 2, 100000, 500, 1000, false},
      {"memory cap", 2, 1000001, 0, 1000, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VStreamDecoderThread::BacklogExceeded(c.frames, c.bytes, c.waitedMs, c.decodeUs, limits), c.exceeded)
        << c.name;
}

TEST(DecoderThreadSettings, BacklogLimitsFromTheEnvironment) {
  unsetenv("VELK_STREAM_BACKLOG_MS");
  unsetenv("VELK_STREAM_BACKLOG_BYTES");
  EXPECT_EQ(VStreamDecoderThread::LimitsFromSettings().ms, 500u);
  EXPECT_EQ(VStreamDecoderThread::LimitsFromSettings().bytes, 64u * 1024 * 1024);
  setenv("VELK_STREAM_BACKLOG_MS", "250", 1);
  setenv("VELK_STREAM_BACKLOG_BYTES", "2000000", 1);
  EXPECT_EQ(VStreamDecoderThread::LimitsFromSettings().ms, 250u);
  EXPECT_EQ(VStreamDecoderThread::LimitsFromSettings().bytes, 2000000u);
  unsetenv("VELK_STREAM_BACKLOG_MS");
  unsetenv("VELK_STREAM_BACKLOG_BYTES");
}

TEST(LineRateLimit, OneLinePerIntervalWithTheCountHeldBack) {
  // Lines that a sender controls (restarts of the numbering, dropped
  // backlogs) are written at most once per interval.
  streamlet::LineRateLimit limit(50);
  uint64_t heldBack = 99;
  const uint32_t start = 0xfffffff0u;  // the process clock wraps in between
  ASSERT_TRUE(limit.Allow(heldBack, start));
  EXPECT_EQ(heldBack, 0u);
  for (uint32_t ms : {0u, 1u, 20u, 40u, 49u}) EXPECT_FALSE(limit.Allow(heldBack, start + ms)) << ms;
  ASSERT_TRUE(limit.Allow(heldBack, start + 50));  // the interval has passed
  EXPECT_EQ(heldBack, 5u);
  EXPECT_FALSE(limit.Allow(heldBack, start + 99));
  ASSERT_TRUE(limit.Allow(heldBack, start + 100));
  EXPECT_EQ(heldBack, 1u);
  // The real clock's form starts a window too.
  streamlet::LineRateLimit real(3600 * 1000);
  ASSERT_TRUE(real.Allow(heldBack));
  EXPECT_FALSE(real.Allow(heldBack));
}

TEST(DecoderThread, StopWithFramesQueuedEndsPromptly) {
  streamtest::StreamParams params;
  params.frames = 10;
  const auto units = streamtest::LoadUnits(streamtest::MakeStream(params), params.codec);
  ASSERT_EQ(units.size(), 10u);
  VStreamDecoderThread decoder;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(decoder.Start());
    for (size_t i = 0; i < units.size(); ++i) decoder.OnPushVFrame(static_cast<uint32_t>(i), units[i].bytes);
    decoder.Stop();
    EXPECT_FALSE(decoder.IsRunning());
    EXPECT_EQ(decoder.QueuedFrames(), 0u);
  }
}

}  // namespace
