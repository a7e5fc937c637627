// The byte stream the device sends over the bridge's TCP link: messages
// framed by a 2-byte big-endian length, masked, some asking for a reply.
// The stream is read as the receive thread reads it (ReadBridgeFrame, in
// pieces of changing size, as TCP hands them out) and each message is
// handed to the parse step.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "Ferrylink/src/bridge_framing.h"
#include "Ferrylink/src/bridge_protocol.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ferrylink::BridgeFrame;
  static const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  ferrylink::CBridgeProtocol protocol(kMac);
  size_t pos = 0;
  int calls = 0;
  // The end of the input is the peer closing the link.
  const ferrylink::FrameRead read = [&](uint8_t* into, int want, int) {
    FUZZ_EXPECT(want > 0);
    if (pos == size) return -1;
    const size_t n = std::min({size - pos, static_cast<size_t>(want), static_cast<size_t>(1 + calls++ % 7)});
    std::copy(data + pos, data + pos + n, into);
    pos += n;
    return static_cast<int>(n);
  };
  std::vector<uint8_t> buffer(ferrylink::kMaxBridgeMessage);
  for (;;) {
    const BridgeFrame frame = ferrylink::ReadBridgeFrame(read, protocol, buffer.data(), 5000, 500);
    if (frame.status == BridgeFrame::kDropped) {
      FUZZ_EXPECT(frame.length < 2);
      continue;
    }
    if (frame.status != BridgeFrame::kMessage) {
      FUZZ_EXPECT(pos == size);  // only the end of the input stops the stream
      break;
    }
    FUZZ_EXPECT(frame.length >= 2 && frame.length <= ferrylink::kMaxBridgeMessage);
    uint8_t reply[128];
    int length = -1;
    if (protocol.ReplyTo(buffer.data(), frame.length, reply, &length)) {
      FUZZ_EXPECT(length == 13);
      protocol.Unscramble(reply, length);
    } else {
      FUZZ_EXPECT(length == 0);
    }
  }
  return 0;
}
