// The bridge to the device (Ferrylink) and the stream plug-in (Streamlet)
// read the device's address from the same config.ini. For every spelling
// they agree on the address; the bridge connects to it and the stream
// receiver takes it, and both refuse one that is not an IPv4 address, each
// with its own line. Connections are made only to the simulated device on
// 127.0.0.2; rows that give the product's default address are only read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Ferrylink/src/bridge_protocol.h"
#include "Ferrylink/src/bridge_settings.h"
#include "Ferrylink/src/tcp_client.h"
#include "Ferrylink/tests/test_support.h"
#include "ROVAREV/src/helper/sigslot.h"
#include "Streamlet/LibNetwork/src/MetaUdpServer.h"
#include "tests/peers/stream/stream_sender.h"

namespace {

using ferrylink_test::kWaitMs;

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const char kBridgeRefusal[] = "is not an IPv4 address: no connection is made";
const char kStreamRefusal[] = "is not an IPv4 address: no stream is taken";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; pos += part.size()) ++n;
  return n;
}

// Standard error into a file while the object lives: without started log
// files the modules' lines go there.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file >= 0) {
      dup2(file, STDERR_FILENO);
      close(file);
    }
  }
  ~StderrCapture() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  size_t Lines(const std::string& part) const {
    fflush(stderr);
    return Count(velk_test::ReadFile(path_), part);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(DeviceAddress, BridgeAndStreamAgreeOnEverySpelling) {
  struct Row {
    const char* what;
    const char* text;  // nullptr: no file; %P stands for the device's port
    const char* ip;
    bool ipv4;
    size_t size = 0;  // of `text`, when it holds a NUL
  };
  // A NUL after an address: not that address, and written escaped.
  static const char kNul[] = "[config]\nip=127.0.0.2\0junk\x1b[2J\nport=%P\n";
  const Row rows[] = {
      {"plain", "[config]\nip=127.0.0.2\nport=%P\n", "127.0.0.2", true},
      {"names in another case", "[CONFIG]\r\nIP=127.0.0.2\r\nPORT=%P\r\n", "127.0.0.2", true},
      {"blanks around names and value", " [ Config ]\n\t ip \t=  127.0.0.2  \n port = %P \n", "127.0.0.2", true},
      {"two lines of the key: the first", "[config]\nip=127.0.0.2\nport=%P\nip=127.0.0.3\n", "127.0.0.2", true},
      {"two sections: the first", "[config]\nip=127.0.0.2\nport=%P\n[Config]\nip=127.0.0.3\n", "127.0.0.2", true},
      {"a comment line", "[config]\n;ip=127.0.0.3\nip=127.0.0.2\nport=%P\n", "127.0.0.2", true},
      {"quoted", "[config]\nip=\"127.0.0.2\"\nport=%P\n", "\"127.0.0.2\"", false},
      {"empty value", "[config]\nip=\nport=%P\n", "", false},
      {"a name", "[config]\nip=device.local\nport=%P\n", "device.local", false},
      {"a NUL and a terminal code after an address", kNul, "127.0.0.2\\x00junk\\x1b[2J", false, sizeof kNul - 1},
      {"no file", nullptr, "192.168.42.11", true},
      {"no such key", "[other]\nip=127.0.0.2\n[config]\nport=%P\n", "192.168.42.11", true},
  };

  ferrylink_test::TestRoot root;
  ferrylink_test::BridgePeer device;
  ASSERT_TRUE(device.Start({"--listen", "127.0.0.2"}));
  const StderrCapture capture(root.path() + "/stderr.txt");
  ferrylink::BridgeSettings settings;
  settings.local_port = 0;  // tests run side by side: any local port
  ferrylink::CBridgeProtocol protocol(kMac);
  MetaUdpServer stream;

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::remove("config.ini");
    if (row.text) {
      std::string text(row.text, row.size ? row.size : std::strlen(row.text));
      const size_t at = text.find("%P");
      if (at != std::string::npos) text.replace(at, 2, std::to_string(device.port()));
      std::ofstream("config.ini") << text;
    }
    // Both read the same address.
    EXPECT_EQ(ferrylink::ReadServerAddress(settings).ip, row.ip);
    EXPECT_EQ(MetaUdpServer::DeviceAddress(), row.ip);
    if (std::string(row.ip) == "192.168.42.11") continue;  // nothing is sent outside loopback

    // The stream receiver as it starts: the refusal line only for a value
    // that is not an IPv4 address.
    const size_t stream_before = capture.Lines(kStreamRefusal);
    ASSERT_TRUE(stream.StartListen(ferrylink_test::FreePort(SOCK_DGRAM)));
    stream.Stop();
    EXPECT_EQ(capture.Lines(kStreamRefusal) > stream_before, !row.ipv4);

    // The bridge: connected to the device, or the refusal line and no
    // connection.
    const size_t bridge_before = capture.Lines(kBridgeRefusal);
    const size_t accepts_before = Count(device.History(), "ACCEPT ");
    {
      ferrylink::CTCPClient client(settings, &protocol);
      client.StartConnect();
      if (row.ipv4) {
        EXPECT_TRUE(device.WaitKind("ACCEPT")) << device.History();
      } else {
        EXPECT_TRUE(velk_test::WaitUntil([&] { return capture.Lines(kBridgeRefusal) > bridge_before; }, kWaitMs));
      }
      client.UnInit();
    }
    ASSERT_TRUE(device.Sync());
    if (!row.ipv4) {
      EXPECT_EQ(Count(device.History(), "ACCEPT "), accepts_before) << device.History();
    }
  }
  EXPECT_TRUE(device.bad_lines().empty()) << device.History();
  // The lines show such a value escaped, never its raw bytes.
  const std::string lines = velk_test::ReadFile(root.path() + "/stderr.txt");
  EXPECT_NE(lines.find("device address 127.0.0.2\\x00junk\\x1b[2J in ./config.ini " + std::string(kStreamRefusal)),
            std::string::npos);
  EXPECT_EQ(lines.find('\0'), std::string::npos);
  EXPECT_EQ(lines.find('\x1b'), std::string::npos);
}

// The frames the stream receiver hands on (its observer thread adds).
struct FrameSink : VELK::sHelper::sigslot::has_slots<> {
  std::mutex mutex;
  std::vector<std::string> frames;
  void OnFrame(uint32_t, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(bytes);
  }
  bool Has(const std::string& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(frames.begin(), frames.end(), frame) != frames.end();
  }
};

// One datagram from `source` (an address of loopback) to the stream port.
void SendFrom(const char* source, uint32_t port, const std::string& payload) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0)
    sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

// Each reads config.ini once when it starts: an edit while they run moves
// neither, so the device the bridge dials (again, after its link drops) is
// the one whose stream is taken, and the next start takes the edit in both.
TEST(DeviceAddress, AnEditWhileRunningMovesNeitherUntilTheNextStart) {
  ferrylink_test::TestRoot root;
  ferrylink_test::BridgePeer first, second;  // devices on 127.0.0.2 and 127.0.0.3
  ASSERT_TRUE(first.Start({"--listen", "127.0.0.2"}));
  ASSERT_TRUE(second.Start({"--listen", "127.0.0.3"}));
  ferrylink::BridgeSettings settings;
  settings.local_port = 0;
  ferrylink::CBridgeProtocol protocol(kMac);
  uint32_t frame_index = 0;

  struct Device {
    const char* ip;
    ferrylink_test::BridgePeer* peer;
  };
  const Device a{"127.0.0.2", &first}, b{"127.0.0.3", &second};
  // Starts both with `start` in config.ini, edits it to `edit` while they
  // run and drops the bridge's link: the bridge dials `start` again, and
  // only `start`'s stream is taken.
  auto run = [&](const Device& start, const Device& edit) {
    root.WriteConfig(start.ip, start.peer->port());
    FrameSink sink;
    MetaUdpServer stream;
    stream.FrameSignal.connect(&sink, &FrameSink::OnFrame);
    const uint32_t port = ferrylink_test::FreePort(SOCK_DGRAM);
    ASSERT_TRUE(stream.StartListen(port));
    const size_t edit_accepts = Count(edit.peer->History(), "ACCEPT ");
    {
      ferrylink::CTCPClient client(settings, &protocol);
      client.StartConnect();
      ASSERT_TRUE(start.peer->WaitKind("ACCEPT")) << start.peer->History();
      root.WriteConfig(edit.ip, edit.peer->port());
      start.peer->Send("DROP");
      EXPECT_TRUE(start.peer->WaitKind("ACCEPT")) << "not dialled again:\n" << start.peer->History();

      // The edited address's frame goes first each time; the receiver
      // handles datagrams in order, so it was dropped once the other is in.
      const std::string edited = std::string("frame from ") + edit.ip;
      const std::string started = std::string("frame from ") + start.ip;
      EXPECT_TRUE(velk_test::WaitUntil(
          [&] {
            SendFrom(edit.ip, port, streampeer::MakePacket(true, true, ++frame_index, 0, edited));
            SendFrom(start.ip, port, streampeer::MakePacket(true, true, ++frame_index, 0, started));
            return sink.Has(started);
          },
          kWaitMs, 50));
      EXPECT_FALSE(sink.Has(edited));
      client.UnInit();
    }
    stream.Stop();
    stream.FrameSignal.disconnect(&sink);
    ASSERT_TRUE(edit.peer->Sync());
    EXPECT_EQ(Count(edit.peer->History(), "ACCEPT "), edit_accepts) << edit.peer->History();
  };
  {
    SCOPED_TRACE("started with 127.0.0.2, edited to 127.0.0.3");
    run(a, b);
  }
  {
    SCOPED_TRACE("the next start: 127.0.0.3, edited back to 127.0.0.2");
    run(b, a);
  }
}

}  // namespace
