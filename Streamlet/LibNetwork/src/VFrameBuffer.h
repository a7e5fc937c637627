// Joins the packet bodies of each frame and hands on every frame once, when
// all of its packets are present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Streamlet/LibNetwork/src/VStreamPacket.h"
#include "Streamlet/include/StreamClock.h"

class VFrameBuffer {
 public:
  // Frames in the map at once before the oldest is evicted.
  static constexpr size_t kMaxFrames = 10;
  // Largest encoded frame accepted (one 3840x2160 NV12 picture's size).
  static constexpr size_t kDefaultMaxFrameBytes = 12441600;
  // Packets of frames this far behind the last frame handed on are late,
  // unless they make up a frame other than the one handed on under that
  // index: then the sender has restarted its numbering.
  static constexpr uint32_t kLateWindow = 16;

  explicit VFrameBuffer(size_t maxFrameBytes = kDefaultMaxFrameBytes);

  // Adds one packet (header in host order, its body). True when a frame
  // became complete with this packet; take() then hands it out.
  bool insert(const VStreamPacketHeader& packet, const uint8_t* body, size_t bodyLen);

  // Moves the completed frame into `out` (bodies in packet-index order) and
  // returns its index; empty `out` and no index when none is ready.
  std::optional<uint32_t> take(std::string& out);

  size_t frames() const { return frames_.size(); }

 private:
  struct Chunk {
    uint16_t index;
    uint32_t offset;
    uint32_t length;
  };
  struct Frame {
    std::string data;
    std::vector<Chunk> chunks;
    std::vector<bool> seen;
    uint32_t received = 0;
    int32_t final = -1;  // packet index of the last packet, -1 until it arrived
    uint16_t highest = 0;
    bool inOrder = true;
    bool broken = false;
  };

  // A frame handed on: its index and a fingerprint of its bytes.
  struct Handed {
    uint32_t index;
    size_t size;
    size_t hash;
  };
  static size_t Fingerprint(const std::string& bytes);
  const Handed* FindHanded(uint32_t frameidx) const;

  // Joins the complete frame; false when it only repeats one handed on.
  bool Complete(uint32_t frameidx);
  void LogRate();

  const size_t maxFrameBytes_;
  std::map<uint32_t, Frame> frames_;
  std::optional<uint32_t> readyIndex_;
  std::string ready_;
  std::optional<uint32_t> lastHanded_;
  std::deque<Handed> handed_;  // the last kLateWindow frames handed on
  streamlet::LineRateLimit restartLines_;
  uint32_t lastRateLog_ = 0;
  uint64_t packetsSinceLog_ = 0;
  bool rateLogged_ = false;
};
