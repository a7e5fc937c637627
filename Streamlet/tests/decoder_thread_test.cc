// The decoder thread's bounded queue: when decoding falls behind, frames
// are dropped up to the next key frame and a key frame is requested.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "Streamlet/LibVDecoder/src/VStreamDecoderThread.h"
#include "Streamlet/tests/test_streams.h"
#include "base/framework/message_loop_proxy.h"

namespace {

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

TEST(DecoderThread, FallingBehindDropsToTheNextKeyFrame) {
  streamtest::StreamSpec params;
  params.frames = 20;
  params.gop = 10;
  const auto units = streamtest::LoadUnits(streamtest::MakeStream(params), params.codec);
  ASSERT_EQ(units.size(), 20u);
  ASSERT_TRUE(units[0].key && units[10].key);

  VStreamDecoderThread decoder;
  RequestSink sink;
  decoder.SendSignal.connect(&sink, &RequestSink::OnSend);
  ASSERT_TRUE(decoder.Start());
  const int fd = shm_open(("/" + decoder.FrameWriter().ShmName()).c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  auto* view = static_cast<const uint8_t*>(mmap(nullptr, kVFrameBlockSize, PROT_READ, MAP_SHARED, fd, 0));
  close(fd);

  // The block outlives earlier runs: a picture counts once the write
  // sequence has moved on from what it was at the start.
  const uint32_t initialSeq = VFrameShmReadBegin(view);
  auto waitPublished = [view, initialSeq](uint32_t idx) {
    auto published = [&] {
      const uint32_t s = VFrameShmReadBegin(view);
      return s != initialSeq && VFrameShmLoadHeader(view).frameidx == idx && VFrameShmReadValid(view, s);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!published() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return published();
  };
  decoder.OnPushVFrame(0, units[0].bytes);
  ASSERT_TRUE(waitPublished(0));

  // Hold the decoder thread while the next frames arrive.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  decoder.message_loop_proxy()->PostTask([released] { released.wait(); });
  size_t most = 0;
  for (size_t i = 1; i < 17; ++i) {
    decoder.OnPushVFrame(static_cast<uint32_t>(i), units[i].bytes);
    most = std::max(most, decoder.QueuedFrames());
  }
  EXPECT_LE(most, VStreamDecoderThread::kMaxQueuedFrames);
  EXPECT_EQ(decoder.QueuedFrames(), 7u) << "frames 10 to 16 wait; 1 to 9 were dropped";
  release.set_value();

  // The key frame and the frames after it are published.
  EXPECT_TRUE(waitPublished(16));
  EXPECT_GE(sink.requests.load(), 1);
  decoder.Stop();
  munmap(const_cast<uint8_t*>(view), kVFrameBlockSize);
}

TEST(DecoderThread, StopWithFramesQueuedEndsPromptly) {
  streamtest::StreamSpec params;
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
