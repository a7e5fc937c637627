/*
 * Runs the device link on five threads: a connect thread dials the device with growing pauses and,
 * once connected, starts receive, parse, send and heartbeat threads that share the socket in
 * socket_. Received frames pass from the receive thread through parse_queue_ to the parse thread.
 * Its replies, the heartbeats and SendMsg callers' messages pass through send_queue_ to the send
 * thread. A broken link or a StartConnect while running signals connect_cv_, and the connect
 * thread stops the workers (run_ cleared, eventfd written, read side shut) before connecting anew.
 * UnInit sets stop_ and tears everything down once.
 */
#include "Ferrylink/src/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "Ferrylink/src/bridge_framing.h"
#include "Ferrylink/src/bridge_protocol.h"
#include "Ferrylink/src/text_format.h"
#include "VELKLog/log.h"
#include "platform/crash_report.h"

namespace ferrylink {
namespace {

// ReadBridgeFrame writes a whole message into this buffer, so the build fails if the largest
// message would not fit.
constexpr int kRecvBufferSize = 102400;
static_assert(kRecvBufferSize >= kMaxBridgeMessage);

// Names the calling thread and gives it its own alternate signal stack, so
// that a stack overflow on it is still reported.
void NameThread(const char* name) {
  // Linux limits thread names to 16 bytes with the terminator; the longest name used here,
  // "ferry_heartbeat", has 15 characters.
  pthread_setname_np(pthread_self(), name);
  platform::crash::EnsureAltStack();
}

// A steady clock, so deadlines do not jump when the wall clock is set.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool SetBlocking(int fd, bool blocking) {
  // Reads the current flags so that only O_NONBLOCK changes.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, wanted) == 0;
}

}  // namespace

CTCPClient::CTCPClient(BridgeSettings settings, CBridgeProtocol* protocol)
    : settings_(std::move(settings)), protocol_(protocol) {
  // Non-blocking, so SetWake never blocks and the read loop in ClearWake ends with EAGAIN once the
  // counter is zero.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) LOG(ERROR) << "eventfd err:" << errno;
}

CTCPClient::~CTCPClient() {
  UnInit();
  if (wake_fd_ >= 0) close(wake_fd_);
}

CBridgeProtocol& CTCPClient::protocol() {
  return protocol_ ? *protocol_ : CBridgeProtocol::GetInstance();
}

void CTCPClient::SetWake() {
  const uint64_t one = 1;
  // EAGAIN means the counter is full, so a wake-up is already pending and nothing is logged.
  if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof(one)) < 0 && errno != EAGAIN) {
    LOG(ERROR) << "wake-up write err:" << errno;
  }
}

void CTCPClient::ClearWake() {
  uint64_t value = 0;
  if (wake_fd_ >= 0) {
    while (read(wake_fd_, &value, sizeof(value)) > 0) {
    }
  }
}

int CTCPClient::WaitReady(int fd, short events, int milliseconds) {
  // The deadline is fixed once so an EINTR retry waits only the remainder: with 200 ms and an
  // interrupt after 150 ms, the retry polls for 50. A negative time gives poll -1, no limit.
  const int64_t deadline = milliseconds < 0 ? 0 : NowMs() + milliseconds;
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
    int wait = -1;
    if (milliseconds >= 0) wait = static_cast<int>(std::max<int64_t>(0, deadline - NowMs()));
    // Without an eventfd only the socket is polled, and a stop then reaches a waiting thread
    // through the shutdown of the read side in StopThreads.
    const int n = poll(fds, wake_fd_ >= 0 ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    // The wake-up is tested before the socket, so a stop wins even when data is also ready.
    if (wake_fd_ >= 0 && (fds[1].revents & POLLIN)) return kRecvStopped;
    // Any event, POLLERR and POLLHUP included, counts as ready; the connect or recv that follows
    // reports the error.
    if (fds[0].revents) return 1;
  }
}

void CTCPClient::StartConnect() {
  LOG(INFO) << "Enter func:CTCPClient::StartConnect";
  {
    std::lock_guard<std::mutex> lock(connect_mutex_);
    // After UnInit stop_ stays true, so no thread starts again.
    if (stop_) {
      LOG(WARNING) << "bridge client stopped, not connecting";
    } else if (!connect_thread_.joinable()) {
      // The device is the one config.ini names at the start: every attempt
      // and every reconnection of this client dials it, as the stream
      // plug-in, which reads it when it starts, takes only its stream.
      server_ = ReadServerAddress(settings_);
      if (!server_.refused.empty()) LOG(WARNING) << velk::platform::DeviceSettingsNotUsedLine(server_);
      // server_ is written before the thread exists, so the thread reads the finished value.
      connect_thread_ = std::thread(&CTCPClient::ConnectThread, this);
    } else {
      // The running connect thread drops the current link and connects anew.
      restart_requested_ = true;
      connect_cv_.notify_all();
    }
  }
  LOG(INFO) << "Exit func:CTCPClient::StartConnect";
}

void CTCPClient::RequestReconnect(const char* why) {
  LOG(WARNING) << why << ", reconnect";
  std::lock_guard<std::mutex> lock(connect_mutex_);
  // The receive thread calls this and then leaves its loop, so the connect thread, woken here, can
  // join it during teardown.
  link_broken_ = true;
  connect_cv_.notify_all();
}

void CTCPClient::ConnectThread() {
  NameThread("ferry_connect");
  // The lock is held except around ConnectOnce and StartThreads, which take connect_mutex_
  // themselves or join threads that call RequestReconnect; holding it there would deadlock.
  std::unique_lock<std::mutex> lock(connect_mutex_);
  while (!stop_) {
    LOG(INFO) << "Enter connectthread";
    connect_log_.Reset();
    int pause_ms = settings_.connect_pause_ms;
    bool up = false;
    while (!stop_) {
      lock.unlock();
      uint64_t suppressed = 0;
      // With burst 3 and 30 s, the first three attempts log in detail, then one attempt every 30
      // s, which reports how many were left out.
      const bool verbose = connect_log_.Allow(&suppressed);
      if (verbose && suppressed > 0) {
        LOG(WARNING) << "device still unreachable, " << suppressed << " connect attempts not logged";
      }
      up = ConnectOnce(verbose);
      lock.lock();
      if (up || stop_) break;
      // Back off while the device stays away: 10 ms, doubling up to 1 s. A
      // restart (the adapter was configured again) tries at once.
      connect_cv_.wait_for(lock, std::chrono::milliseconds(pause_ms),
                           [this] { return stop_ || restart_requested_; });
      // restart_requested_ stays set here; ConnectOnce clears it on the next attempt.
      if (restart_requested_) {
        pause_ms = settings_.connect_pause_ms;
        connect_log_.Reset();
      } else {
        // With the defaults the pauses run 10, 20, 40, 80, 160, 320, 640, then 1000 ms each time;
        // the max() keeps a configured ceiling below the first pause from shrinking it.
        pause_ms = std::min(pause_ms * 2, std::max(settings_.connect_pause_max_ms, settings_.connect_pause_ms));
      }
    }
    LOG(INFO) << "Exit connectthread";
    // up is false only when stop_ ended the inner loop; UnInit then tears down the socket after
    // joining this thread.
    if (!up || stop_) break;
    lock.unlock();
    StartThreads();
    lock.lock();
    // Sleeps while the link works; on a break or restart the outer loop's ConnectOnce first stops
    // the old workers.
    connect_cv_.wait(lock, [this] { return stop_ || restart_requested_ || link_broken_; });
    if (!stop_) {
      LOG(INFO) << (link_broken_ ? "link lost, connecting again" : "restart, connecting again");
    }
  }
}

bool CTCPClient::ConnectOnce(bool verbose) {
  // Each attempt starts with no socket and no worker threads; on the first attempt there is
  // nothing to stop.
  UnInitSck(verbose);
  {
    // Requests that came in while the old link was torn down are served
    // by this new connection.
    std::lock_guard<std::mutex> lock(connect_mutex_);
    restart_requested_ = false;
    link_broken_ = false;
  }
  return InitSck(verbose) == 0;
}

int CTCPClient::InitSck(bool verbose) {
  if (verbose) LOG(INFO) << "Enter func:CTCPClient::InitSck";
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (verbose) LOG(ERROR) << StringPrintf("Create socket err:%d", errno);
    return -1;
  }
  const int on = 1;
  // Lets the fixed local port be bound again while an earlier socket on it still holds it.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(settings_.local_port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    const int err = errno;
    close(fd);
    if (verbose) LOG(ERROR) << StringPrintf("Tcp bind err:%d", err);
    return -2;
  }
  // Stored before connecting because ConnectToServer loads it from socket_; after a failed connect
  // it stays there until the next UnInitSck closes it.
  socket_.store(fd);
  if (ConnectToServer(server_.ip, server_.port, verbose) < 0) {
    if (verbose) LOG(INFO) << "Connect server err";
    return -3;
  }
  return 0;
}

int CTCPClient::ConnectToServer(const std::string& ip, uint16_t port, bool verbose) {
  if (verbose) LOG(INFO) << StringPrintf("Enter ConnectToServer %s %d", ip.c_str(), port);
  const int fd = socket_.load();
  if (fd < 0) {
    LOG(ERROR) << "TCP INVALID_SOCKET";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return -1;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  // inet_pton returns 1 only for a dotted IPv4 address, so a host name fails here.
  const int pton = inet_pton(AF_INET, ip.c_str(), &server.sin_addr);
  if (pton != 1) {
    if (verbose) {
      LOG(ERROR) << StringPrintf("inet_pton err:%d", pton);
      LOG(ERROR) << "device address " << ip << " in " << settings_.config_path
                 << " is not an IPv4 address: no connection is made";
    }
    return -2;
  }
  // Non-blocking so the connect can be bounded by connect_wait_ms and stopped by the wake-up.
  if (!SetBlocking(fd, false)) {
    printf("ioctlsocket failed: %d\n", errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
    if (errno != EINPROGRESS) {
      if (verbose) LOG(WARNING) << "connect " << ip << ":" << port << ": " << strerror(errno);
      return -1;
    }
    // A time-out, a poll error and a stop all count as a failed attempt.
    if (WaitReady(fd, POLLOUT, settings_.connect_wait_ms) != 1) return -1;
    int err = 0;
    socklen_t len = sizeof(err);
    // Once the socket turns writable, SO_ERROR holds the outcome of the connect.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      if (verbose) LOG(WARNING) << "connect " << ip << ":" << port << ": " << strerror(err);
      return -1;
    }
  }
  // Back to blocking; send and recv pass MSG_DONTWAIT themselves and wait in WaitReady.
  if (!SetBlocking(fd, true)) printf("ioctlsocket(blocking) failed: %d\n", errno);
  connected_ = true;
  LOG(INFO) << "Connect TCP Server success!!!";
  printf("Connect TCP Server success!!!\r\n");
  fflush(stdout);
  return 0;
}

void CTCPClient::StartThreads() {
  LOG(INFO) << "enter StartThreads";
  {
    // The new connection starts with the hello and the first heartbeat:
    // what was queued for the old one goes, and no other sender can get in
    // between (senders test the run flag under this mutex).
    std::lock_guard<std::mutex> lock(send_mutex_);
    send_queue_.clear();
    uint8_t buffer[128];
    int length = 0;
    protocol().BuildHello(buffer, &length);
    send_queue_.emplace_back(buffer, buffer + length);
    protocol().BuildHeartbeat(buffer, &length);
    send_queue_.emplace_back(buffer, buffer + length);
    // Set before the threads start, or their loops would end at once.
    run_ = true;
  }
  recv_thread_ = std::thread(&CTCPClient::RecvThreadFunc, this);
  parse_thread_ = std::thread(&CTCPClient::ParseThreadFunc, this);
  send_thread_ = std::thread(&CTCPClient::SendThreadFunc, this);
  heartbeat_thread_ = std::thread(&CTCPClient::HeatbeatThreadFunc, this);
  LOG(INFO) << "exit StartThreads";
}

void CTCPClient::StopThreads(bool verbose) {
  if (verbose) LOG(INFO) << "enter StopThreads";
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    // Cleared under send_mutex_, so a SendMsg holding it has either queued already or sees false.
    run_ = false;
  }
  send_cv_.notify_all();
  { std::lock_guard<std::mutex> lock(parse_mutex_); }
  parse_cv_.notify_all();
  // Wake every thread blocked on the socket before joining them.
  SetWake();
  const int fd = socket_.load();
  // Makes a blocked recv return 0, which RecvData reports as a stop because run_ is false.
  if (fd >= 0) shutdown(fd, SHUT_RD);
  for (std::thread* t : {&parse_thread_, &send_thread_, &recv_thread_, &heartbeat_thread_}) {
    if (t->joinable()) t->join();
  }
  if (verbose) LOG(INFO) << "exit StopThreads";
}

void CTCPClient::UnInitSck(bool verbose) {
  if (verbose) LOG(INFO) << "enter CTCPClient::UnInitSck";
  StopThreads(verbose);
  // Exchanged to -1 first, so any later load sees no socket and returns.
  const int fd = socket_.exchange(-1);
  if (fd >= 0) {
    // Close with a reset: a close from this side must not leave the fixed
    // local port in TIME_WAIT, or the next connect to the same device
    // from that port would fail for a minute.
    const linger abort_close{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof(abort_close));
    close(fd);
  }
  connected_ = false;
  // Cleared only after every thread is joined, so the wake-up stops all of them and not the next
  // connection's waits.
  ClearWake();
  if (verbose) LOG(INFO) << "CTCPClient release source!";
}

int CTCPClient::UnInit() {
  std::lock_guard<std::mutex> serial(uninit_mutex_);
  // A destructor after an explicit UnInit returns here.
  if (uninit_done_) return 0;
  LOG(INFO) << "enter UnInit";
  {
    std::lock_guard<std::mutex> lock(connect_mutex_);
    stop_ = true;
    connect_cv_.notify_all();
  }
  // Ends a connect wait in WaitReady at once instead of after connect_wait_ms.
  SetWake();
  if (connect_thread_.joinable()) connect_thread_.join();
  // The connect thread exits without stopping the workers of the last connection; this stops them
  // and closes the socket.
  UnInitSck(true);
  uninit_done_ = true;
  LOG(INFO) << "Exit UnInit";
  return 0;
}

int CTCPClient::SendMsg(const uint8_t* bytes, int length) {
  if (length <= 0) return -1;
  // Copied before locking to keep the critical section short.
  std::vector<uint8_t> message(bytes, bytes + length);
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    // Tested under the mutex: a message may not slip into the queue after
    // the link went down, where it would precede the next hello.
    if (!run_) return -1;
    // With the default limit of 512, the 513th waiting message is dropped.
    if (send_queue_.size() >= settings_.send_queue_limit) {
      uint64_t suppressed = 0;
      if (queue_full_log_.Allow(&suppressed)) {
        LOG(WARNING) << "send queue full (" << send_queue_.size() << " messages), message dropped"
                     << (suppressed ? StringPrintf(", %llu more not logged",
                                                   static_cast<unsigned long long>(suppressed))
                                    : std::string());
      }
      return -1;
    }
    send_queue_.push_back(std::move(message));
  }
  send_cv_.notify_one();
  return 0;
}

void CTCPClient::SendThreadFunc() {
  NameThread("ferry_send");
  std::unique_lock<std::mutex> lock(send_mutex_);
  while (run_) {
    send_cv_.wait(lock, [this] { return !send_queue_.empty() || !run_; });
    while (!send_queue_.empty() && run_) {
      std::vector<uint8_t> message = std::move(send_queue_.front());
      send_queue_.pop_front();
      // Unlocked during the send so that SendMsg callers are not held up while a slow device
      // drains the socket.
      lock.unlock();
      SendData(message.data(), message.size());
      lock.lock();
    }
  }
  // Messages left when run_ went false belong to the old link and are discarded.
  send_queue_.clear();
  lock.unlock();
  LOG(INFO) << "Exit Send ThreadFunc";
}

int CTCPClient::SendData(const uint8_t* bytes, size_t length) {
  const int fd = socket_.load();
  if (fd < 0) return -1;
  uint64_t skipped = 0;
  if (send_log_.Allow(&skipped))
    LOG(INFO) << "TCP Send data:" << "[SendData] " << HexBytes(bytes, length) << VELK::sLog::SkippedNote(skipped);
  size_t sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of SIGPIPE; MSG_DONTWAIT
    // leaves the waiting to WaitReady, which a stop can interrupt.
    const ssize_t n = send(fd, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The device reads slowly: wait for room, then send the rest.
      const int ready = WaitReady(fd, POLLOUT, -1);
      if (ready == kRecvStopped) return -1;
      if (ready < 0) {
        LOG(ERROR) << StringPrintf("TCP Send err:%d", errno);
        return -2;
      }
      continue;
    }
    // A send returning 0 is logged with error 0; the send thread ignores the result, and in this
    // file only the receive thread calls RequestReconnect.
    LOG(ERROR) << StringPrintf("TCP Send err:%d", n < 0 ? errno : 0);
    return -2;
  }
  return static_cast<int>(sent);
}

void CTCPClient::HeatbeatThreadFunc() {
  NameThread("ferry_heartbeat");
  while (run_) {
    uint8_t buffer[128];
    int length = 0;
    protocol().BuildHeartbeat(buffer, &length);
    // When the queue is full or the link is down, this heartbeat is dropped.
    SendMsg(buffer, length);
    // Sleeping in ten 100 ms steps notices a stop within about 100 ms while keeping the heartbeat
    // near one per second.
    for (int i = 0; i < 10; ++i) {
      if (run_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  LOG(INFO) << "exit CTCPClient::HeatbeatThreadFunc";
}

int CTCPClient::RecvData(uint8_t* buffer, int size, int milliseconds) {
  const int fd = socket_.load();
  if (fd < 0) return kRecvClosed;
  const int64_t start = NowMs();
  for (;;) {
    // The remaining time is measured from start, so retries after a wake-up without data keep the
    // total bound.
    const int left = static_cast<int>(std::max<int64_t>(0, start + milliseconds - NowMs()));
    const int ready = WaitReady(fd, POLLIN, left);
    if (ready == kRecvStopped || !run_) return kRecvStopped;
    if (ready == 0) {
      LOG(ERROR) << "Select Time out";
      printf("Select time:%d\r\n", static_cast<int>(NowMs() - start));
      fflush(stdout);
      return kRecvTimeout;
    }
    if (ready < 0) {
      LOG(ERROR) << StringPrintf("Select err:%d", errno);
      return kRecvSelectError;
    }
    const ssize_t n = recv(fd, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    // Zero bytes means the device closed, or the shutdown in StopThreads, told apart by run_.
    if (n == 0) {
      if (!run_) return kRecvStopped;
      LOG(ERROR) << "Recv len is 0, need close socket";
      return kRecvClosed;
    }
    // A wake-up without data: wait again for the rest of the time.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    LOG(ERROR) << StringPrintf("recv return SOCKET_ERROR, err:%d", errno);
    return kRecvError;
  }
}

void CTCPClient::RecvThreadFunc() {
  NameThread("ferry_recv");
  std::vector<uint8_t> buffer(kRecvBufferSize);
  uint8_t* buf = buffer.data();
  // run_ is tested before each read, so ReadBridgeFrame stops between reads once teardown begins.
  const FrameRead read = [this](uint8_t* into, int size, int milliseconds) {
    return run_ ? RecvData(into, size, milliseconds) : kRecvStopped;
  };
  while (run_) {
    const BridgeFrame frame =
        ReadBridgeFrame(read, protocol(), buf, settings_.header_wait_ms, settings_.body_wait_ms);
    if (!run_ || frame.status == BridgeFrame::kStopped) break;
    if (frame.status == BridgeFrame::kLinkLost) {
      printf("[RecvThread] disconnect, reconnect...\n");
      fflush(stdout);
      RequestReconnect("device link closed");
      break;
    }
    if (frame.status == BridgeFrame::kIdle) continue;
    if (frame.status == BridgeFrame::kDropped) {
      LOG(WARNING) << "message length " << frame.length << " dropped";
      continue;
    }
    if (frame.status == BridgeFrame::kCutShort) {
      printf("[RecvThread] Err: %d\r\n", frame.result);
      fflush(stdout);
      RequestReconnect("message cut short");
      break;
    }
    const int total = frame.length;
    // Bytes 2 and 5 are logged only when the frame is long enough: a 3-byte frame logs buf[2] and
    // 0.
    LOG(INFO) << StringPrintf("get msg len:%d  vid:%d rid:%d \r\n", total, total > 2 ? buf[2] : 0,
                              total > 5 ? buf[5] : 0);
    {
      std::lock_guard<std::mutex> lock(parse_mutex_);
      // Copied because buf is reused by the next frame.
      parse_queue_.emplace_back(buf, buf + total);
    }
    parse_cv_.notify_one();
  }
  LOG(INFO) << "exit CTCPClient::RecvThreadFunc";
}

void CTCPClient::ParseThreadFunc() {
  NameThread("ferry_parse");
  std::unique_lock<std::mutex> lock(parse_mutex_);
  while (run_) {
    parse_cv_.wait(lock, [this] { return !parse_queue_.empty() || !run_; });
    while (!parse_queue_.empty() && run_) {
      std::vector<uint8_t> message = std::move(parse_queue_.front());
      parse_queue_.pop_front();
      lock.unlock();
      uint8_t reply[128];
      int length = 0;
      if (protocol().ReplyTo(message.data(), static_cast<int>(message.size()), reply, &length))
        SendMsg(reply, length);
      lock.lock();
    }
  }
  parse_queue_.clear();
  lock.unlock();
  LOG(INFO) << "exit CTCPClient::ParseThreadFunc";
}

}  // namespace ferrylink
