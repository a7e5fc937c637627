// The decode task with real streams made by the ffmpeg CLI: the I-frame
// gate, key-frame requests, resolution changes and bit-exact NV12 output.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "Streamlet/LibVDecoder/src/ShareMemVFrame.h"
#include "Streamlet/LibVDecoder/src/VDecoder.h"
#include "Streamlet/LibVDecoder/src/VStreamDecoderCore.h"
#include "Streamlet/include/StreamClock.h"
#include "Streamlet/tests/test_streams.h"

using streampeer::Codec;
using streamtest::StreamParams;

namespace {

struct Published {
  uint32_t frameidx;
  uint32_t width;
  uint32_t height;
  std::string picture;
};

class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "velk_test_dec_" + std::to_string(getpid());
    shm_unlink(("/" + name_).c_str());
    shm_ = std::make_unique<ShareMemVFrame>(name_, name_ + "_ev");
    ASSERT_TRUE(shm_->IsMapped());
    const int fd = shm_open(("/" + name_).c_str(), O_RDONLY, 0);
    view_ = static_cast<const uint8_t*>(mmap(nullptr, kVFrameBlockSize, PROT_READ, MAP_SHARED, fd, 0));
    close(fd);
    core_ = std::make_unique<VStreamDecoderCore>(*shm_, [this] {
      requests_.push_back(streamlet::ProcessClockMs());
      return 0;
    });
  }
  void TearDown() override {
    core_.reset();
    munmap(const_cast<uint8_t*>(view_), kVFrameBlockSize);
    shm_.reset();
    shm_unlink(("/" + name_).c_str());
  }
  // Feeds one frame and returns what it published, if anything.
  bool Feed(uint32_t idx, const std::string& frame, Published* out = nullptr, bool newest = true) {
    const uint32_t before = VFrameShmReadBegin(view_);
    core_->DecodeFrame(idx, frame, newest);
    const uint32_t after = VFrameShmReadBegin(view_);
    if (after == before) return false;
    const VFrameSlotHeader h = VFrameShmLoadHeader(view_);
    Published p{h.frameidx, h.width, h.height,
                std::string(reinterpret_cast<const char*>(VFrameShmPicture(view_)), h.length)};
    if (out) *out = p;
    published_.push_back(p);
    return true;
  }

  std::string name_;
  std::unique_ptr<ShareMemVFrame> shm_;
  const uint8_t* view_ = nullptr;
  std::unique_ptr<VStreamDecoderCore> core_;
  std::vector<uint32_t> requests_;
  std::vector<Published> published_;
};

TEST_F(DecoderTest, BitExactAgainstTheFfmpegCliTable) {
  struct Case {
    const char* name;
    StreamParams params;
  };
  StreamParams h264;
  StreamParams hevc;
  hevc.codec = Codec::kHevc;
  StreamParams odd;  // odd size: the chroma plane rounds up
  odd.width = 178;
  odd.height = 100;
  for (const Case& c : {Case{"h264", h264}, Case{"hevc", hevc}, Case{"h264 odd size", odd}}) {
    SCOPED_TRACE(c.name);
    const std::string stream = streamtest::MakeStream(c.params);
    ASSERT_FALSE(stream.empty());
    const std::string ref = streamtest::ReferenceNV12(stream);
    ASSERT_FALSE(ref.empty());
    const size_t cw = (c.params.width + 1) / 2, ch = (c.params.height + 1) / 2;
    const size_t size = static_cast<size_t>(c.params.width) * c.params.height + 2 * cw * ch;
    const auto expected = streamtest::LoadReference(ref, size);
    const auto units = streamtest::LoadUnits(stream, c.params.codec);
    ASSERT_EQ(units.size(), static_cast<size_t>(c.params.frames));
    ASSERT_EQ(expected.size(), units.size());
    VStreamDecoderCore core(*shm_, [] { return 0; });
    for (size_t i = 0; i < units.size(); ++i) {
      const uint32_t before = VFrameShmReadBegin(view_);
      core.DecodeFrame(static_cast<uint32_t>(i + 500), units[i].bytes);
      ASSERT_NE(VFrameShmReadBegin(view_), before) << "frame " << i << " published";
      const VFrameSlotHeader h = VFrameShmLoadHeader(view_);
      ASSERT_EQ(h.frameidx, i + 500);
      ASSERT_EQ(h.width, static_cast<uint32_t>(c.params.width));
      ASSERT_EQ(h.height, static_cast<uint32_t>(c.params.height));
      ASSERT_EQ(h.length, size);
      ASSERT_EQ(std::memcmp(VFrameShmPicture(view_), expected[i].data(), size), 0) << "frame " << i;
    }
  }
}

TEST_F(DecoderTest, PFramesBeforeTheFirstIFrameAreHeldBack) {
  StreamParams params;
  params.frames = 40;
  params.gop = 20;
  const auto units = streamtest::LoadUnits(streamtest::MakeStream(params), params.codec);
  ASSERT_EQ(units.size(), 40u);
  ASSERT_TRUE(units[0].key && units[20].key && !units[1].key);
  // Start in the middle of the first group: frames 1..19 are P-frames whose
  // references are missing. Feed them over about a second.
  uint32_t idx = 1;
  const uint32_t begin = streamlet::ProcessClockMs();
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 1; i < 20; ++i) {
      EXPECT_FALSE(Feed(idx++, units[i].bytes)) << "nothing before an I-frame";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const uint32_t elapsed = streamlet::ProcessClockMs() - begin;
  ASSERT_FALSE(requests_.empty()) << "a key frame is requested";
  for (size_t i = 1; i < requests_.size(); ++i)
    EXPECT_GT(requests_[i] - requests_[i - 1], VStreamDecoderCore::kRequestIntervalMs);
  EXPECT_LE(requests_.size(), elapsed / VStreamDecoderCore::kRequestIntervalMs + 1);
  EXPECT_FALSE(core_->GotIFrame());

  // The key frame is published at once and the following P-frames too.
  Published p;
  ASSERT_TRUE(Feed(idx, units[20].bytes, &p));
  EXPECT_EQ(p.frameidx, idx);
  EXPECT_TRUE(core_->GotIFrame());
  ASSERT_TRUE(Feed(idx + 1, units[21].bytes));
}

TEST_F(DecoderTest, GapBeforeAPFrameRequestsAtOnce) {
  StreamParams params;
  params.frames = 30;
  params.gop = 10;
  const auto units = streamtest::LoadUnits(streamtest::MakeStream(params), params.codec);
  ASSERT_EQ(units.size(), 30u);
  ASSERT_TRUE(Feed(10, units[0].bytes));
  ASSERT_TRUE(Feed(11, units[1].bytes));
  requests_.clear();
  // Frames 10, 11, 13 with 13 a P-frame: dropped, requested at once.
  EXPECT_FALSE(Feed(13, units[3].bytes));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_FALSE(core_->GotIFrame());
  EXPECT_FALSE(Feed(14, units[4].bytes));
  // A gap before an I-frame is published.
  ASSERT_TRUE(Feed(20, units[10].bytes));
  ASSERT_TRUE(Feed(21, units[11].bytes));
}

TEST_F(DecoderTest, IndexGoingBackBeforeAPFrameWaitsForAKeyFrame) {
  // A sender that restarts its numbering: a lower index (or the same one
  // again) before a P-frame means its references are not the pictures
  // decoded so far. The P-frame is dropped and a key frame requested; a key
  // frame with a lower index is the restarted stream's start and is shown.
  StreamParams params;
  params.frames = 30;
  params.gop = 10;
  const auto units = streamtest::Load(params).units;
  ASSERT_EQ(units.size(), 30u);
  struct Case {
    const char* name;
    uint32_t index;
  };
  for (const Case& c : {Case{"lower index", 95}, Case{"same index", 100}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Feed(99, units[0].bytes));
    ASSERT_TRUE(Feed(100, units[1].bytes));
    requests_.clear();
    EXPECT_FALSE(Feed(c.index, units[2].bytes));
    EXPECT_EQ(requests_.size(), 1u);
    EXPECT_FALSE(core_->GotIFrame());
    EXPECT_FALSE(Feed(c.index + 1, units[3].bytes)) << "nothing until a key frame";
    Published p;
    ASSERT_TRUE(Feed(40, units[10].bytes, &p)) << "key frame of the restarted numbering";
    EXPECT_EQ(p.frameidx, 40u);
    ASSERT_TRUE(Feed(41, units[11].bytes));
  }
}

TEST_F(DecoderTest, FramesWithNewerOnesWaitingAreDecodedNotShown) {
  StreamParams params;
  params.frames = 30;
  params.gop = 60;
  const auto [units, ref] = streamtest::Load(params, true);
  ASSERT_EQ(units.size(), 30u);
  ASSERT_EQ(ref.size(), 30u);
  ASSERT_TRUE(Feed(0, units[0].bytes));
  // A short backlog: its frames are decoded (the newest is whole) but only
  // the newest is shown.
  for (uint32_t i = 1; i < 5; ++i) EXPECT_FALSE(Feed(i, units[i].bytes, nullptr, false)) << i;
  Published p;
  ASSERT_TRUE(Feed(5, units[5].bytes, &p));
  EXPECT_EQ(p.picture, ref[5]);
  // A backlog that lasts (a decoder slower than the stream) still shows a
  // picture every so often.
  const auto begin = std::chrono::steady_clock::now();
  size_t shown = 0;
  for (uint32_t i = 6; i < 29; ++i) {
    if (Feed(i, units[i].bytes, &p, false)) {
      ++shown;
      EXPECT_EQ(p.picture, ref[i]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_GE(shown, 2u) << "over " << ms << " ms";
  EXPECT_LE(shown, static_cast<size_t>(ms / VStreamDecoderCore::kLongestUnshownMs + 1));
  EXPECT_TRUE(requests_.empty());
}

TEST_F(DecoderTest, PaceIsTheMedianOfRecentSteadyDecodes) {
  StreamParams params;
  params.frames = 40;
  params.gop = 60;
  const auto units = streamtest::LoadUnits(streamtest::MakeStream(params), params.codec);
  ASSERT_EQ(units.size(), 40u);
  auto times = [](std::initializer_list<std::pair<int, uint32_t>> runs) {
    std::vector<uint32_t> out;
    for (const auto& [n, us] : runs) out.insert(out.end(), n, us);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> steadyUs;  // the decodes after the open and the warm-up
    uint32_t pace;
  };
  const std::vector<Case> cases = {
      {"none yet", {}, 0},
      {"one is not enough", {5000}, 0},
      {"of two the faster", {5000, 6000}, 5000},
      {"one decode held up by a stall", times({{14, 5000}, {1, 300000}}), 5000},
      {"a stall right after the warm-up", times({{1, 300000}, {1, 5000}}), 5000},
      {"seven stalls among fifteen", times({{4, 5000}, {7, 300000}, {4, 5000}}), 5000},
      {"eight slow of fifteen: the decoder became slow", times({{7, 5000}, {8, 40000}}), 40000},
      {"older decodes leave the window", times({{10, 300000}, {15, 5000}}), 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(1 + VStreamDecoderCore::kWarmUpDecodes + c.steadyUs.size(), units.size());
    int n = 0;
    core_ = std::make_unique<VStreamDecoderCore>(
        *shm_, [] { return 0; }, 1, [&](const std::function<void()>& decode) -> uint64_t {
          decode();
          const int i = n++ - 1 - static_cast<int>(VStreamDecoderCore::kWarmUpDecodes);
          return i < 0 ? 2000000 : c.steadyUs[i];  // the open and the warm-up take long
        });
    for (uint32_t i = 0; i < 1 + VStreamDecoderCore::kWarmUpDecodes + c.steadyUs.size(); ++i)
      core_->DecodeFrame(i, units[i].bytes);
    EXPECT_EQ(core_->DecodePaceUs(), c.pace);
  }
}

TEST_F(DecoderTest, ResolutionChangeIsPublishedAtTheNewSize) {
  StreamParams small;
  small.frames = 10;
  StreamParams large = small;
  large.width = 480;
  large.height = 272;
  const auto a = streamtest::LoadUnits(streamtest::MakeStream(small), small.codec);
  const auto b = streamtest::LoadUnits(streamtest::MakeStream(large), large.codec);
  const auto refB = streamtest::LoadReference(streamtest::ReferenceNV12(streamtest::MakeStream(large)), 480 * 272 * 3 / 2);
  ASSERT_EQ(a.size(), 10u);
  ASSERT_EQ(b.size(), 10u);
  ASSERT_EQ(refB.size(), 10u);
  uint32_t idx = 0;
  for (const auto& u : a) ASSERT_TRUE(Feed(idx++, u.bytes));
  Published p;
  for (size_t i = 0; i < b.size(); ++i) {
    ASSERT_TRUE(Feed(idx++, b[i].bytes, &p)) << i;
    EXPECT_EQ(p.width, 480u);
    EXPECT_EQ(p.height, 272u);
    EXPECT_EQ(p.picture, refB[i]) << i;
  }
}

TEST_F(DecoderTest, NoPictureYetIsNoFailure) {
  // B-frames make the decoder hold pictures back at the start; that is no
  // error, costs no key-frame request and keeps the decoder.
  StreamParams params;
  params.frames = 30;
  params.bframes = 2;
  const std::string stream = streamtest::MakeStream(params);
  const auto units = streamtest::LoadUnits(stream, params.codec);
  const auto ref = streamtest::LoadReference(streamtest::ReferenceNV12(stream), 320 * 240 * 3 / 2);
  ASSERT_EQ(units.size(), 30u);
  ASSERT_EQ(ref.size(), 30u);
  std::set<std::string> refSet(ref.begin(), ref.end());
  for (size_t i = 0; i < units.size(); ++i) Feed(static_cast<uint32_t>(i), units[i].bytes);
  EXPECT_TRUE(requests_.empty());
  EXPECT_GE(published_.size(), 25u);
  for (const auto& p : published_) EXPECT_TRUE(refSet.count(p.picture)) << "frame " << p.frameidx;
}

TEST_F(DecoderTest, FailedDecodeDiscardsTheDecoderAndRecovers) {
  StreamParams params;
  params.codec = Codec::kHevc;
  params.frames = 20;
  const auto units = streamtest::LoadUnits(streamtest::MakeStream(params), params.codec);
  ASSERT_EQ(units.size(), 20u);
  ASSERT_TRUE(Feed(0, units[0].bytes));
  requests_.clear();
  EXPECT_FALSE(Feed(1, std::string(3000, '\x07')));
  EXPECT_EQ(requests_.size(), 1u);
  EXPECT_FALSE(core_->GotIFrame());
  // A stream that goes on with a key frame is probed again and recovers.
  Published p;
  ASSERT_TRUE(Feed(2, units[10].bytes, &p));
  EXPECT_EQ(p.frameidx, 2u);
  EXPECT_EQ(core_->CodecId(), static_cast<uint32_t>(AV_CODEC_ID_HEVC));
}

TEST_F(DecoderTest, CodecSwitchShowsTheNewCodecsFirstKeyFrame) {
  // The sender switches codec at a key frame: the first frame of the new
  // codec fails in the old decoder; it is decoded again in a new one, so no
  // group of pictures is lost, whichever way the switch goes.
  StreamParams h264;
  h264.frames = 20;
  StreamParams hevc = h264;
  hevc.codec = Codec::kHevc;
  struct Case {
    const char* name;
    StreamParams from, to;
    AVCodecID toId;
  };
  uint32_t idx = 0;
  for (const Case& c : {Case{"h264 to hevc", h264, hevc, AV_CODEC_ID_HEVC},
                        Case{"hevc to h264", hevc, h264, AV_CODEC_ID_H264}}) {
    SCOPED_TRACE(c.name);
    const auto from = streamtest::Load(c.from).units;
    const auto [to, ref] = streamtest::Load(c.to, true);
    ASSERT_EQ(from.size(), 20u);
    ASSERT_EQ(to.size(), 20u);
    ASSERT_EQ(ref.size(), 20u);
    for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(Feed(idx++, from[i].bytes));
    requests_.clear();
    for (size_t i = 0; i < 3; ++i) {
      Published p;
      ASSERT_TRUE(Feed(idx++, to[i].bytes, &p)) << "frame " << i << " of the new codec";
      EXPECT_EQ(p.picture, ref[i]) << "frame " << i;
    }
    EXPECT_EQ(core_->CodecId(), static_cast<uint32_t>(c.toId));
    EXPECT_TRUE(requests_.empty()) << "no key frame needed";
  }
}

TEST(DecoderThreads, SettingTable) {
  const int fallback = std::min<int>(VDecoder::kDefaultThreads, std::max(1u, std::thread::hardware_concurrency()));
  struct Case {
    const char* value;  // null: not set
    int threads;
  };
  for (const Case& c : {Case{nullptr, fallback}, Case{"1", 1}, Case{"6", 6}, Case{"16", 16}, Case{"0", fallback},
                        Case{"17", fallback}, Case{"four", fallback}}) {
    if (c.value) setenv("VELK_STREAM_DECODE_THREADS", c.value, 1);
    else unsetenv("VELK_STREAM_DECODE_THREADS");
    EXPECT_EQ(VDecoder::DefaultThreads(), c.threads) << (c.value ? c.value : "not set");
  }
  unsetenv("VELK_STREAM_DECODE_THREADS");
}

TEST(CodecProbe, Table) {
  // The codec of a stream's first frame, and the probe's failures (the id
  // then stays as it was).
  StreamParams h264;
  h264.frames = 2;
  StreamParams hevc = h264;
  hevc.codec = Codec::kHevc;
  const auto h264Units = streamtest::LoadUnits(streamtest::MakeStream(h264), h264.codec);
  const auto hevcUnits = streamtest::LoadUnits(streamtest::MakeStream(hevc), hevc.codec);
  ASSERT_EQ(h264Units.size(), 2u);
  ASSERT_EQ(hevcUnits.size(), 2u);
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    uint32_t codec;
  };
  const std::vector<Case> cases = {
      {"H.264 key frame", h264Units[0].bytes, true, AV_CODEC_ID_H264},
      {"HEVC key frame", hevcUnits[0].bytes, true, AV_CODEC_ID_HEVC},
      {"no known format", std::string(4096, '\x5a'), false, 0},
  };
  for (const Case& c : cases) {
    uint32_t codec = 0;
    const int ret =
        get_video_codec_id_from_memory(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), codec);
    EXPECT_EQ(ret == 0, c.ok) << c.name << ": " << ret;
    EXPECT_EQ(codec, c.codec) << c.name;
  }
  uint32_t codec = 7;
  EXPECT_EQ(get_video_codec_id_from_memory(nullptr, 10, codec), AVERROR(EINVAL));
  EXPECT_EQ(get_video_codec_id_from_memory(reinterpret_cast<const uint8_t*>("x"), 0, codec), AVERROR(EINVAL));
  EXPECT_EQ(codec, 7u);
}

// Any sender can send frames that are no stream of a known codec: a flood
// writes a bounded number of lines of each kind ("miss codec" and the
// probe's failure), and a later line says how many were left out.
TEST(CodecProbe, MissCodecLinesAreBudgeted) {
  VDecoder decoder(1);
  const std::string junk(4096, '\x5a');  // no known format
  VDecoder::Picture pic;
  auto feed = [&] {
    return decoder.Decode(reinterpret_cast<const uint8_t*>(junk.data()), static_cast<uint32_t>(junk.size()), pic);
  };
  constexpr int kFlood = 1000;
  ::testing::internal::CaptureStderr();
  const auto begin = std::chrono::steady_clock::now();
  int failed = 0;
  for (int i = 0; i < kFlood; ++i) failed += feed() == VDecoder::Result::kError;
  const auto floodMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next second's budget
  failed += feed() == VDecoder::Result::kError;
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed, kFlood + 1);
  // The flood spans at most floodMs / 1000 + 1 windows of the budget, the
  // later line one more.
  const auto windows = static_cast<size_t>(floodMs / 1000 + 2);
  for (const std::string kind : {"miss codec: ", "Could not open input error:"}) {
    size_t lines = 0;
    bool told = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find(kind) == std::string::npos) continue;
      ++lines;
      told = told || line.find("such lines not logged)") != std::string::npos;
    }
    EXPECT_GE(lines, 2u) << kind;
    EXPECT_LE(lines, std::min<size_t>(20 * windows, kFlood / 2))
        << kind << ": one line per frame (flood of " << floodMs << " ms)";
    EXPECT_TRUE(told) << kind << ": a later line says how many were left out";
  }
}

TEST(KeyFrameDetection, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t codec;
    bool key;
  };
  const std::string sc("\0\0\0\1", 4);
  const std::vector<Case> cases = {
      {"h264 idr", sc + "\x65\x88", AV_CODEC_ID_H264, true},
      {"h264 sps", sc + "\x67\x42", AV_CODEC_ID_H264, true},
      {"h264 p slice", sc + "\x41\x9a", AV_CODEC_ID_H264, false},
      {"hevc idr", sc + std::string("\x26\x01", 2), AV_CODEC_ID_HEVC, true},
      {"hevc vps", sc + std::string("\x40\x01", 2), AV_CODEC_ID_HEVC, true},
      {"hevc trail", sc + std::string("\x02\x01", 2), AV_CODEC_ID_HEVC, false},
      {"unknown codec", sc + "\x41\x9a", 0, true},
      {"hevc idr of a higher layer", sc + std::string("\x26\x09", 2), AV_CODEC_ID_HEVC, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsKeyFrameBitstream(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), c.codec), c.key)
        << c.name;

  // After a codec switch: a key frame of the other codec counts only with
  // its parameter sets, since single headers of one codec read as key units
  // of the other (an H.264 P slice of a later slice as an HEVC VPS).
  const std::string hevcKey = sc + std::string("\x40\x01", 2) + sc + std::string("\x26\x01", 2);
  const std::string h264Key = sc + "\x67\x42" + sc + "\x65\x88";
  const std::string h264LaterSlice = sc + std::string("\x41\x02", 2);
  const std::vector<Case> anyCodec = {
      {"hevc key after h264", hevcKey, AV_CODEC_ID_H264, true},
      {"h264 key after hevc", h264Key, AV_CODEC_ID_HEVC, true},
      {"h264 later p slice", h264LaterSlice, AV_CODEC_ID_H264, false},
      {"hevc vps alone after h264", sc + std::string("\x40\x01", 2), AV_CODEC_ID_H264, false},
  };
  for (const Case& c : anyCodec)
    EXPECT_EQ(IsKeyFrameOfAnyCodec(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), c.codec), c.key)
        << c.name;
}

}  // namespace
