// A sequence of stream packets (frames cut into packets, out of order,
// repeated, lost, with wrapping frame indices) checked as the receiver checks
// them (CheckVStreamPayload) and joined into frames by its frame buffer, one
// fresh buffer per input. Packet bodies name
// their frame and packet ("f<idx>p<pkg>;"), so every frame handed on can be
// checked to hold each of its packets once, in order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "Streamlet/LibNetwork/src/VFrameBuffer.h"
#include "Streamlet/LibNetwork/src/VStreamPacket.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string Body(uint32_t idx, uint16_t pkg) { return "f" + std::to_string(idx) + "p" + std::to_string(pkg) + ";"; }

// The frame is Body(idx, 0) + Body(idx, 1) + ... + Body(idx, n - 1).
bool Whole(uint32_t idx, const std::string& frame) {
  std::string expected;
  for (uint32_t pkg = 0; expected.size() < frame.size() && pkg <= 0xFFFF; ++pkg)
    expected += Body(idx, static_cast<uint16_t>(pkg));
  return expected == frame;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  VFrameBuffer buffer(in.ConsumeIntegralInRange<size_t>(16, 4096));
  bool foreign = false;  // a packet whose body is not Body(idx, pkg) went in
  // Frame indices near a start the input picks, so that packets meet.
  const uint32_t base = in.ConsumeIntegral<uint32_t>();
  while (in.remaining_bytes() > 0) {
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    std::string payload;
    bool own = false;
    if (kind < 8) {  // any bytes at all
      payload = in.ConsumeRandomLengthString(64);
    } else {
      const bool is_final = kind & 1;
      const uint32_t idx = base + in.ConsumeIntegralInRange<uint32_t>(0, 40) - 20;
      const uint16_t pkg = (kind & 2) ? in.ConsumeIntegral<uint16_t>() : in.ConsumeIntegralInRange<uint16_t>(0, 12);
      const std::string body = Body(idx, pkg);
      uint16_t length = static_cast<uint16_t>(kVStreamPacketHeaderSize + body.size());
      own = !(kind & 4);
      if (!own) length = in.ConsumeIntegral<uint16_t>() & kVStreamMaxPacketLength;  // any length field
      const uint16_t w = static_cast<uint16_t>(0x8000 | (is_final ? 0x4000 : 0) | length);
      payload.push_back(static_cast<char>(w >> 8));
      payload.push_back(static_cast<char>(w & 0xff));
      for (int s = 24; s >= 0; s -= 8) payload.push_back(static_cast<char>(idx >> s));
      payload.push_back(static_cast<char>(pkg >> 8));
      payload.push_back(static_cast<char>(pkg & 0xff));
      payload += body;
    }
    // what the receiver lets through to the frame buffer
    const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
    VStreamPacketHeader h;
    if (CheckVStreamPayload(p, payload.size(), &h) != VStreamPayload::kPacket) continue;
    if (!own) foreign = true;
    if (!buffer.insert(h, p + kVStreamPacketHeaderSize, h.length - kVStreamPacketHeaderSize)) continue;
    std::string frame;
    const auto idx = buffer.take(frame);
    FUZZ_EXPECT(idx.has_value());
    FUZZ_EXPECT(buffer.frames() < VFrameBuffer::kMaxFrames);
    if (!foreign) FUZZ_EXPECT(!frame.empty() && Whole(*idx, frame));
  }
  return 0;
}
