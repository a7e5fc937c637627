// Reads the device's byte stream one message at a time: a 2-byte big-endian
// length (counting itself), then the rest of the message, masked.
#pragma once

#include <cstdint>
#include <functional>

namespace ferrylink {

class CBridgeProtocol;

// Reads up to `size` bytes into `buffer`, waiting at most `milliseconds`:
// the byte count, 0 on time-out, or a negative value when the link failed
// or is stopping (kFrameReadStopped).
using FrameRead = std::function<int(uint8_t* buffer, int size, int milliseconds)>;
inline constexpr int kFrameReadStopped = -4;

// Largest message a length field can announce.
inline constexpr int kMaxBridgeMessage = 0xFFFF;

struct BridgeFrame {
  enum Status {
    kMessage,   // `buffer` holds `length` bytes, unmasked, length bytes turned round
    kIdle,      // nothing arrived within the header wait
    kDropped,   // a length below 2 arrived; the next message follows
    kStopped,   // the read reported kFrameReadStopped
    kLinkLost,  // the read failed before a whole length arrived
    kCutShort,  // the message ended early: the stream is out of step
  };
  Status status = kIdle;
  int length = 0;  // the announced length (kMessage, kDropped)
  int result = 0;  // the last read's result (kLinkLost, kCutShort)
};

// Reads one message into `buffer` (at least kMaxBridgeMessage bytes) and
// unmasks it with `protocol`.
BridgeFrame ReadBridgeFrame(const FrameRead& read, const CBridgeProtocol& protocol, uint8_t* buffer,
                            int header_wait_ms, int body_wait_ms);

}  // namespace ferrylink
