// The decoder's threads kept apart: after a multi-threaded decoder opens,
// the opening thread and FFmpeg's slice threads each hold one processor of
// the opening thread's set, no processor given twice; with fewer processors
// than threads the masks stay as they were; a codec switch spreads the new
// decoder's threads again; the opening thread gets its set back when the
// decoder goes; only the threads the codec starts are taken, each choice is
// logged once, and /proc/stat is read by processor.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Streamlet/LibVDecoder/src/DecoderThreadAffinity.h"
#include "Streamlet/LibVDecoder/src/VDecoder.h"
#include "Streamlet/tests/test_streams.h"

using streamlet::DecoderThreadAffinity;
using streamlet::MaskProcessors;
using streamlet::ProcessThreads;
using streampeer::Codec;
using streamtest::StreamParams;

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

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::string OwnName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A thread that tells its id and waits until `release` is set.
std::thread Parked(std::promise<pid_t>& tid, std::shared_future<void> release) {
  return std::thread([&tid, release] {
    tid.set_value(Tid());
    release.wait();
  });
}

// Kept apart without regard to the machine's load (which a test cannot
// choose); the choice by load is tested on its own below.
struct AlwaysApart {
  AlwaysApart() { setenv("VELK_STREAM_DECODER_APART", "1", 1); }
  ~AlwaysApart() { unsetenv("VELK_STREAM_DECODER_APART"); }
};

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
  StreamParams s;
  s.codec = codec;
  s.width = 640;
  s.height = 360;
  s.frames = 10;
  return streamtest::Load(s).units;
}

// The opening thread and the decoder's threads: one processor each, of
// `allowed`, no processor given twice.
void ExpectKeptApart(const std::vector<pid_t>& decoderThreads, const std::vector<int>& allowed) {
  std::set<int> used;
  for (pid_t t : decoderThreads) {
    const std::vector<int> cpus = ThreadProcessors(t);
    ASSERT_EQ(cpus.size(), 1u) << "thread " << t;
    EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), cpus[0])) << "processor " << cpus[0];
    EXPECT_TRUE(used.insert(cpus[0]).second) << "processor " << cpus[0] << " given twice";
  }
}

}  // namespace

TEST(DecoderAffinityTest, ThreadsOfAMultiThreadedDecoderAreKeptApart) {
  const AlwaysApart always;
  const auto h264 = Units(Codec::kH264), hevc = Units(Codec::kHevc);
  ASSERT_FALSE(h264.empty());
  ASSERT_FALSE(hevc.empty());
  const std::vector<int> all = Allowed();
  if (all.size() < 4) GTEST_SKIP() << "needs 4 processors, this process may use " << all.size();
  // A set of 4 (not the whole machine): the choice stays inside it; and
  // the whole set.
  const std::vector<int> four(all.end() - 4, all.end());
  for (const std::vector<int>& set : {four, all}) {
    SCOPED_TRACE(std::to_string(set.size()) + " processors");
    OnOwnThread([&] {
      ASSERT_TRUE(SetOwnProcessors(set));
      const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
      {
        VDecoder decoder(4);
        const std::vector<pid_t> before = ProcessThreads();
        ASSERT_TRUE(DecodeFirst(decoder, h264));
        std::vector<pid_t> threads = NewThreads(before);
        ASSERT_EQ(threads.size(), 3u) << "FFmpeg's slice threads besides the opening thread";
        threads.push_back(self);
        ExpectKeptApart(threads, set);

        // Another codec: the new decoder's threads are kept apart again.
        const std::vector<pid_t> beforeSwitch = ProcessThreads();
        ASSERT_TRUE(DecodeFirst(decoder, hevc));
        EXPECT_EQ(decoder.CodecName(), "hevc");
        std::vector<pid_t> switched = NewThreads(beforeSwitch);
        ASSERT_EQ(switched.size(), 3u);
        switched.push_back(self);
        ExpectKeptApart(switched, set);
      }
      EXPECT_EQ(ThreadProcessors(0), set) << "the opening thread has its set back";
    });
  }
}

TEST(DecoderAffinityTest, FewerProcessorsThanThreadsLeaveTheMasksAsTheyWere) {
  const AlwaysApart always;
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
  const AlwaysApart always;
  const auto h264 = Units(Codec::kH264);
  ASSERT_FALSE(h264.empty());
  const std::vector<int> all = Allowed();
  if (all.size() < 4) GTEST_SKIP() << "needs 4 processors, this process may use " << all.size();
  OnOwnThread([&] {
    const std::vector<int> two(all.begin(), all.begin() + 2);
    {
      VDecoder decoder(4);
      ASSERT_TRUE(DecodeFirst(decoder, h264));
      ASSERT_LT(ThreadProcessors(0).size(), all.size());
      ASSERT_TRUE(SetOwnProcessors(two));  // as `taskset -p` would, while the decoder runs
    }
    EXPECT_EQ(ThreadProcessors(0), two);
  });
}

TEST(DecoderAffinityTest, OneProcessorEachOnCoresOfTheirOwnFirst) {
  using Shares = std::vector<std::vector<int>>;
  struct Case {
    std::vector<int> allowed, firstOfCore;
    size_t count;
    Shares shares;
  };
  const std::vector<int> eight{0, 1, 2, 3, 4, 5, 6, 7};
  const Case cases[] = {
      {eight, eight, 4, {{0}, {1}, {2}, {3}}},
      // Two hardware threads per core, siblings numbered apart (0/4, 1/5,
      // ...) or side by side (0/1, 2/3, ...): each thread on a core of its
      // own.
      {eight, {0, 1, 2, 3}, 4, {{0}, {1}, {2}, {3}}},
      {eight, {0, 2, 4, 6}, 4, {{0}, {2}, {4}, {6}}},
      // More threads than cores: siblings are given out too.
      {eight, {0, 1, 2, 3}, 5, {{0}, {1}, {2}, {3}, {4}}},
      {eight, {0, 2, 4, 6}, 6, {{0}, {2}, {4}, {6}, {1}, {3}}},
      {{2, 5, 9}, {2, 5, 9}, 3, {{2}, {5}, {9}}},
      {{2, 5, 9}, {2, 5, 9}, 4, {}},
      {{3}, {3}, 2, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(streamlet::ShareOutProcessors(c.allowed, c.firstOfCore, c.count), c.shares) << c.count;
}

TEST(DecoderAffinityTest, KeptApartOnlyWhileEnoughProcessorsAreFree) {
  struct Case {
    double free;
    size_t threads;
    bool apartNow, apart;
  };
  const Case cases[] = {
      {-1, 4, false, true},    // no load known yet
      {7.6, 4, false, true},   // a quiet machine
      {4.3, 4, false, false},  // not half a processor beyond the line yet
      {4.6, 4, false, true},
      {3.6, 4, true, true},    // kept while within half a processor
      {3.4, 4, true, false},   // the machine's other work took the processors
      {0.2, 4, true, false},
      {1.6, 1, false, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(streamlet::KeepApart(c.free, c.threads, c.apartNow), c.apart)
        << c.free << " free, " << c.threads << " threads, apart now " << c.apartNow;
}

TEST(DecoderAffinityTest, SettingTurnsTheSharesOff) {
  const auto h264 = Units(Codec::kH264);
  ASSERT_FALSE(h264.empty());
  setenv("VELK_STREAM_DECODER_APART", "0", 1);
  OnOwnThread([&] {
    const std::vector<int> set = Allowed();
    VDecoder decoder(4);
    const std::vector<pid_t> before = ProcessThreads();
    ASSERT_TRUE(DecodeFirst(decoder, h264));
    std::vector<pid_t> threads = NewThreads(before);
    threads.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
    for (pid_t t : threads) EXPECT_EQ(ThreadProcessors(t), set) << "thread " << t;
  });
  unsetenv("VELK_STREAM_DECODER_APART");
}

// The host's threads carry the host's name (a thread nobody names takes its
// creator's, in the end the program's), and so may the decoder thread. A
// thread that the host starts while the codec opens is not the codec's:
// only the threads started by the opening thread, under its name for the
// open, are held to processors; the opening thread has its name back after.
TEST(DecoderAffinityTest, AHostThreadStartedDuringTheOpenIsLeftAlone) {
  const AlwaysApart always;
  const std::vector<int> all = Allowed();
  if (all.size() < 3) GTEST_SKIP() << "needs 3 processors, this process may use " << all.size();
  OnOwnThread([&] {
    ASSERT_EQ(pthread_setname_np(pthread_self(), "host-default"), 0);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    // A thread of the host that starts a thread of its own when told to.
    std::promise<void> startHostThread;
    std::promise<pid_t> hostTid;
    std::thread hostThread;
    std::thread host([&] {
      startHostThread.get_future().wait();
      hostThread = Parked(hostTid, released);
    });

    DecoderThreadAffinity affinity;
    affinity.BeforeOpen();
    EXPECT_EQ(OwnName(), "decoder-" + std::to_string(Tid()));
    // What the codec's open does: start its threads on the opening thread.
    std::promise<pid_t> codecTid[2];
    std::thread codec[2] = {Parked(codecTid[0], released), Parked(codecTid[1], released)};
    const std::vector<pid_t> codecThreads = {Tid(), codecTid[0].get_future().get(), codecTid[1].get_future().get()};
    // Meanwhile the host starts a thread under the host's name.
    startHostThread.set_value();
    const pid_t hostThreadTid = hostTid.get_future().get();
    affinity.AfterOpen();

    EXPECT_EQ(OwnName(), "host-default") << "the opening thread has its name back";
    EXPECT_TRUE(affinity.Apart());
    ExpectKeptApart(codecThreads, all);
    EXPECT_EQ(ThreadProcessors(hostThreadTid), all) << "the host's thread is not the codec's";
    // Every thread held to a processor has its set back.
    affinity.Release();
    for (pid_t t : codecThreads) EXPECT_EQ(ThreadProcessors(t), all) << "thread " << t;

    release.set_value();
    host.join();
    hostThread.join();
    for (std::thread& t : codec) t.join();
  });
}

// Threads of the host that end while the codec's are looked for: one that
// ends while /proc/self/task is read can hide the thread after it from that
// read. The codec's threads are found at every open all the same.
TEST(DecoderAffinityTest, HostThreadsEndingDuringTheLookHideNoneOfTheCodecs) {
  const AlwaysApart always;
  const std::vector<int> all = Allowed();
  if (all.size() < 3) GTEST_SKIP() << "needs 3 processors, this process may use " << all.size();
  constexpr int kRounds = 300;
  OnOwnThread([&] {
    ASSERT_EQ(pthread_setname_np(pthread_self(), "host-default"), 0);
    // Host threads that start short-lived threads of their own, on and on.
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int i = 0; i < 4; ++i)
      churn.emplace_back([&stop] {
        while (!stop) std::thread([] {}).join();
      });
    DecoderThreadAffinity affinity;
    for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::promise<void> release;
      const std::shared_future<void> released = release.get_future().share();
      affinity.BeforeOpen();
      std::promise<pid_t> codecTid[2];
      std::thread codec[2] = {Parked(codecTid[0], released), Parked(codecTid[1], released)};
      const std::vector<pid_t> codecThreads = {Tid(), codecTid[0].get_future().get(),
                                               codecTid[1].get_future().get()};
      affinity.AfterOpen();
      EXPECT_TRUE(affinity.Apart());
      ExpectKeptApart(codecThreads, all);
      affinity.Release();
      release.set_value();
      for (std::thread& t : codec) t.join();
    }
    stop = true;
    for (std::thread& t : churn) t.join();
  });
}

// A sender that alternates good and bad frames makes the decoder open again
// after every bad one: the choice of processors is logged when it changes,
// not at every open.
TEST(DecoderAffinityTest, ADecoderOpenedAgainAndAgainLogsItsChoiceOnce) {
  const AlwaysApart always;
  const auto hevc = Units(Codec::kHevc);
  ASSERT_FALSE(hevc.empty());
  const std::string bad(3000, '\x07');
  constexpr int kRounds = 5;
  ::testing::internal::CaptureStderr();
  OnOwnThread([&] {
    VDecoder decoder(4);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::vector<pid_t> before = ProcessThreads();
      ASSERT_TRUE(DecodeFirst(decoder, hevc));
      EXPECT_EQ(NewThreads(before).size(), 3u) << "a decoder opened with its threads";
      VDecoder::Picture pic;
      ASSERT_EQ(decoder.Decode(reinterpret_cast<const uint8_t*>(bad.data()), static_cast<uint32_t>(bad.size()), pic),
                VDecoder::Result::kError);
      EXPECT_FALSE(decoder.HasDecoder());
    }
  });
  const std::string text = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines += line.find("decoder threads ") != std::string::npos;
  EXPECT_EQ(lines, 1u) << kRounds << " opens, one choice:\n" << text;
}

TEST(DecoderAffinityTest, ProcStatIdleTimeByProcessorTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<double> idle;  // idle + iowait ticks by processor
  };
  const Case cases[] = {
      {"total and two processors", "cpu  9 0 4 21 3 0 0 0 0 0\ncpu0 5 0 2 10 1 0 0 0 0 0\ncpu1 4 0 2 11 2 0 0 0 0 0\n",
       {11, 13}},
      // The total's first figure is no processor number: read as one, it
      // made up a processor 2 with the total's figures.
      {"total alone", "cpu  2 0 0 999 7 0 0 0 0 0\n", {}},
      {"total before processor 0", "cpu  2 0 0 999 7 0 0 0 0 0\ncpu0 2 0 0 40 5 0 0 0 0 0\n", {45}},
      {"an offline processor between", "cpu0 0 0 0 10 1\ncpu2 0 0 0 20 2\n", {11, 0, 22}},
      {"other lines", "intr 5 6 7 8 9 10\nctxt 99\ncpufreq 1 2 3 4 5\nsoftirq 1 2 3 4 5 6\n", {}},
      {"a line cut short", "cpu3 1 2 3\n", {}},
      {"signs and letters after cpu", "cpu-1 1 2 3 4 5\ncpu+1 1 2 3 4 5\ncpux 1 2 3 4 5\n", {}},
      {"number beyond the mask", "cpu" + std::to_string(CPU_SETSIZE) + " 0 0 0 5 5\n", {}},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(streamlet::IdleTicksByProcessor(in), c.idle) << c.name;
  }
}
