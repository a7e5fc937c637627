// The byte stream the device sends over the bridge's TCP link: messages
// framed by a 2-byte big-endian length, masked, some asking for a reply.
// Each message is taken as the receive thread takes it (the length bytes
// turned round, unmasked) and handed to the parse step.
#include <cstdint>
#include <vector>

#include "Ferrylink/src/bridge_protocol.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  ferrylink::CBridgeProtocol protocol(kMac);
  size_t pos = 0;
  while (size - pos >= 2) {
    const int total = (data[pos] << 8) | data[pos + 1];
    if (total < 2) {
      pos += 2;  // dropped, the next message follows
      continue;
    }
    if (size - pos < static_cast<size_t>(total)) break;  // cut short: the link is set up anew
    std::vector<uint8_t> message(data + pos, data + pos + total);
    pos += static_cast<size_t>(total);
    message[0] = static_cast<uint8_t>(total & 0xFF);
    message[1] = static_cast<uint8_t>(total >> 8);
    protocol.Unscramble(message.data(), total);
    uint8_t reply[128];
    int length = -1;
    if (protocol.ReplyTo(message.data(), total, reply, &length)) {
      FUZZ_EXPECT(length == 13);
      protocol.Unscramble(reply, length);
    } else {
      FUZZ_EXPECT(length == 0);
    }
  }
  return 0;
}
