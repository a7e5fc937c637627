// The device side of the screen stream: packetises encoded frames into
// stream datagrams (optionally behind the enciphered transport header) and
// sends them over UDP; listens for key-frame requests on a control port.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace streampeer {

enum class UdtMode { kNone, kNoAck /* "UI" */, kAck /* "UD" */ };

// RC4 (the published cipher), keyed afresh for every call.
void Rc4(const std::string& key, uint8_t* data, size_t len);

// The 8-byte transport header, enciphered.
std::string MakeUdtHeader(uint16_t magic, uint16_t ackid, uint16_t seq, const std::string& key);

// One stream packet: big-endian header {video|final|length, frameidx,
// pkgindx} and the body.
std::string MakePacket(bool video, bool final, uint32_t frameidx, uint16_t pkgindx,
                       const std::string& body);

// A frame cut into packets of at most `maxBody` body bytes.
std::vector<std::string> Packetise(uint32_t frameidx, const std::string& frame, size_t maxBody);

struct FrameFaults {
  std::set<uint16_t> dropPackets;
  std::set<uint16_t> dupPackets;
  bool reorder = false;  // send the packets in reverse order
};

class StreamSender {
 public:
  StreamSender() = default;
  ~StreamSender();
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;

  // controlPort: UDP port on 127.0.0.1 for key-frame requests (0: pick one,
  // -1: none).
  bool Open(const std::string& host, uint16_t port, int controlPort = -1);
  int ControlPort() const { return controlPort_; }

  void SetUdt(UdtMode mode, const std::string& key = "Tq7vXe") {
    udt_ = mode;
    key_ = key;
  }
  void SetMaxBody(size_t n) { maxBody_ = n; }

  // Sends one frame; returns the number of datagrams sent.
  int SendFrame(uint32_t frameidx, const std::string& frame, const FrameFaults& faults = {});
  // Sends one raw datagram as it is.
  bool SendRaw(const std::string& datagram);

  // Datagrams that could not be sent.
  uint64_t SendFailures() const { return failures_; }

  // Number of key-frame requests that arrived since the last call.
  int TakeKeyRequests();

 private:
  int sock_ = -1;
  int control_ = -1;
  int controlPort_ = -1;
  UdtMode udt_ = UdtMode::kNone;
  std::string key_ = "Tq7vXe";
  size_t maxBody_ = 1400;
  uint16_t udtSeq_ = 0;
  uint64_t failures_ = 0;
  std::vector<uint8_t> dest_;
};

// Sends a key-frame request to a sender's control port on 127.0.0.1.
bool SendKeyRequest(int controlPort);

}  // namespace streampeer
