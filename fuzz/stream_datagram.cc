// One datagram on the stream port: the optional enciphered transport
// header, then the stream packet the receiver checks and joins.
#include <cstdint>
#include <memory>
#include <string>

#include "ROVAREV/src/network/udt/UdtHeader.h"
#include "Streamlet/LibNetwork/src/MetaUdpServer.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VELK::sNetwork;
  // The receiver lives as long as the plug-in: one for the whole run.
  static MetaUdpServer* server = new MetaUdpServer();
  const char* bytes = reinterpret_cast<const char*>(data);
  UdtDatagram d;
  const bool ack = UdtSplit(bytes, size, UdtCipherKey(), d, IsWholeStreamPacket);
  FUZZ_EXPECT(d.payload.size() <= size);
  FUZZ_EXPECT(!ack || d.magic == kUdtMagicAck);
  if (ack) UdtAckEventName(d.seq, d.ackid);
  server->OnRead("127.0.0.1", 9111, d.payload);
  return 0;
}
