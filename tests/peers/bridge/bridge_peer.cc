// The device's end of the TCP bridge, for tests and the demo.
//
//   bridge_peer [--listen ADDRESS] [--port N] [--no-control] [--command-every MS]
//
// Listens (default 127.0.0.1, port 0 = any free port), accepts one PC at a
// time, unmasks and checks every message (marker, lengths, the same MAC
// throughout a connection, and that a reply of type 3 answers a command
// {3, 4} sent on this connection with the same sequence number) and reports
// on standard output, one line each:
//   LISTEN <port>
//   ACCEPT <address> <port>
//   MSG <ms> <seq> <type> <mac> <length> <body hex or -> [<event> <x> <y>]
//   BAD <reason> <raw hex>
//   CLOSED <reason>
//   PONG <token>
// Commands on standard input, one per line:
//   CMD <type> <sub> <seq>   send a device command (masked for the PC's MAC)
//   RAW <hex>                send bytes as they are
//   DROP                     close the connection (FIN)
//   RESET                    close the connection with a reset
//   STALL / RESUME           stop / resume reading from the PC
//   PING <token>             answer PONG <token> (orders the output)
//   QUIT
// The peer ends when its standard input closes, so that it never outlives
// the test that started it; with --no-control (the demo) it ignores
// standard input and runs until it is killed. --command-every sends the
// command {3, 4} that often, with sequence numbers counting up.
// <ms> is CLOCK_MONOTONIC in milliseconds. A pointer message (type 0 with
// one point) also shows its event (pressed, released, moved) and the
// point's x and y, fractions of the picture with four decimals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/peers/bridge/device_codec.h"

namespace {

using bridge_peer::Hex;

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void Out(const std::string& line) {
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

// " <event> <x> <y>" of a pointer message's body {event, point count 1,
// point index, x, y (big-endian single-precision values)}; empty for any
// other body.
std::string PointerText(const std::vector<uint8_t>& body) {
  if (body.size() != 11 || body[1] != 1) return "";
  const auto value = [&](size_t at) {
    const uint32_t bits = (uint32_t{body[at]} << 24) | (uint32_t{body[at + 1]} << 16) |
                          (uint32_t{body[at + 2]} << 8) | body[at + 3];
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
  };
  static const char* const kEvents[] = {"pressed", "released", "moved"};
  const std::string event = body[0] < 3 ? kEvents[body[0]] : "event-" + std::to_string(body[0]);
  char text[96];
  snprintf(text, sizeof(text), " %s %.4f %.4f", event.c_str(), value(3), value(7));
  return text;
}

struct Connection {
  int fd = -1;
  std::vector<uint8_t> pending;
  bool have_mac = false;
  uint8_t mac[6] = {};
  std::multiset<int> awaiting_reply;  // sequence numbers of {3, 4} commands sent
};

class Peer {
 public:
  bool Listen(const std::string& address, int port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    const int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
    if (listen(listen_fd_, 8) != 0) return false;
    socklen_t len = sizeof(a);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    Out("LISTEN " + std::to_string(ntohs(a.sin_port)));
    return true;
  }

  int Run(bool control, int command_every_ms) {
    std::string input;
    long long next_command = NowMs() + command_every_ms;
    int command_seq = 0;
    for (;;) {
      int wait = -1;
      if (command_every_ms > 0) {
        if (NowMs() >= next_command) {
          if (conn_.fd >= 0) SendCommand(3, 4, command_seq++ & 0x7FFF);
          next_command = NowMs() + command_every_ms;
        }
        wait = static_cast<int>(std::max(0LL, next_command - NowMs()));
      }
      pollfd fds[3];
      int n = 0;
      // Without control, slot 0 polls nothing (a negative descriptor).
      fds[n++] = {control ? STDIN_FILENO : -1, POLLIN, 0};
      fds[n++] = {listen_fd_, POLLIN, 0};
      const bool watch_conn = conn_.fd >= 0 && !stalled_;
      if (watch_conn) fds[n++] = {conn_.fd, POLLIN, 0};
      if (poll(fds, n, wait) < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      if (fds[0].revents) {
        char buf[4096];
        const ssize_t r = read(STDIN_FILENO, buf, sizeof(buf));
        if (r <= 0) return 0;  // the controlling side went away
        input.append(buf, static_cast<size_t>(r));
        size_t nl;
        while ((nl = input.find('\n')) != std::string::npos) {
          const std::string line = input.substr(0, nl);
          input.erase(0, nl + 1);
          if (!Command(line)) return 0;
        }
      }
      if (fds[1].revents & POLLIN) Accept();
      if (watch_conn && n == 3 && fds[2].revents) ReadFromPc();
    }
  }

 private:
  void Accept() {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (conn_.fd >= 0) Close("replaced", false);
    conn_ = Connection{};
    conn_.fd = fd;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    Out(std::string("ACCEPT ") + text + " " + std::to_string(ntohs(a.sin_port)));
  }

  void Close(const char* reason, bool reset) {
    if (conn_.fd < 0) return;
    if (reset) {
      const linger l{1, 0};
      setsockopt(conn_.fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    close(conn_.fd);
    conn_ = Connection{};
    Out(std::string("CLOSED ") + reason);
  }

  void ReadFromPc() {
    uint8_t buf[65536];
    const ssize_t r = recv(conn_.fd, buf, sizeof(buf), 0);
    if (r == 0) {
      Close("eof", false);
      return;
    }
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) return;
      Close(errno == ECONNRESET ? "reset" : "error", false);
      return;
    }
    conn_.pending.insert(conn_.pending.end(), buf, buf + r);
    for (;;) {
      if (conn_.pending.size() < 2) return;
      const size_t total = (conn_.pending[0] << 8) | conn_.pending[1];
      if (total < 12) {
        Out("BAD length " + Hex(conn_.pending.data(), conn_.pending.size()));
        Close("bad-frame", true);
        return;
      }
      if (conn_.pending.size() < total) return;
      std::vector<uint8_t> message(conn_.pending.begin(), conn_.pending.begin() + total);
      conn_.pending.erase(conn_.pending.begin(), conn_.pending.begin() + total);
      Report(message);
    }
  }

  void Report(const std::vector<uint8_t>& raw) {
    const bridge_peer::PcMessage m = bridge_peer::DecodePcMessage(raw);
    const std::string raw_hex = Hex(raw.data(), raw.size());
    if (m.marker != 2) {
      Out("BAD marker " + raw_hex);
      return;
    }
    if (!conn_.have_mac) {
      std::memcpy(conn_.mac, m.mac, 6);
      conn_.have_mac = true;
    } else if (std::memcmp(conn_.mac, m.mac, 6) != 0) {
      Out("BAD mac " + raw_hex);
    }
    if ((m.type == 1 || m.type == 2) && m.length != 12) Out("BAD length-of-type " + raw_hex);
    if (m.type == 3 && m.length == 13) {
      const auto it = conn_.awaiting_reply.find(m.sequence);
      if (it == conn_.awaiting_reply.end() || m.body[0] != 4) {
        Out("BAD reply " + raw_hex);
      } else {
        conn_.awaiting_reply.erase(it);
      }
    }
    if (m.type == 4 && (m.length != 13 || m.body[0] != 0x0B)) Out("BAD heartbeat " + raw_hex);
    std::ostringstream line;
    line << "MSG " << NowMs() << " " << m.sequence << " " << m.type << " " << Hex(m.mac, 6) << " "
         << m.length << " " << (m.body.empty() ? std::string("-") : Hex(m.body.data(), m.body.size()));
    if (m.type == 0) line << PointerText(m.body);
    Out(line.str());
  }

  void Send(const std::vector<uint8_t>& bytes) {
    if (conn_.fd < 0) {
      Out("BAD not-connected -");
      return;
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t w = send(conn_.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        Out("BAD send-failed -");
        return;
      }
      sent += static_cast<size_t>(w);
    }
  }

  void SendCommand(int type, int sub, int seq) {
    if (type == 3 && sub == 4 && conn_.fd >= 0) conn_.awaiting_reply.insert(seq & 0x7FFF);
    Send(bridge_peer::DeviceCommand(static_cast<uint16_t>(seq), static_cast<uint8_t>(type),
                                    static_cast<uint8_t>(sub), conn_.mac[5]));
  }

  bool Command(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "QUIT") return false;
    if (word == "CMD") {
      int type = 0, sub = 0, seq = 0;
      in >> type >> sub >> seq;
      SendCommand(type, sub, seq);
    } else if (word == "RAW") {
      std::string hex;
      in >> hex;
      std::vector<uint8_t> bytes;
      if (bridge_peer::ParseHex(hex, &bytes)) Send(bytes);
      else Out("BAD hex -");
    } else if (word == "DROP") {
      Close("drop", false);
    } else if (word == "RESET") {
      Close("reset-by-peer", true);
    } else if (word == "STALL") {
      stalled_ = true;
    } else if (word == "RESUME") {
      stalled_ = false;
    } else if (word == "PING") {
      std::string token;
      in >> token;
      Out("PONG " + token);
    } else if (!word.empty()) {
      Out("BAD command " + word);
    }
    return true;
  }

  int listen_fd_ = -1;
  Connection conn_;
  bool stalled_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string address = "127.0.0.1";
  int port = 0;
  bool control = true;
  int command_every_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      address = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--no-control") {
      control = false;
    } else if (arg == "--command-every" && i + 1 < argc) {
      command_every_ms = std::atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s [--listen ADDRESS] [--port N] [--no-control] [--command-every MS]\n", argv[0]);
      return 2;
    }
  }
  Peer peer;
  if (!peer.Listen(address, port)) {
    fprintf(stderr, "bridge_peer: cannot listen on %s:%d: %s\n", address.c_str(), port, strerror(errno));
    return 1;
  }
  return peer.Run(control, command_every_ms);
}
