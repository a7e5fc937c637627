// A sequence of stream packets (frames cut into packets, out of order,
// repeated, lost, with wrapping frame indices) joined into frames by the
// receiver. Each input starts a fresh receiver.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ROVAREV/src/helper/sigslot.h"
#include "Streamlet/LibNetwork/src/MetaUdpServer.h"
#include "fuzz/fuzz_support.h"

namespace {
struct Sink : VELK::sHelper::sigslot::has_slots<> {
  void OnFrame(uint32_t, const std::string& frame) {
    FUZZ_EXPECT(!frame.empty() && frame.size() <= VFrameBuffer::kDefaultMaxFrameBytes);
  }
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  MetaUdpServer server;
  Sink sink;
  server.FrameSignal.connect(&sink, &Sink::OnFrame);
  // Frame indices near a start the input picks, so that packets meet.
  const uint32_t base = in.ConsumeIntegral<uint32_t>();
  while (in.remaining_bytes() > 0) {
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    std::string payload;
    if (kind < 16) {  // any bytes at all
      payload = in.ConsumeRandomLengthString(64);
    } else {
      const bool is_final = kind & 1;
      const bool video = (kind & 2) || kind > 200;
      const uint32_t idx = base + in.ConsumeIntegralInRange<uint32_t>(0, 40) - 20;
      const uint16_t pkg = (kind & 4) ? in.ConsumeIntegral<uint16_t>() : in.ConsumeIntegralInRange<uint16_t>(0, 12);
      const std::string body = in.ConsumeRandomLengthString(48);
      uint16_t length = static_cast<uint16_t>(8 + body.size());
      if (kind & 8) length = in.ConsumeIntegral<uint16_t>() & 0x3fff;  // a wrong length field
      const uint16_t w = static_cast<uint16_t>((video ? 0x8000 : 0) | (is_final ? 0x4000 : 0) | length);
      payload.push_back(static_cast<char>(w >> 8));
      payload.push_back(static_cast<char>(w & 0xff));
      for (int s = 24; s >= 0; s -= 8) payload.push_back(static_cast<char>(idx >> s));
      payload.push_back(static_cast<char>(pkg >> 8));
      payload.push_back(static_cast<char>(pkg & 0xff));
      payload += body;
    }
    server.OnRead("127.0.0.1", 9111, payload);
  }
  return 0;
}
