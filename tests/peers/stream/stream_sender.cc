/*
 * Sends one encoded frame as a series of UDP datagrams. Packetise splits the frame into bodies and
 * MakePacket puts an 8-byte big-endian header on each. With UDT on, MakeUdtHeader puts an
 * RC4-encrypted 8-byte header in front of that. Open must succeed before SendFrame or
 * TakeKeyRequests is called. The control socket gathers key-frame requests from SendKeyRequest,
 * and the caller counts them through TakeKeyRequests.
 */
#include "tests/peers/stream/stream_sender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace streampeer {

void Rc4(const std::string& key, uint8_t* data, size_t len) {
  // Standard RC4: key scheduling, then keystream XOR applied in place. Both calling and decrypting
  // use the same function.
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  unsigned j = 0;
  for (int i = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<uint8_t>(key[i % key.size()])) & 0xff;
    std::swap(s[i], s[j]);
  }
  unsigned a = 0;
  j = 0;
  for (size_t n = 0; n < len; ++n) {
    a = (a + 1) & 0xff;
    j = (j + s[a]) & 0xff;
    std::swap(s[a], s[j]);
    data[n] ^= s[(s[a] + s[j]) & 0xff];
  }
}

std::string MakeUdtHeader(uint16_t magic, uint16_t ackid, uint16_t seq, const std::string& key) {
  uint8_t h[8] = {static_cast<uint8_t>(magic), static_cast<uint8_t>(magic >> 8),
                  static_cast<uint8_t>(ackid), static_cast<uint8_t>(ackid >> 8),
                  static_cast<uint8_t>(seq),   static_cast<uint8_t>(seq >> 8),
                  0,                           0};
  // The cipher state is rebuilt from the key on every call, so every header is XORed with the same
  // first 8 keystream bytes.
  Rc4(key, h, sizeof h);
  return std::string(reinterpret_cast<char*>(h), sizeof h);
}

std::string MakePacket(bool video, bool final, uint32_t frameidx, uint16_t pkgindx,
                       const std::string& body) {
  // The 14-bit length counts the header too: a 1400-byte body gives 1408 (0x580). A final video
  // packet then carries 0xC580.
  const uint16_t len = static_cast<uint16_t>((body.size() + 8) & 0x3fff);
  const uint16_t w = static_cast<uint16_t>((video ? 0x8000 : 0) | (final ? 0x4000 : 0) | len);
  std::string p(8, '\0');
  p[0] = static_cast<char>(w >> 8);
  p[1] = static_cast<char>(w);
  p[2] = static_cast<char>(frameidx >> 24);
  p[3] = static_cast<char>(frameidx >> 16);
  p[4] = static_cast<char>(frameidx >> 8);
  p[5] = static_cast<char>(frameidx);
  p[6] = static_cast<char>(pkgindx >> 8);
  p[7] = static_cast<char>(pkgindx);
  return p + body;
}

std::vector<std::string> Packetise(uint32_t frameidx, const std::string& frame, size_t maxBody) {
  // The upper bound keeps body plus header within the 14-bit length field.
  maxBody = std::clamp<size_t>(maxBody, 1, 0x3fff - 8);
  // A stream packet holds at least 10 bytes, so no body is shorter than 2:
  // a last chunk of 1 byte takes one byte more from the chunk before it.
  std::vector<size_t> sizes;
  for (size_t left = frame.size(); left > 0;) {
    const size_t n = std::min(maxBody, left);
    sizes.push_back(n);
    left -= n;
  }
  // An empty frame still goes out as one final packet with no body.
  if (sizes.empty()) sizes.push_back(0);
  // For a 2801-byte frame with maxBody 1400, the sizes are 1400, 1400, 1, which become 1400, 1399,
  // 2.
  if (sizes.size() > 1 && sizes.back() == 1) {
    --sizes[sizes.size() - 2];
    ++sizes.back();
  }
  std::vector<std::string> out;
  size_t off = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    out.push_back(MakePacket(true, i + 1 == sizes.size(), frameidx, static_cast<uint16_t>(i), frame.substr(off, sizes[i])));
    off += sizes[i];
  }
  return out;
}

StreamSender::~StreamSender() {
  if (sock_ >= 0) close(sock_);
  if (control_ >= 0) close(control_);
}

bool StreamSender::Open(const std::string& host, uint16_t port, int controlPort) {
  sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0) return false;
  // An 8 MiB send buffer makes ENOBUFS waits in SendRaw rarer during bursts. A failure here is
  // ignored.
  int sndbuf = 8 << 20;
  setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
  // A connected UDP socket lets SendRaw use send() with no address.
  if (connect(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  if (controlPort >= 0) {
    control_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in c{};
    c.sin_family = AF_INET;
    c.sin_port = htons(static_cast<uint16_t>(controlPort));
    c.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose. getsockname reads the chosen port back into controlPort_.
    // Sockets already opened stay for the destructor to close.
    if (control_ < 0 || bind(control_, reinterpret_cast<sockaddr*>(&c), sizeof c) != 0) return false;
    socklen_t len = sizeof c;
    getsockname(control_, reinterpret_cast<sockaddr*>(&c), &len);
    controlPort_ = ntohs(c.sin_port);
  }
  return true;
}

bool StreamSender::SendRaw(const std::string& d) {
  for (;;) {
    const ssize_t n = send(sock_, d.data(), d.size(), 0);
    // A short send counts as a failure rather than being retried.
    if (n == static_cast<ssize_t>(d.size())) return true;
    if (n < 0 && (errno == ENOBUFS || errno == EAGAIN || errno == EINTR)) {
      usleep(50);
      continue;
    }
    ++failures_;
    return false;  // e.g. ECONNREFUSED while nobody listens yet
  }
}

int StreamSender::SendFrame(uint32_t frameidx, const std::string& frame, const FrameFaults& faults) {
  auto packets = Packetise(frameidx, frame, maxBody_);
  std::vector<std::pair<uint16_t, std::string*>> order;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto idx = static_cast<uint16_t>(i);
    if (faults.dropPackets.count(idx)) continue;
    order.emplace_back(idx, &packets[i]);
    // A duplicate follows its original at once. Reversing the order afterwards still keeps the
    // pair together.
    if (faults.dupPackets.count(idx)) order.emplace_back(idx, &packets[i]);
  }
  // Reversing sends the final packet first and packet 0 last.
  if (faults.reorder) std::reverse(order.begin(), order.end());
  int sent = 0;
  for (auto& [idx, p] : order) {
    std::string d;
    if (udt_ != UdtMode::kNone) {
      const uint16_t magic = udt_ == UdtMode::kAck ? 0x4455 : 0x4955;
      // The UDP ack id is the packet index, and the sequence number rises once per datagram tried,
      // including one whose send fails.
      d = MakeUdtHeader(magic, idx, udtSeq_++, key_) + *p;
    } else {
      d = *p;
    }
    if (SendRaw(d)) ++sent;
  }
  // Returns the number of datagrams sent in full, dropped packets excluded.
  return sent;
}

int StreamSender::TakeKeyRequests() {
  if (control_ < 0) return 0;
  int n = 0;
  char buf[64];
  while (recv(control_, buf, sizeof buf, 0) >= 0) ++n;
  return n;
}

bool SendKeyRequest(int controlPort) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in c{};
  c.sin_family = AF_INET;
  c.sin_port = htons(static_cast<uint16_t>(controlPort));
  c.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char msg[] = "I";
  // One byte to the loopback control port, which is enough for TakeKeyRequests to count it.
  const bool ok = sendto(s, msg, 1, 0, reinterpret_cast<sockaddr*>(&c), sizeof c) == 1;
  close(s);
  return ok;
}

}  // namespace streampeer
