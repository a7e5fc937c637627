/*
 * Builds and masks the PC's bridge messages and unmasks the device's. Each outgoing message gets,
 * in order, the big-endian total length, the marker and a 15-bit sequence number from an atomic
 * counter. Then come this PC's MAC and the type, and Scramble masks everything from byte 3 on.
 * Unscramble undoes the XOR for incoming messages that carry the marker, using the last MAC byte.
 * The singleton looks up the MAC of the adapter described as "UsbNcm"; later GetMacByAdapterName
 * calls retry until one succeeds.
 */
#include "Ferrylink/src/bridge_protocol.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Ferrylink/src/link_key.h"
#include "Ferrylink/src/text_format.h"
#include "VELKLog/log.h"
#include "platform/net_adapters.h"

namespace ferrylink {

CBridgeProtocol& CBridgeProtocol::GetInstance() {
  static CBridgeProtocol instance;
  return instance;
}

CBridgeProtocol::CBridgeProtocol() {
  sequence_.store(0);
  found_ = false;
  // Only this private constructor looks the adapter up; a failed lookup leaves found_ false, so a
  // later call can retry.
  GetMacByAdapterName("UsbNcm");
}

CBridgeProtocol::CBridgeProtocol(const uint8_t mac[6]) {
  std::memcpy(mac_, mac, sizeof(mac_));
  found_ = true;
}

bool CBridgeProtocol::GetMacByAdapterName(const char* description) {
  if (found_) return true;
  printf("GetMacByAdapterName desp:%s\r\n", description);
  fflush(stdout);
  std::vector<velk::platform::NetAdapter> adapters;
  std::string error;
  if (!velk::platform::ListNetAdapters(&adapters, &error)) {
    LOG(ERROR) << "adapter list failed: " << error;
    return false;
  }
  const velk::platform::NetAdapter* hit =
      velk::platform::FindNetAdapterByDescription(adapters, description);
  if (!hit) return false;
  // A hardware address shorter than six bytes is padded with zeros; a longer one is cut to six.
  std::memset(mac_, 0, sizeof(mac_));
  std::memcpy(mac_, hit->hardware_address.data(),
              std::min(hit->hardware_address.size(), sizeof(mac_)));
  found_ = true;
  return true;
}

int CBridgeProtocol::BuildBasic(uint8_t* buffer, uint8_t type, const uint8_t* body,
                                int body_length) {
  const int total = kBridgeHeaderSize + body_length;
  buffer[0] = static_cast<uint8_t>(total >> 8);
  buffer[1] = static_cast<uint8_t>(total & 0xFF);
  std::memcpy(buffer + 5, mac_, sizeof(mac_));
  buffer[2] = kBridgeMarker;
  // One atomic step per message, so concurrent builders never share a number. A counter of 32769
  // gives sequence 1, stored as byte 3 = 1 and byte 4 = 0.
  const uint16_t seq = static_cast<uint16_t>(sequence_.fetch_add(1) % kSequenceModulo);
  buffer[3] = static_cast<uint8_t>(seq & 0xFF);
  buffer[4] = static_cast<uint8_t>(seq >> 8);
  buffer[11] = type;
  if (body_length > 0) std::memcpy(buffer + kBridgeHeaderSize, body, body_length);
  // The marker at byte 2 must already be set: Scramble leaves a message without it unmasked.
  Scramble(buffer, total);
  return total;
}

void CBridgeProtocol::BuildHello(uint8_t* buffer, int* length) {
  *length = BuildBasic(buffer, kMsgHello, nullptr, 0);
}

void CBridgeProtocol::BuildKeyFrameRequest(uint8_t* buffer, int* length) {
  *length = BuildBasic(buffer, kMsgKeyFrameRequest, nullptr, 0);
}

void CBridgeProtocol::BuildHeartbeat(uint8_t* buffer, int* length) {
  const uint8_t body = kHeartbeatBody;
  *length = BuildBasic(buffer, kMsgHeartbeat, &body, 1);
}

bool CBridgeProtocol::BuildData(uint8_t* buffer, int* length, size_t capacity, uint8_t type,
                                const uint8_t* body, int body_length) {
  if (body_length < 0 || (body_length > 0 && !body) ||
      static_cast<size_t>(body_length) + kBridgeHeaderSize > capacity) {
    *length = 0;
    return false;
  }
  *length = BuildBasic(buffer, type, body, body_length);
  return true;
}

bool CBridgeProtocol::BuildCmdReply(uint8_t* buffer, int* length, const uint8_t* received,
                                    int received_length) {
  if (received_length < 7) {
    *length = 0;
    return false;
  }
  // Keeps the received marker and sequence bytes, fixes the length at 13 and echoes the received
  // message's last two bytes; for a 9-byte message, those are bytes 7 and 8.
  std::memcpy(buffer, received, 5);
  buffer[0] = 0;
  buffer[1] = 13;
  std::memcpy(buffer + 5, mac_, sizeof(mac_));
  buffer[11] = received[received_length - 2];
  buffer[12] = received[received_length - 1];
  *length = 13;
  Scramble(buffer, 13);
  return true;
}

bool CBridgeProtocol::ReplyTo(const uint8_t* message, int length, uint8_t* reply, int* reply_length) {
  *reply_length = 0;
  if (length > 6) {
    LOG(INFO) << StringPrintf("parse CMD type:%d subcmd:%d\r\n", message[5], message[6]);
    if (message[5] == kDeviceCmdType && message[6] == kDeviceCmdSub)
      return BuildCmdReply(reply, reply_length, message, length);
  } else if (length == 6) {
    LOG(INFO) << StringPrintf("parse CMD type:%d \r\n", message[5]);
  }
  return false;
}

// Bytes from 5 on are XORed with their offset from 5 plus byte 4, and bytes from 11 on also with
// byte 10. With byte 4 = 0, byte 6 is XORed with 1. The sequence bytes are masked last, because
// byte 4 must still be plain when it is read.
void CBridgeProtocol::Scramble(uint8_t* message, int length) {
  if (length < 5 || message[2] != kBridgeMarker) return;
  const uint8_t m = message[4];
  const uint8_t k = length > 10 ? message[10] : 0;
  for (int i = 5; i < length; ++i) {
    message[i] ^= static_cast<uint8_t>(m + i - 5);
    if (i >= 11) message[i] ^= k;
  }
  message[3] ^= kLinkKey1;
  message[4] ^= kLinkKey2;
}

void CBridgeProtocol::Unscramble(uint8_t* message, int length) const {
  // Reverses the order of Scramble: the sequence bytes are unmasked first, so byte 4 gives the
  // plain value for the offset term. The second term is this PC's last MAC byte, not the message's
  // byte 10.
  if (length < 3 || message[2] != kBridgeMarker) return;
  if (length > 3) message[3] ^= kLinkKey1;
  if (length > 4) message[4] ^= kLinkKey2;
  if (length < 5) return;
  const uint8_t m = message[4];
  for (int i = 5; i < length; ++i) {
    message[i] ^= static_cast<uint8_t>(m + i - 5) ^ mac_[5];
  }
}

}  // namespace ferrylink
