// Stream packets through the receiver's observer callback: parsing, joining
// and handing on of frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <string>
#include <utility>
#include <vector>

#include "ROVAREV/src/helper/sigslot.h"
#include "Streamlet/LibNetwork/src/MetaUdpServer.h"
#include "Streamlet/LibNetwork/src/VFrameBuffer.h"
#include "tests/peers/stream/stream_sender.h"
#include "tests/support/test_support.h"

using streampeer::MakePacket;

namespace {

struct Sink : VELK::sHelper::sigslot::has_slots<> {
  std::vector<std::pair<uint32_t, std::string>> frames;
  void OnFrame(uint32_t idx, const std::string& bytes) { frames.emplace_back(idx, bytes); }
};

class Reassembly : public ::testing::Test {
 protected:
  void SetUp() override { server_.FrameSignal.connect(&sink_, &Sink::OnFrame); }
  void Feed(const std::string& payload) { server_.OnRead("127.0.0.1", 1, payload); }
  // Packet `pkg` of `count` of frame `idx`; its body names both.
  static std::string Body(uint32_t idx, uint16_t pkg) {
    return "f" + std::to_string(idx) + "p" + std::to_string(pkg) + ";";
  }
  void FeedPacket(uint32_t idx, uint16_t pkg, uint16_t count) {
    Feed(MakePacket(true, pkg + 1 == count, idx, pkg, Body(idx, pkg)));
  }
  static std::string Whole(uint32_t idx, uint16_t count) {
    std::string s;
    for (uint16_t i = 0; i < count; ++i) s += Body(idx, i);
    return s;
  }

  MetaUdpServer server_;
  Sink sink_;
};

TEST_F(Reassembly, PacketOrdersTable) {
  struct Case {
    const char* name;
    std::vector<uint16_t> order;  // packet indices as they arrive (count 4)
    bool handed;
  };
  const std::vector<Case> cases = {
      {"in order", {0, 1, 2, 3}, true},
      {"reversed", {3, 2, 1, 0}, true},
      {"shuffled", {2, 0, 3, 1}, true},
      {"duplicate packet", {0, 1, 1, 2, 3}, true},
      {"duplicate last", {0, 1, 2, 3, 3}, true},
      {"one lost", {0, 1, 3}, false},
      {"last lost", {0, 1, 2}, false},
  };
  uint32_t idx = 100;
  for (const Case& c : cases) {
    sink_.frames.clear();
    for (uint16_t p : c.order) FeedPacket(idx, p, 4);
    if (c.handed) {
      ASSERT_EQ(sink_.frames.size(), 1u) << c.name;
      EXPECT_EQ(sink_.frames[0].first, idx) << c.name;
      EXPECT_EQ(sink_.frames[0].second, Whole(idx, 4)) << c.name << ": joined by packet index";
    } else {
      EXPECT_TRUE(sink_.frames.empty()) << c.name;
    }
    idx += 100;  // far apart: no frame counts as late for another
  }
}

TEST_F(Reassembly, SinglePacketFrameAndEmptyBody) {
  FeedPacket(0, 0, 1);  // frame index 0 is handed on like any other
  ASSERT_EQ(sink_.frames.size(), 1u);
  EXPECT_EQ(sink_.frames[0], std::make_pair(0u, Whole(0, 1)));

  // 10 bytes, length 8: a valid packet with an empty body; an empty frame
  // is not handed on.
  std::string p = MakePacket(true, true, 50, 0, "");
  p += "xy";
  Feed(p);
  EXPECT_EQ(sink_.frames.size(), 1u);
}

TEST_F(Reassembly, CompletedFrameHandedOnceLatePacketsIgnored) {
  for (uint16_t p = 0; p < 3; ++p) FeedPacket(7, p, 3);
  ASSERT_EQ(sink_.frames.size(), 1u);
  // Late copies of the finished frame's packets, during the next frame.
  FeedPacket(8, 0, 2);
  FeedPacket(7, 2, 3);
  FeedPacket(7, 0, 3);
  FeedPacket(7, 1, 3);
  FeedPacket(7, 2, 3);
  FeedPacket(8, 1, 2);
  ASSERT_EQ(sink_.frames.size(), 2u);
  EXPECT_EQ(sink_.frames[1], std::make_pair(8u, Whole(8, 2)));
}

TEST_F(Reassembly, RestartedNumberingJustBelowTheLastFrameIsFollowed) {
  // The sender stopped sharing and started again, numbering from a little
  // below where it was. Its frames are other frames than those handed on
  // under the same indices, and each is handed on; repeats of the frames
  // handed on are not.
  auto feed = [this](uint32_t idx, const std::string& tag, uint16_t count) {
    for (uint16_t p = 0; p < count; ++p) Feed(MakePacket(true, p + 1 == count, idx, p, tag + Body(idx, p)));
  };
  for (uint32_t i = 84; i <= 100; ++i) feed(i, "old", 2);
  // A frame of the old numbering that never completed.
  Feed(MakePacket(true, false, 101, 0, "old" + Body(101, 0)));
  ASSERT_EQ(sink_.frames.size(), 17u);
  sink_.frames.clear();

  feed(99, "old", 2);  // a repeat of a frame handed on: still nothing
  EXPECT_TRUE(sink_.frames.empty());
  for (uint32_t i = 90; i <= 103; ++i) feed(i, "new", i == 90 ? 3 : 1);
  ASSERT_EQ(sink_.frames.size(), 14u) << "every frame of the restarted numbering";
  for (uint32_t i = 90; i <= 103; ++i) {
    const auto& [idx, bytes] = sink_.frames[i - 90];
    EXPECT_EQ(idx, i);
    std::string whole;
    for (uint16_t p = 0; p < (i == 90 ? 3 : 1); ++p) whole += "new" + Body(i, p);
    EXPECT_EQ(bytes, whole) << "frame " << i << ": nothing of the old numbering mixed in";
  }
  // Repeats of the new frames are recognised as before.
  feed(102, "new", 1);
  feed(103, "new", 1);
  EXPECT_EQ(sink_.frames.size(), 14u);
}

TEST_F(Reassembly, NewFrameMidFrame) {
  // Frame 20 is interrupted by frame 21's first packet; 20 still completes
  // when its packets arrive, and frames are handed on in index order.
  FeedPacket(20, 0, 3);
  FeedPacket(21, 0, 2);
  FeedPacket(20, 1, 3);
  FeedPacket(20, 2, 3);
  FeedPacket(21, 1, 2);
  ASSERT_EQ(sink_.frames.size(), 2u);
  EXPECT_EQ(sink_.frames[0].first, 20u);
  EXPECT_EQ(sink_.frames[1].first, 21u);

  // When the newer frame completes first, the older one is given up: handing
  // it on afterwards would feed the decoder out of order.
  sink_.frames.clear();
  FeedPacket(30, 0, 2);
  FeedPacket(31, 0, 1);
  FeedPacket(30, 1, 2);
  ASSERT_EQ(sink_.frames.size(), 1u);
  EXPECT_EQ(sink_.frames[0].first, 31u);
}

TEST_F(Reassembly, EvictionAtTenFrames) {
  VFrameBuffer buffer;
  const std::string body = "x";
  for (uint32_t i = 0; i < 12; ++i) {
    VStreamPacketHeader h;
    h.video = true;
    h.length = 9;
    h.frameidx = 1000 + i;
    buffer.insert(h, reinterpret_cast<const uint8_t*>(body.data()), body.size());
    EXPECT_LE(buffer.frames(), 9u) << "after frame " << i;
  }
  EXPECT_EQ(buffer.frames(), 9u);
  // The oldest frames were evicted: their last packets cannot complete them.
  FeedPacket(2000, 0, 2);
  for (uint32_t i = 1; i <= 9; ++i) FeedPacket(2000 + i, 0, 2);
  FeedPacket(2000, 1, 2);
  EXPECT_TRUE(sink_.frames.empty());
  FeedPacket(2009, 1, 2);
  ASSERT_EQ(sink_.frames.size(), 1u);
  EXPECT_EQ(sink_.frames[0].first, 2009u);
}

TEST_F(Reassembly, MalformedPayloadsTable) {
  struct Case {
    const char* name;
    std::string payload;
  };
  auto withLength = [](uint16_t len, size_t size) {
    std::string p = MakePacket(true, true, 5, 0, std::string(size - 8, 'b'));
    const uint16_t w = static_cast<uint16_t>(0xC000 | len);
    p[0] = static_cast<char>(w >> 8);
    p[1] = static_cast<char>(w);
    return p;
  };
  const std::vector<Case> cases = {
      {"9 bytes", MakePacket(true, true, 5, 0, "a")},
      {"6 bytes", std::string("\xC0\x06\0\0\0\x05", 6)},
      {"not video", MakePacket(false, true, 5, 0, "abcdef")},
      {"length below header", withLength(4, 20)},
      {"length 0", withLength(0, 20)},
      {"length beyond payload", withLength(200, 20)},
      {"largest length, short payload", withLength(0x3fff, 64)},
  };
  for (const Case& c : cases) {
    Feed(c.payload);
    EXPECT_TRUE(sink_.frames.empty()) << c.name;
  }
  // Bytes after the packet length are ignored.
  Feed(withLength(12, 40));
  ASSERT_EQ(sink_.frames.size(), 1u);
  EXPECT_EQ(sink_.frames[0].second, "bbbb");
}

TEST_F(Reassembly, HighFrameIndices) {
  const std::vector<uint32_t> indices = {0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu, 0u, 1u};
  for (uint32_t idx : indices) {
    FeedPacket(idx, 0, 2);
    FeedPacket(idx, 1, 2);
  }
  ASSERT_EQ(sink_.frames.size(), indices.size());
  for (size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(sink_.frames[i].first, indices[i]);
}

TEST_F(Reassembly, FrameBufferCapped) {
  VFrameBuffer buffer(1000);
  const std::string body(400, 'z');
  VStreamPacketHeader h;
  h.video = true;
  h.length = 408;
  h.frameidx = 3;
  for (uint16_t p = 0; p < 3; ++p) {
    h.pkgindx = p;
    h.is_final = p == 2;
    EXPECT_FALSE(buffer.insert(h, reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  }
  std::string out;
  EXPECT_FALSE(buffer.take(out).has_value());
  // The next frame is unaffected.
  h.frameidx = 4;
  h.pkgindx = 0;
  h.is_final = true;
  EXPECT_TRUE(buffer.insert(h, reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  EXPECT_EQ(buffer.take(out), 4u);
  EXPECT_EQ(out, body);
  EXPECT_FALSE(buffer.take(out).has_value()) << "handed on once";
}

TEST_F(Reassembly, PacketsBeyondTheLastMakeTheFrameBroken) {
  FeedPacket(60, 3, 6);  // seen index 3
  Feed(MakePacket(true, true, 60, 1, Body(60, 1)));  // last packet claims index 1
  FeedPacket(60, 0, 6);
  EXPECT_TRUE(sink_.frames.empty());
}

// A flood of bad datagrams (any sender can send them) writes a bounded
// number of lines, and a later line says how many were left out.
TEST_F(Reassembly, BadDatagramLinesAreRateLimited) {
  // Without started log files the module's lines go to standard error.
  const std::string captured = ::testing::TempDir() + "reassembly_stderr_" + std::to_string(getpid()) + ".txt";
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, STDERR_FILENO);
  for (int i = 0; i < 1000; ++i) Feed("short");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next second's budget
  Feed("short");
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);
  const std::string text = velk_test::ReadFile(captured);
  unlink(captured.c_str());
  size_t lines = 0;
  for (size_t pos = 0; (pos = text.find("pack is too small", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, 40u) << "one line per bad datagram";
  EXPECT_NE(text.find("bad-datagram lines not logged"), std::string::npos);
}

}  // namespace
