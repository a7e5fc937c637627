/*
 * Helpers for the Ferrylink tests. TestRoot gives a test its own temporary folder, points
 * VELK_ROOT and XDG_RUNTIME_DIR at it and makes it the working directory, and puts everything back
 * when it is destroyed. BridgePeer runs the peer program with pipes on its standard input and
 * output, sends it one text command per line, and reads its reply lines. Start must succeed before
 * any other call, because it reads the port from the peer's LISTEN line. Every wait is built on
 * ReadLine, and each line it reads is used up and logged in the history even when no predicate
 * matches it. The datagram helpers send UDP to loopback, with or without the relay key inserted.
 */
#include "Ferrylink/tests/test_support.h"
#include "tests/support/test_support.h"
#include "Ferrylink/src/relay_key.h"
#include "platform/net_adapters.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace ferrylink_test {
namespace {

// Uses the monotonic clock, so the deadlines built from it are not moved by changes to the wall
// clock.
long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace

TestRoot::TestRoot() {
  path_ = velk_test::MakeTempDir("ferrylink-test");
  if (path_.empty()) throw std::runtime_error("mkdtemp failed");
  // Sets up the runtime folder that the XDG_RUNTIME_DIR variable below points to.
  std::filesystem::create_directories(path_ + "/run");
  // The runtime folder counts only when it is this user's alone.
  std::filesystem::permissions(path_ + "/run", std::filesystem::perms::owner_all);
  setenv("VELK_ROOT", path_.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (path_ + "/run").c_str(), 1);
  old_cwd_ = std::filesystem::current_path().string();
  // The working directory is shared by the whole process, so relative paths such as config.ini now
  // resolve inside this root.
  std::filesystem::current_path(path_);
}

TestRoot::~TestRoot() {
  std::error_code ec;
  std::filesystem::current_path(old_cwd_, ec);
  // If FERRYLINK_TEST_KEEP is set, the folder is left on disk so it can be inspected.
  if (!getenv("FERRYLINK_TEST_KEEP")) std::filesystem::remove_all(path_, ec);
}

void TestRoot::WriteConfig(const std::string& ip, int port) const {
  std::ofstream out(path_ + "/config.ini");
  out << "[config]\r\nip=" << ip << "\r\nport=" << port << "\r\n";
}

// Asks the peer to quit, then checks for its exit up to 200 times, 10 ms apart (about two
// seconds). If it is still running, it is killed and reaped so no zombie process remains.
BridgePeer::~BridgePeer() {
  if (to_peer_ >= 0) {
    Send("QUIT");
    close(to_peer_);
  }
  if (pid_ > 0) {
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(10000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (from_peer_ >= 0) close(from_peer_);
}

bool BridgePeer::Start(const std::vector<std::string>& args) {
  int in_pipe[2], out_pipe[2];
  // Both pipes are close-on-exec. dup2 in the child clears that flag on the copies, so only
  // standard input and output reach the peer.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  std::vector<std::string> argv_s = {BRIDGE_PEER_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, BRIDGE_PEER_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copies of the child's pipe ends. Without this, reads from the peer would
  // never see end-of-file after the peer exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  to_peer_ = in_pipe[1];
  from_peer_ = out_pipe[0];
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  const std::optional<PeerLine> listen = WaitKind("LISTEN");
  if (!listen || listen->fields.empty()) return false;
  // The first field of the LISTEN line is the TCP port the peer listens on.
  port_ = static_cast<uint16_t>(std::stoi(listen->fields[0]));
  return true;
}

void BridgePeer::Send(const std::string& command) {
  const std::string line = command + "\n";
  if (write(to_peer_, line.data(), line.size()) < 0) {
    // The peer is gone; the waits that follow report it.
  }
}

// Returns a line already held in buffer_ before reading anything new. Text after the last newline
// stays buffered for the next call. A poll that times out or is interrupted only loops back to
// check the deadline. End-of-file or a read error gives nullopt at once.
std::optional<PeerLine> BridgePeer::ReadLine(int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  for (;;) {
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      PeerLine line;
      line.text = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      std::istringstream in(line.text);
      in >> line.kind;
      std::string word;
      while (in >> word) line.fields.push_back(word);
      history_.push_back(line.text);
      // BAD lines are also kept apart, and the fixture's TearDown fails if any were seen.
      if (line.kind == "BAD") bad_.push_back(line.text);
      return line;
    }
    const long long left = deadline - NowMs();
    if (left <= 0) return std::nullopt;
    pollfd p{from_peer_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(from_peer_, buf, sizeof(buf));
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

// One deadline covers all the lines read. Lines that do not match are dropped, and afterwards they
// appear only in History().
std::optional<PeerLine> BridgePeer::WaitLine(const std::function<bool(const PeerLine&)>& pred,
                                             int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  for (;;) {
    const long long left = deadline - NowMs();
    if (left <= 0) return std::nullopt;
    std::optional<PeerLine> line = ReadLine(static_cast<int>(left));
    if (!line) return std::nullopt;
    if (pred(*line)) return line;
  }
}

std::optional<PeerMsg> BridgePeer::WaitMsg(const std::function<bool(const PeerMsg&)>& pred,
                                           int timeout_ms) {
  std::optional<PeerMsg> found;
  WaitLine(
      [&](const PeerLine& line) {
        if (line.kind != "MSG") return false;
        PeerMsg m = ParseMsg(line);
        if (!pred(m)) return false;
        found = m;
        return true;
      },
      timeout_ms);
  return found;
}

std::optional<PeerMsg> BridgePeer::NextMsg(int timeout_ms) {
  return WaitMsg([](const PeerMsg&) { return true; }, timeout_ms);
}

std::optional<PeerMsg> BridgePeer::NextNonHeartbeat(int timeout_ms) {
  return WaitMsg([](const PeerMsg& m) { return m.type != 4; }, timeout_ms);
}

std::optional<PeerLine> BridgePeer::WaitKind(const std::string& kind, int timeout_ms) {
  return WaitLine([&](const PeerLine& l) { return l.kind == kind; }, timeout_ms);
}

// Each call uses a new, increasing token, so a PONG left over from an earlier Sync cannot satisfy
// this one.
bool BridgePeer::Sync() {
  const std::string token = std::to_string(++ping_);
  Send("PING " + token);
  return WaitLine([&](const PeerLine& l) {
           return l.kind == "PONG" && !l.fields.empty() && l.fields[0] == token;
         }).has_value();
}

std::string BridgePeer::History() const {
  std::string out;
  for (const std::string& l : history_) out += l + "\n";
  return out;
}

PeerMsg ParseMsg(const PeerLine& line) {
  PeerMsg m;
  // With fewer than six fields the default PeerMsg is returned. Otherwise the fields are, in
  // order: ms, seq, type, mac, length, body. A body of "-" means an empty body.
  if (line.fields.size() < 6) return m;
  m.ms = std::stoll(line.fields[0]);
  m.seq = std::stoi(line.fields[1]);
  m.type = std::stoi(line.fields[2]);
  m.mac = line.fields[3];
  m.length = std::stoi(line.fields[4]);
  m.body = line.fields[5] == "-" ? "" : line.fields[5];
  return m;
}

bool RelayKey(uint16_t port, platform::LocalKey* key) {
  std::string error;
  return platform::ReadLocalKey(ferrylink::RelayKeyName(port), key, &error);
}

// With no key for the port, the datagram is returned unchanged. Otherwise the key goes after the
// 9-byte header plus the little-endian length in bytes 7-8, capped at the datagram's size. For
// PointerDatagram, bytes 7-8 are 0B 00, so the key goes at 9+11 = 20, the end. Datagrams shorter
// than 9 bytes get the key appended.
std::vector<uint8_t> Keyed(const std::vector<uint8_t>& datagram, uint16_t port) {
  platform::LocalKey key;
  if (!RelayKey(port, &key)) return datagram;
  size_t at = datagram.size();
  if (datagram.size() >= 9) at = std::min(at, 9 + static_cast<size_t>(datagram[7] | (datagram[8] << 8)));
  std::vector<uint8_t> out(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), datagram.begin() + static_cast<std::ptrdiff_t>(at), datagram.end());
  return out;
}

void SendUnkeyedDatagram(uint16_t port, const std::vector<uint8_t>& bytes) {
  // One socket that stays open, as Panelhost's does; made anew when the
  // thread is in another network namespace.
  static int fd = -1;
  // The socket is tied to the inode of the thread's network namespace. A thread that has entered
  // another namespace through EnterOwnNetwork therefore gets a socket that can reach its own
  // loopback.
  static ino_t fd_namespace = 0;
  struct stat ns {};
  stat("/proc/thread-self/ns/net", &ns);
  if (fd < 0 || ns.st_ino != fd_namespace) {
    if (fd >= 0) close(fd);
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    fd_namespace = ns.st_ino;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

void SendDatagram(uint16_t port, const std::vector<uint8_t>& bytes) { SendUnkeyedDatagram(port, Keyed(bytes, port)); }

uint16_t FreePort(int type) { return velk_test::FreeLoopbackPort(type); }

// Twelve header bytes, then x and y as their IEEE bits, high byte first: 20 bytes in all. For
// example, 1.0f adds 3F 80 00 00.
std::vector<uint8_t> PointerDatagram(uint8_t event, float x, float y) {
  std::vector<uint8_t> d = {'V', 'E', 'L', 'K', 0, 2, 0, 11, 0, event, 1, 0};
  for (float v : {x, y}) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int shift = 24; shift >= 0; shift -= 8) d.push_back(static_cast<uint8_t>(bits >> shift));
  }
  return d;
}

// The count includes the descriptor the listing itself holds open. Because that is the same on
// every call, before-and-after counts can be compared.
int OpenDescriptorCount() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

// Returns an empty string on success and an error text otherwise. std::system runs its command in
// a child that inherits this thread's new namespace, so it is this namespace's lo that gets
// brought up.
std::string EnterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
  // A fresh namespace has nothing but loopback: proof that it is ours.
  std::vector<velk::platform::NetAdapter> adapters;
  std::string error;
  if (!velk::platform::ListNetAdapters(&adapters, &error)) return error;
  if (adapters.size() != 1 || !adapters[0].loopback) return "the new namespace is not empty";
  if (std::system("ip link set lo up") != 0) return "failed: ip link set lo up";
  return "";
}

}  // namespace ferrylink_test
