// The decoder's threads on processors of their own: after a multi-threaded
// decoder opens, the opening thread and FFmpeg's slice threads each hold one
// distinct processor of the opening thread's set; with fewer processors
// than threads the masks stay as they were; a codec switch spreads the new
// decoder's threads again; the opening thread gets its set back when the
// decoder goes.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Streamlet/LibVDecoder/src/DecoderThreadAffinity.h"
#include "Streamlet/LibVDecoder/src/VDecoder.h"
#include "Streamlet/tests/test_streams.h"

using streamlet::MaskProcessors;
using streamlet::ProcessThreads;
using streampeer::Codec;
using streamtest::StreamSpec;

namespace {

std::vector<int> ThreadProcessors(pid_t tid) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(tid, sizeof mask, &mask) != 0) return {};
  return MaskProcessors(mask);
}

bool SetOwnProcessors(const std::vector<int>& cpus) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int c : cpus) CPU_SET(c, &mask);
  return sched_setaffinity(0, sizeof mask, &mask) == 0;
}

std::vector<int> Allowed() { return ThreadProcessors(0); }

// Runs `body` on a thread of its own, so that the test's main thread keeps
// its mask whatever the body sets.
void OnOwnThread(const std::function<void()>& body) { std::thread(body).join(); }

std::vector<pid_t> NewThreads(const std::vector<pid_t>& before) {
  std::vector<pid_t> added;
  for (pid_t t : ProcessThreads())
    if (std::find(before.begin(), before.end(), t) == before.end()) added.push_back(t);
  return added;
}

bool DecodeFirst(VDecoder& decoder, const std::vector<streampeer::AccessUnit>& units) {
  VDecoder::Picture pic;
  return !units.empty() && decoder.Decode(reinterpret_cast<const uint8_t*>(units[0].bytes.data()),
                                          static_cast<uint32_t>(units[0].bytes.size()), pic) ==
                               VDecoder::Result::kPicture;
}

std::vector<streampeer::AccessUnit> Units(Codec codec) {
  StreamSpec s;
  s.codec = codec;
  s.width = 640;
  s.height = 360;
  s.frames = 10;
  return streamtest::Load(s).units;
}

// The opening thread and the decoder's threads: one processor each, all
// distinct, all within `allowed`.
void ExpectSpread(const std::vector<pid_t>& decoderThreads, const std::vector<int>& allowed) {
  std::set<int> used;
  for (pid_t t : decoderThreads) {
    const std::vector<int> cpus = ThreadProcessors(t);
    ASSERT_EQ(cpus.size(), 1u) << "thread " << t;
    EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), cpus[0])) << "processor " << cpus[0];
    EXPECT_TRUE(used.insert(cpus[0]).second) << "processor " << cpus[0] << " given twice";
  }
}

}  // namespace

TEST(DecoderAffinityTest, ThreadsOfAMultiThreadedDecoderGetDistinctProcessors) {
  const auto h264 = Units(Codec::kH264), hevc = Units(Codec::kHevc);
  ASSERT_FALSE(h264.empty());
  ASSERT_FALSE(hevc.empty());
  const std::vector<int> all = Allowed();
  if (all.size() < 4) GTEST_SKIP() << "needs 4 processors, this process may use " << all.size();
  // A set of 4 (not the whole machine): the choice must stay inside it.
  const std::vector<int> four(all.end() - 4, all.end());
  OnOwnThread([&] {
    ASSERT_TRUE(SetOwnProcessors(four));
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    {
      VDecoder decoder(4);
      const std::vector<pid_t> before = ProcessThreads();
      ASSERT_TRUE(DecodeFirst(decoder, h264));
      std::vector<pid_t> threads = NewThreads(before);
      ASSERT_EQ(threads.size(), 3u) << "FFmpeg's slice threads besides the opening thread";
      threads.push_back(self);
      ExpectSpread(threads, four);

      // Another codec: the new decoder's threads are spread again.
      const std::vector<pid_t> beforeSwitch = ProcessThreads();
      ASSERT_TRUE(DecodeFirst(decoder, hevc));
      EXPECT_EQ(decoder.CodecName(), "hevc");
      std::vector<pid_t> switched = NewThreads(beforeSwitch);
      ASSERT_FALSE(switched.empty());
      switched.push_back(self);
      ExpectSpread(switched, four);
    }
    EXPECT_EQ(ThreadProcessors(0), four) << "the opening thread has its set back";
  });
}

TEST(DecoderAffinityTest, FewerProcessorsThanThreadsLeaveTheMasksAsTheyWere) {
  const auto h264 = Units(Codec::kH264);
  ASSERT_FALSE(h264.empty());
  const std::vector<int> all = Allowed();
  for (size_t n : {size_t{1}, size_t{3}}) {
    if (all.size() < n) continue;
    SCOPED_TRACE(std::to_string(n) + " processors");
    const std::vector<int> set(all.begin(), all.begin() + static_cast<long>(n));
    OnOwnThread([&] {
      ASSERT_TRUE(SetOwnProcessors(set));
      VDecoder decoder(4);
      const std::vector<pid_t> before = ProcessThreads();
      ASSERT_TRUE(DecodeFirst(decoder, h264));
      std::vector<pid_t> threads = NewThreads(before);
      EXPECT_EQ(threads.size(), 3u);
      threads.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
      for (pid_t t : threads) EXPECT_EQ(ThreadProcessors(t), set) << "thread " << t;
    });
  }
}

TEST(DecoderAffinityTest, AMaskSetByOthersMeanwhileStays) {
  const auto h264 = Units(Codec::kH264);
  ASSERT_FALSE(h264.empty());
  const std::vector<int> all = Allowed();
  if (all.size() < 4) GTEST_SKIP() << "needs 4 processors, this process may use " << all.size();
  OnOwnThread([&] {
    const std::vector<int> two(all.begin(), all.begin() + 2);
    {
      VDecoder decoder(4);
      ASSERT_TRUE(DecodeFirst(decoder, h264));
      ASSERT_EQ(ThreadProcessors(0).size(), 1u);
      ASSERT_TRUE(SetOwnProcessors(two));  // as `taskset -p` would, while the decoder runs
    }
    EXPECT_EQ(ThreadProcessors(0), two);
  });
}

TEST(DecoderAffinityTest, SpreadChoosesOneProcessorPerCoreFirst) {
  struct Case {
    std::vector<int> allowed, firstOfCore;
    size_t count;
    std::vector<int> chosen;
  };
  const Case cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}, 4, {0, 2, 4, 6}},
      // Two hardware threads per core (siblings 0/4, 1/5, ...): one per core.
      {{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3}, 4, {0, 1, 2, 3}},
      // More threads than cores: siblings are shared out too.
      {{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3}, 5, {0, 1, 3, 4, 6}},
      {{2, 5, 9}, {2, 5, 9}, 3, {2, 5, 9}},
      {{2, 5, 9}, {2, 5, 9}, 4, {}},
      {{3}, {3}, 2, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(streamlet::SpreadProcessors(c.allowed, c.firstOfCore, c.count), c.chosen) << c.count;
}
