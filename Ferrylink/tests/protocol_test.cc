// Message format, masking, sequence numbers, configuration and log clean-up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "Ferrylink/src/bridge_protocol.h"
#include "Ferrylink/src/bridge_settings.h"
#include "Ferrylink/src/log_files.h"
#include "Ferrylink/tests/test_support.h"
#include "tests/peers/bridge/device_codec.h"

namespace ferrylink {
namespace {

using Bytes = std::vector<uint8_t>;
const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

Bytes Built(const uint8_t* buffer, int length) { return Bytes(buffer, buffer + length); }

// Byte-exact masked messages, worked out by hand from the masking rules with
// the link keys 0x5A / 0xA7 and the MAC 02:11:22:33:44:55.
TEST(BridgeProtocolTest, BuildsTheWorkedExamplesByteForByte) {
  CBridgeProtocol p(kMac);
  uint8_t buf[1024];
  int len = 0;

  // Hello, sequence 0.
  p.BuildHello(buf, &len);
  EXPECT_EQ(Built(buf, len),
            (Bytes{0x00, 0x0C, 0x02, 0x5A, 0xA7, 0x02, 0x10, 0x20, 0x30, 0x40, 0x50, 0x52}));

  // Heartbeat, sequence 0x0123: the mask starts at the sequence's high byte.
  p.set_next_sequence(0x0123);
  p.BuildHeartbeat(buf, &len);
  EXPECT_EQ(Built(buf, len), (Bytes{0x00, 0x0D, 0x02, 0x79, 0xA6, 0x03, 0x13, 0x21, 0x37, 0x41,
                                    0x53, 0x56, 0x56}));

  // Data of type 0 with body AA BB at the last sequence number 32767.
  p.set_next_sequence(32767);
  const uint8_t body[] = {0xAA, 0xBB};
  ASSERT_TRUE(p.BuildData(buf, &len, sizeof(buf), 0, body, 2));
  EXPECT_EQ(Built(buf, len), (Bytes{0x00, 0x0E, 0x02, 0xA5, 0xD8, 0x7D, 0x91, 0xA3, 0xB1, 0xC7,
                                    0xD1, 0xD0, 0x79, 0x69}));
  // ... after which the counter wraps to 0.
  EXPECT_EQ(p.next_sequence(), 0);
  p.BuildKeyFrameRequest(buf, &len);
  EXPECT_EQ(len, 12);
  EXPECT_EQ(bridge_peer::DecodePcMessage(Built(buf, len)).sequence, 0);
}

TEST(BridgeProtocolTest, AnswersTheDeviceCommandWithItsOwnSequence) {
  CBridgeProtocol p(kMac);
  // The device's command {length 7, 2, sequence 5, type 3, sub-command 4},
  // masked for a PC whose MAC ends in 0x55.
  Bytes wire = {0x00, 0x07, 0x02, 0x5F, 0xA7, 0x56, 0x50};
  EXPECT_EQ(wire, bridge_peer::DeviceCommand(5, 3, 4, 0x55));
  p.Unscramble(wire.data(), static_cast<int>(wire.size()));
  EXPECT_EQ(wire, (Bytes{0x00, 0x07, 0x02, 0x05, 0x00, 0x03, 0x04}));

  p.set_next_sequence(100);
  uint8_t buf[128];
  int len = 0;
  ASSERT_TRUE(p.BuildCmdReply(buf, &len, wire.data(), static_cast<int>(wire.size())));
  EXPECT_EQ(Built(buf, len), (Bytes{0x00, 0x0D, 0x02, 0x5F, 0xA7, 0x02, 0x10, 0x20, 0x30, 0x40,
                                    0x50, 0x50, 0x56}));
  EXPECT_EQ(p.next_sequence(), 100) << "the reply must not use the PC's counter";
  // Too short to hold a command: nothing is built.
  EXPECT_FALSE(p.BuildCmdReply(buf, &len, wire.data(), 6));
}

// Only the device's command (type 3, sub-command 4) is answered; other and
// short messages are not.
TEST(BridgeProtocolTest, RepliesOnlyToTheDeviceCommand) {
  CBridgeProtocol p(kMac);
  struct Case {
    const char* name;
    Bytes message;  // unmasked
    bool reply;
  };
  const Case cases[] = {
      {"command", {0x00, 0x07, 0x02, 0x05, 0x00, 0x03, 0x04}, true},
      {"command with body", {0x00, 0x09, 0x02, 0x05, 0x00, 0x03, 0x04, 0x12, 0x34}, true},
      {"other command", {0x00, 0x07, 0x02, 0x05, 0x00, 0x03, 0x05}, false},
      {"type only", {0x00, 0x06, 0x02, 0x05, 0x00, 0x03}, false},
      {"length only", {0x00, 0x02}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buf[128];
    int len = -1;
    EXPECT_EQ(p.ReplyTo(c.message.data(), static_cast<int>(c.message.size()), buf, &len), c.reply);
    EXPECT_EQ(len, c.reply ? 13 : 0);
    if (!c.reply) continue;
    uint8_t direct[128];
    int n = 0;
    ASSERT_TRUE(p.BuildCmdReply(direct, &n, c.message.data(), static_cast<int>(c.message.size())));
    EXPECT_EQ(Built(buf, len), Built(direct, n));
  }
}

// Every builder's output, read with the device's rules (an implementation
// of its own in the test peer), gives back what was built.
TEST(BridgeProtocolTest, DeviceReadsEveryBuiltMessage) {
  CBridgeProtocol p(kMac);
  const Bytes body = {0x00, 0x01, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x3E, 0x80, 0x00, 0x00};
  struct Case {
    const char* name;
    int type;
    Bytes body;
  };
  const Case cases[] = {
      {"hello", 1, {}}, {"key frame", 2, {}}, {"heartbeat", 4, {0x0B}}, {"pointer", 0, body},
      {"type 7", 7, {0x01}},
  };
  for (uint16_t start : {0, 0x00FF, 0x0100, 0x7FFE}) {
    p.set_next_sequence(start);
    uint16_t expected_seq = start;
    for (const Case& c : cases) {
      uint8_t buf[1024];
      int len = 0;
      switch (c.type) {
        case 1: p.BuildHello(buf, &len); break;
        case 2: p.BuildKeyFrameRequest(buf, &len); break;
        case 4: p.BuildHeartbeat(buf, &len); break;
        default:
          ASSERT_TRUE(p.BuildData(buf, &len, sizeof(buf), static_cast<uint8_t>(c.type),
                                  c.body.data(), static_cast<int>(c.body.size())));
      }
      const bridge_peer::PcMessage m = bridge_peer::DecodePcMessage(Built(buf, len));
      SCOPED_TRACE(std::string(c.name) + " at sequence " + std::to_string(expected_seq));
      EXPECT_EQ(m.length, len);
      EXPECT_EQ(len, 12 + static_cast<int>(c.body.size()));
      EXPECT_EQ(m.marker, 2);
      EXPECT_EQ(m.sequence, expected_seq);
      EXPECT_EQ(0, std::memcmp(m.mac, kMac, 6));
      EXPECT_EQ(m.type, c.type);
      EXPECT_EQ(m.body, c.body);
      expected_seq = static_cast<uint16_t>((expected_seq + 1) % 32768);
    }
  }
}

TEST(BridgeProtocolTest, SequenceWrapsAfter32768Messages) {
  CBridgeProtocol p(kMac);
  uint8_t buf[128];
  int len = 0;
  for (int i = 0; i < 32768; ++i) p.BuildHeartbeat(buf, &len);
  EXPECT_EQ(p.next_sequence(), 0);
  p.BuildHeartbeat(buf, &len);
  EXPECT_EQ(bridge_peer::DecodePcMessage(Built(buf, len)).sequence, 0);
  // A second lap wraps the same way.
  for (int i = 0; i < 32767; ++i) p.BuildHeartbeat(buf, &len);
  EXPECT_EQ(bridge_peer::DecodePcMessage(Built(buf, len)).sequence, 32767);
  EXPECT_EQ(p.next_sequence(), 0);
}

TEST(BridgeProtocolTest, MaskingRulesOfBothDirections) {
  CBridgeProtocol p(kMac);
  // A message whose marker is not 2 passes both ways unchanged.
  for (uint8_t marker : {0, 1, 3, 0xFF}) {
    Bytes m = {0x00, 0x0D, marker, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes original = m;
    CBridgeProtocol::Scramble(m.data(), static_cast<int>(m.size()));
    EXPECT_EQ(m, original);
    p.Unscramble(m.data(), static_cast<int>(m.size()));
    EXPECT_EQ(m, original);
  }
  // Short messages are never read past their end.
  for (int n : {0, 1, 2, 3, 4}) {
    Bytes m = {0x00, 0x03, 0x02, 0x5A, 0xA7};
    m.resize(static_cast<size_t>(n));
    p.Unscramble(m.data(), n);
  }
  // The PC's own heartbeat, unmasked with the receiving rule, does not give
  // back its MAC: the receiving rule also mixes the MAC byte into bytes 5-10.
  uint8_t buf[128];
  int len = 0;
  p.BuildHeartbeat(buf, &len);
  p.Unscramble(buf, len);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(buf[5 + i], kMac[i] ^ kMac[5]) << "byte " << 5 + i;
}

TEST(BridgeProtocolTest, DataMustFitTheBuffer) {
  CBridgeProtocol p(kMac);
  std::vector<uint8_t> body(1013, 0x11);
  uint8_t buf[1024];
  int len = 0;
  ASSERT_TRUE(p.BuildData(buf, &len, sizeof(buf), 0, body.data(), 1012));
  EXPECT_EQ(len, 1024);
  EXPECT_EQ(p.next_sequence(), 1);
  EXPECT_FALSE(p.BuildData(buf, &len, sizeof(buf), 0, body.data(), 1013));
  EXPECT_FALSE(p.BuildData(buf, &len, sizeof(buf), 0, body.data(), -1));
  EXPECT_EQ(p.next_sequence(), 1) << "a refused message uses no sequence number";
}

TEST(BridgeSettingsTest, ServerAddressFromTheConfigurationFile) {
  ferrylink_test::TestRoot root;
  struct Case {
    const char* text;  // nullptr: no file
    const char* ip;
    int port;
  };
  const Case cases[] = {
      {nullptr, "192.168.42.11", 9211},
      {"[config]\nip=127.0.0.1\nport=5000\n", "127.0.0.1", 5000},
      {"[CONFIG]\r\n IP = 10.1.2.3 \r\nPort=77\r\n", "10.1.2.3", 77},
      {"[config]\nport=70000\n", "192.168.42.11", 70000 - 65536},
      {"[other]\nip=1.2.3.4\nport=1\n[config]\n", "192.168.42.11", 9211},
      {"[config]\nip=\nport=abc\n", "", 0},
      {"; comment\n[config]\nport=12x\n", "192.168.42.11", 12},
  };
  BridgeSettings settings;
  for (const Case& c : cases) {
    std::filesystem::remove("config.ini");
    if (c.text) std::ofstream("config.ini") << c.text;
    const ServerAddress a = ReadServerAddress(settings);
    EXPECT_EQ(a.ip, c.ip) << (c.text ? c.text : "(no file)");
    EXPECT_EQ(a.port, c.port) << (c.text ? c.text : "(no file)");
  }
}

// The bridge's current-log folder and the backup folder under a fresh root.
struct BridgeLogFolders {
  BridgeLogFolders() {
    std::filesystem::create_directories(current);
    std::filesystem::create_directories(backup);
  }
  ferrylink_test::TestRoot root;
  const std::filesystem::path current = std::filesystem::path(root.path()) / "PANELHOST";
  const std::filesystem::path backup = std::filesystem::path(root.path()) / "velk_temp" / "log";
};

TEST(BridgeLogFilesTest, OldLogsMoveAndOnlyTheEightNewestStay) {
  namespace fs = std::filesystem;
  const BridgeLogFolders folders;
  const fs::path& current = folders.current;
  const fs::path& backup = folders.backup;
  const auto now = fs::file_time_type::clock::now();
  auto make = [&](const fs::path& p, int age_minutes) {
    std::ofstream(p) << "x";
    fs::last_write_time(p, now - std::chrono::minutes(age_minutes));
  };
  // Nine older files in the backup folder, two from the last runs.
  for (int i = 0; i < 9; ++i) make(backup / ("bridge_old" + std::to_string(i) + ".log"), 100 + i);
  make(current / "bridge_run1.log", 10);
  make(current / "bridge_run2.log", 5);
  make(current / "Switchyard_run.log", 1);  // another program's log stays
  make(current / "bridge.txt", 1);          // not a log file

  MoveOldLogs(current.string(), backup.string(), "bridge", ".log");
  PruneOldLogs(backup.string(), "bridge", ".log", 8);

  std::set<std::string> left_current, left_backup;
  for (const auto& e : fs::directory_iterator(current)) left_current.insert(e.path().filename());
  for (const auto& e : fs::directory_iterator(backup)) left_backup.insert(e.path().filename());
  EXPECT_EQ(left_current, (std::set<std::string>{"Switchyard_run.log", "bridge.txt"}));
  EXPECT_EQ(left_backup, (std::set<std::string>{"bridge_run1.log", "bridge_run2.log", "bridge_old0.log",
                                                "bridge_old1.log", "bridge_old2.log", "bridge_old3.log",
                                                "bridge_old4.log", "bridge_old5.log"}));
}

TEST(BridgeLogFilesTest, MoveNeverReplacesABackup) {
  const BridgeLogFolders folders;
  const std::filesystem::path& current = folders.current;
  const std::filesystem::path& backup = folders.backup;
  std::ofstream(backup / "bridge_2025-03-05_17-04-09-123.log") << "kept";
  std::ofstream(current / "bridge_2025-03-05_17-04-09-123.log") << "newer";
  MoveOldLogs(current.string(), backup.string(), "bridge", ".log");
  EXPECT_EQ(velk_test::ReadFile((backup / "bridge_2025-03-05_17-04-09-123.log").string()), "kept");
  EXPECT_EQ(velk_test::ReadFile((current / "bridge_2025-03-05_17-04-09-123.log").string()), "newer");
}

}  // namespace
}  // namespace ferrylink
