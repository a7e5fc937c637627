#include "Ferrylink/src/bridge_framing.h"

#include "Ferrylink/src/bridge_protocol.h"

namespace ferrylink {

BridgeFrame ReadBridgeFrame(const FrameRead& read, const CBridgeProtocol& protocol, uint8_t* buf,
                            int header_wait_ms, int body_wait_ms) {
  BridgeFrame frame;
  // The 2-byte length: a time-out before its first byte leaves the link
  // idle; once one byte is in, the wait goes on for the second.
  int got = 0;
  int result = 0;
  while (got < 2) {
    result = read(buf + got, 2 - got, header_wait_ms);
    if (result < 0) break;
    if (result == 0) {
      if (got == 0) break;
      continue;
    }
    got += result;
  }
  frame.result = result;
  if (result == kFrameReadStopped) {
    frame.status = BridgeFrame::kStopped;
    return frame;
  }
  if (result < 0) {
    frame.status = BridgeFrame::kLinkLost;
    return frame;
  }
  if (got < 2) {
    frame.status = BridgeFrame::kIdle;
    return frame;
  }

  const int total = (buf[0] << 8) | buf[1];
  buf[0] = static_cast<uint8_t>(total & 0xFF);
  buf[1] = static_cast<uint8_t>(total >> 8);
  frame.length = total;
  if (total < 2) {
    frame.status = BridgeFrame::kDropped;
    return frame;
  }
  // The rest of the message. Once its length has been read the stream is
  // only in step again after the whole message: a message cut short leaves
  // the position unknown.
  int have = 2;
  while (have < total) {
    result = read(buf + have, total - have, body_wait_ms);
    if (result <= 0) break;
    have += result;
  }
  frame.result = result;
  if (result == kFrameReadStopped) {
    frame.status = BridgeFrame::kStopped;
    return frame;
  }
  if (have < total) {
    frame.status = BridgeFrame::kCutShort;
    return frame;
  }
  protocol.Unscramble(buf, total);
  frame.status = BridgeFrame::kMessage;
  return frame;
}

}  // namespace ferrylink
