// The bridge message format and the process-wide builder of the PC's
// messages (hello, key-frame request, heartbeat, data, command reply).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ferrylink {

#pragma pack(push, 1)
// Head of every message the PC sends.
struct BridgeMsgHeader {
  uint8_t length[2];   // total length including the header, big-endian
  uint8_t marker;      // protocol marker, always kBridgeMarker
  uint8_t sequence[2]; // 15-bit sequence number, little-endian (masked)
  uint8_t mac[6];      // MAC of the PC's NCM adapter (masked)
  uint8_t type;        // message type
};
#pragma pack(pop)
static_assert(sizeof(BridgeMsgHeader) == 12);

inline constexpr uint8_t kBridgeMarker = 2;
inline constexpr int kBridgeHeaderSize = 12;
inline constexpr uint16_t kSequenceModulo = 32768;

enum BridgeMsgType : uint8_t {
  kMsgHello = 1,
  kMsgKeyFrameRequest = 2,
  kMsgHeartbeat = 4,
};
inline constexpr uint8_t kHeartbeatBody = 0x0B;

// Commands from the device: byte 5 command type, byte 6 sub-command.
inline constexpr uint8_t kDeviceCmdType = 3;
inline constexpr uint8_t kDeviceCmdSub = 4;

class CBridgeProtocol {
 public:
  // The process-wide instance; the first use looks up the "UsbNcm" adapter.
  static CBridgeProtocol& GetInstance();

  // A builder with a fixed MAC and no adapter lookup.
  explicit CBridgeProtocol(const uint8_t mac[6]);

  CBridgeProtocol(const CBridgeProtocol&) = delete;
  CBridgeProtocol& operator=(const CBridgeProtocol&) = delete;

  // Each builder writes one masked message into `buffer` (at least 12 bytes,
  // 13 for the heartbeat and the reply) and stores its length.
  void BuildHello(uint8_t* buffer, int* length);
  void BuildKeyFrameRequest(uint8_t* buffer, int* length);
  void BuildHeartbeat(uint8_t* buffer, int* length);
  // `capacity` is the size of `buffer`; false (nothing built, no sequence
  // number used) when the message would not fit or the body is invalid.
  bool BuildData(uint8_t* buffer, int* length, size_t capacity, uint8_t type,
                 const uint8_t* body, int body_length);
  // Reply to a received (unmasked) command of at least 7 bytes; false for
  // a shorter one.
  bool BuildCmdReply(uint8_t* buffer, int* length, const uint8_t* received,
                     int received_length);

  // What the PC does with one received (unmasked) message of `length`
  // bytes: true with the reply (at most 13 bytes) to send, false when the
  // message asks for none.
  bool ReplyTo(const uint8_t* message, int length, uint8_t* reply, int* reply_length);

  // Masks an outgoing message in place.
  static void Scramble(uint8_t* message, int length);
  // Unmasks an incoming message in place with this PC's last MAC byte.
  void Unscramble(uint8_t* message, int length) const;

  bool GetMacByAdapterName(const char* description);

  const uint8_t* mac() const { return mac_; }
  // The sequence number the next built message will carry.
  uint16_t next_sequence() const {
    return static_cast<uint16_t>(sequence_.load() % kSequenceModulo);
  }
  void set_next_sequence(uint16_t value) { sequence_.store(value % kSequenceModulo); }

 private:
  CBridgeProtocol();
  int BuildBasic(uint8_t* buffer, uint8_t type, const uint8_t* body, int body_length);

  uint8_t mac_[6] = {};
  // Advanced with one atomic step per built message. Its 16-bit wrap is a
  // multiple of 32768, so taking it modulo 32768 wraps there too.
  std::atomic<uint16_t> sequence_{0};
  bool found_ = false;
};

}  // namespace ferrylink
