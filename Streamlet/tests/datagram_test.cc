// Header detection on stream datagrams, with and without the stream
// receiver's payload check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ROVAREV/src/network/udt/UdtHeader.h"
#include "Streamlet/LibNetwork/src/VStreamPacket.h"
#include "tests/peers/stream/stream_sender.h"

using namespace VELK::sNetwork;

namespace {

// A datagram is the UDT header followed directly by its payload, with nothing between them.
std::string Datagram(const std::string& header, const std::string& payload) { return header + payload; }

TEST(UdtSplitRule, Table) {
  const std::string key = "Tq7vXe";
  // One whole stream packet. It is the payload behind each header, and on its own it is the
  // headerless case.
  const std::string packet = streampeer::MakePacket(true, true, 9, 0, "body-bytes");
  // A headerless final video packet of 2229 (2232) bytes deciphers to "UD"
  // ("UI"): the length field sits where the magic is read.
  auto headerless = [](size_t len) { return streampeer::MakePacket(true, true, 1, 0, std::string(len - 8, '\x11')); };
  const std::string uiPacket = Datagram(streampeer::MakeUdtHeader(0x4955, 3, 77, key), packet);
  const std::string udPacket = Datagram(streampeer::MakeUdtHeader(0x4455, 3, 77, key), packet);
  // Made with another key, this header is not recognised under `key`: the case below expects magic
  // 0 and the whole datagram as payload.
  const std::string otherKey = Datagram(streampeer::MakeUdtHeader(0x4955, 3, 77, "other"), packet);
  // Seven bytes, fewer than the 8 a header takes off, so they pass through whole as payload.
  const std::string short7("\x80\x07\0\0\0\x01\0", 7);
  struct Case {
    const char* name;
    std::string datagram;
    bool checked;  // with the stream receiver's payload check
    bool ack;
    uint16_t magic;
    std::string payload;
  };
  // A magic of 0 means the magic is not checked. `ack` is what UdtSplit returns.
  const std::vector<Case> cases = {
      {"headerless", packet, true, false, 0, packet},
      {"UI", uiPacket, true, false, 0x4955, packet},
      {"UD", udPacket, true, true, 0x4455, packet},
      {"UD, no check", udPacket, false, true, 0x4455, packet},
      {"7 bytes", short7, true, false, 0, short7},
      {"UI header, empty payload", streampeer::MakeUdtHeader(0x4955, 0, 0, key), true, false, 0x4955, ""},
      {"wrong key", otherKey, true, false, 0, otherKey},
      // Without the check the chance header eats the packet's first 8 bytes.
      {"2229 bytes, no check", headerless(2229), false, true, 0x4455, headerless(2229).substr(8)},
      {"2232 bytes, no check", headerless(2232), false, false, 0x4955, headerless(2232).substr(8)},
      {"2229 bytes", headerless(2229), true, false, 0x4455, headerless(2229)},
      {"2232 bytes", headerless(2232), true, false, 0x4955, headerless(2232)},
  };
  for (const Case& c : cases) {
    UdtDatagram d;
    // An empty UdtPayloadCheck turns the check off. With the check, the 2229- and 2232-byte
    // packets still report their chance magic, but they return no ack and keep every byte as
    // payload.
    const bool ack = UdtSplit(c.datagram.data(), c.datagram.size(), key, d,
                              c.checked ? UdtPayloadCheck(IsWholeStreamPacket) : UdtPayloadCheck());
    EXPECT_EQ(ack, c.ack) << c.name;
    if (c.magic) {
      EXPECT_EQ(d.magic, c.magic) << c.name;
    }
    EXPECT_EQ(d.payload, c.payload) << c.name;
    // Only the UD datagram has its ack id (3) and sequence (77) checked; it is tested both with
    // and without the check.
    if (c.datagram == udPacket) {
      EXPECT_EQ(d.seq, 77) << c.name;
      EXPECT_EQ(d.ackid, 3) << c.name;
    }
  }
  // The sequence goes in as 8 hex digits and the ack id as 4: 0x1234 gives 00001234 and 0xab gives
  // 00ab.
  EXPECT_EQ(UdtAckEventName(0x1234, 0xab), "Global\\velk_udt_seq:00001234-00ab");
}

}  // namespace
