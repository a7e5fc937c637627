// Helpers of the bridge tests: a temporary root, the device peer process,
// and loopback datagrams.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/local_key.h"
#include "tests/support/test_support.h"

namespace ferrylink_test {

inline constexpr int kWaitMs = 20000;  // generous: ctest runs loaded and in parallel

// A fresh folder that becomes VELK_ROOT, XDG_RUNTIME_DIR and the current
// directory for the life of the object; removed afterwards.
class TestRoot {
 public:
  TestRoot();
  ~TestRoot();
  const std::string& path() const { return path_; }
  // Writes <root>/config.ini pointing the bridge at `ip`:`port`.
  void WriteConfig(const std::string& ip, int port) const;

 private:
  std::string path_;
  std::string old_cwd_;
};

struct PeerMsg {
  long long ms = 0;
  int seq = -1;
  int type = -1;
  std::string mac;   // 12 hex digits
  int length = 0;
  std::string body;  // hex, "" when empty
};

struct PeerLine {
  std::string kind;                 // LISTEN, ACCEPT, MSG, BAD, CLOSED, PONG
  std::vector<std::string> fields;  // the words after the kind
  std::string text;                 // the whole line
};

// The device side of the bridge (tests/peers/bridge) as a child process.
class BridgePeer {
 public:
  BridgePeer() = default;
  ~BridgePeer();
  BridgePeer(const BridgePeer&) = delete;
  BridgePeer& operator=(const BridgePeer&) = delete;

  // Starts the peer and waits until it listens.
  bool Start(const std::vector<std::string>& args = {});
  uint16_t port() const { return port_; }

  void Send(const std::string& command);
  // Reads lines until one satisfies `pred`.
  std::optional<PeerLine> WaitLine(const std::function<bool(const PeerLine&)>& pred,
                                   int timeout_ms = kWaitMs);
  std::optional<PeerMsg> WaitMsg(const std::function<bool(const PeerMsg&)>& pred,
                                 int timeout_ms = kWaitMs);
  // The next message of any type.
  std::optional<PeerMsg> NextMsg(int timeout_ms = kWaitMs);
  // The next message that is not a heartbeat.
  std::optional<PeerMsg> NextNonHeartbeat(int timeout_ms = kWaitMs);
  std::optional<PeerLine> WaitKind(const std::string& kind, int timeout_ms = kWaitMs);
  // Returns once the peer has handled every command sent before.
  bool Sync();

  // Every BAD line the peer printed so far (checked by the tests).
  const std::vector<std::string>& bad_lines() const { return bad_; }
  // Every line read so far, for failure messages.
  std::string History() const;

 private:
  std::optional<PeerLine> ReadLine(int timeout_ms);

  pid_t pid_ = -1;
  int to_peer_ = -1;
  int from_peer_ = -1;
  uint16_t port_ = 0;
  std::string buffer_;
  std::vector<std::string> bad_;
  std::vector<std::string> history_;
  int ping_ = 0;
};

PeerMsg ParseMsg(const PeerLine& line);

// The relay's key of the relay on `port`, read as a sender of this user
// reads it (platform/local_key.h); false when it cannot be read.
bool RelayKey(uint16_t port, platform::LocalKey* key);

// `datagram` with the key of the relay on `port` put right after its
// announced body (at its end when it is shorter than that), as Panelhost
// sends it; unchanged when the key cannot be read.
std::vector<uint8_t> Keyed(const std::vector<uint8_t>& datagram, uint16_t port);

// Sends one datagram from 127.0.0.1 to 127.0.0.1:`port`, from a socket of
// this process that stays open (one per network namespace), with the
// relay's key after its body (Keyed); SendUnkeyedDatagram sends the bytes
// as they are.
void SendDatagram(uint16_t port, const std::vector<uint8_t>& bytes);
void SendUnkeyedDatagram(uint16_t port, const std::vector<uint8_t>& bytes);

// A port that was free a moment ago (for settings that need a fixed one).
uint16_t FreePort(int type);

// The 20-byte pointer datagram of one point.
std::vector<uint8_t> PointerDatagram(uint8_t event, float x, float y);

using velk_test::Hex;

// Number of open descriptors of this process.
int OpenDescriptorCount();

// Moves the calling thread, and what it starts from then on, into a new
// network namespace that holds only loopback (brought up), so that fixed
// ports are the test's own. Empty on success, else why it could not be done.
std::string EnterOwnNetwork();

}  // namespace ferrylink_test
