/*
 * Runs the datagram endpoint. Start opens a shared-memory channel, a UDP socket or both, and posts
 * one receive loop per transport to its own thread. Each loop feeds HandleDatagram, which splits
 * off the header, signals the sender's event for "UD" datagrams and posts the payload to each
 * observer's thread. loops_ counts the posted loops under loopMutex_; a loop decrements it and
 * notifies loopEnded_ on exit, and AddObserver, ClearObservers and a restarting Start wait for
 * zero so the observer list does not change while a loop dispatches. Stop only clears running_ and
 * wakes the loops; the loops close the socket and may drop observers.
 */
#include "ROVAREV/src/network/udt/VelkNetUDT.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>

#include "ROVAREV/src/network/udt/UdtHeader.h"
#include "ROVAREV/src/subsystem/event/AutoEvent.h"
#include "VELKLog/log.h"
#include "base/framework/message_loop.h"
#include "base/framework/message_loop_proxy.h"
#include "base/thread/framework_thread.h"

namespace VELK {
namespace sNetwork {

namespace {

// Each UDP receive reads into a buffer of this size; RecvFrom drops a larger datagram.
constexpr uint32_t kRecvBufferSize = 65536;
// Shorter UDP results, including time-outs and errors, are skipped before any header parsing.
constexpr uint32_t kMinDatagram = 4;
// How long Start/AddObserver wait for a receive loop that is ending. A
// stopped loop wakes at once (its socket is shut down); the bound only
// matters when a callback of the loop hangs.
constexpr auto kLoopEndWait = std::chrono::seconds(5);

// A thread that fails to start is only logged; the caller still gets the object.
std::unique_ptr<nbase::FrameworkThread> StartIoThread(const char* name) {
  auto t = std::make_unique<nbase::FrameworkThread>(name);
  if (!t->StartWithLoop(nbase::MessageLoop::kIOMessageLoop)) LOG(ERROR) << "start thread fail:" << name;
  return t;
}

// The host part of a channel name "velk_ipc:[ <host>:<digits> ]"; empty
// when the name has another form.
std::string HostOfChannelName(const std::string& name) {
  static const std::string kPrefix = "velk_ipc:[ ", kSuffix = " ]";
  if (name.size() < kPrefix.size() + kSuffix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return {};
  const std::string inner = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const auto colon = inner.rfind(':');
  if (colon == std::string::npos || colon + 1 == inner.size()) return {};
  for (size_t i = colon + 1; i < inner.size(); ++i)
    if (inner[i] < '0' || inner[i] > '9') return {};
  return inner.substr(0, colon);
}

}  // namespace

VelkNetUDT::VelkNetUDT()
    : recvThread_(StartIoThread("VelkNetUDT recv thread")),
      recvIpcThread_(StartIoThread("VelkNetUDT recv ipc thread")),
      sendThread_(StartIoThread("VelkNetUDT send thread")) {}

// Stop comes first so both loops leave their while conditions and the socket wakes; observers are
// removed last, after the receive threads are stopped.
VelkNetUDT::~VelkNetUDT() {
  Stop();
  recvThread_->Stop();
  recvIpcThread_->Stop();
  sendThread_->Stop();
  RemoveObservers();
}

bool VelkNetUDT::WaitLoopsEnded() {
  std::unique_lock<std::mutex> lock(loopMutex_);
  // The predicate form rechecks loops_ after every wake, so a notify sent before the wait began is
  // not lost; after kLoopEndWait it gives up.
  if (loopEnded_.wait_for(lock, kLoopEndWait, [this] { return loops_ == 0; })) return true;
  LOG(ERROR) << "receive loop still running, loops:" << loops_;
  return false;
}

bool VelkNetUDT::AddObserver(const UdtObserver& callback) {
  // A running loop iterates observers_ without the lock in DispatchToObservers, so the list may
  // only grow once no loop runs.
  if (!WaitLoopsEnded()) return false;
  using Plain = void (*)(const std::string&, int, const std::string&);
  // target<Plain>() is non-null only when the callback wraps a plain function pointer; lambdas and
  // bound callables put a null address in the thread name.
  const Plain* target = callback.target<Plain>();
  char name[64];
  std::snprintf(name, sizeof name, "observer.tr func:0x%p",
                target ? reinterpret_cast<void*>(*target) : nullptr);
  auto thread = std::make_unique<nbase::FrameworkThread>(name);
  if (!thread->StartWithLoop(nbase::MessageLoop::kIOMessageLoop)) return false;
  // The lock is taken only after the thread has started, so a slow start does not block
  // ObserverCount or a loop's exit.
  std::lock_guard<std::mutex> lock(loopMutex_);
  observers_.push_back(Observer{callback, std::move(thread)});
  return true;
}

void VelkNetUDT::ClearObservers() {
  if (WaitLoopsEnded()) RemoveObservers();
}

bool VelkNetUDT::TakeOnlyFrom(const std::string& address) {
  std::lock_guard<std::mutex> lock(loopMutex_);
  // emplace replaces any earlier device; each loop copies device_ when it begins, so the change
  // reaches only loops started later.
  device_.emplace(address);
  return device_->valid();
}

size_t VelkNetUDT::ObserverCount() {
  std::lock_guard<std::mutex> lock(loopMutex_);
  return observers_.size();
}

int VelkNetUDT::Start(const std::string& host, uint32_t port, uint32_t transtype) {
  // A Start while running reopens nothing and returns the port in local_ as the earlier Bind left
  // it.
  if (running_) return ntohs(udp_.LocalAddress().sin_port);
  if (!WaitLoopsEnded()) return 0;

  bool ipcOk = false, udpOk = false;
  if ((transtype & kTransIpc) && port >= 1) {
    char name[128];
    std::snprintf(name, sizeof name, "velk_ipc:[ %s:%d ]", host.c_str(), static_cast<int>(port));
    ipcOk = ipc_.Start(name);
    LOG(INFO) << "ipc start :" << (ipcOk ? " success " : " fail ") << " name:" << name;
  }
  if (transtype & kTransUdp) {
    udpOk = udp_.Bind(host.empty() ? nullptr : host.c_str(), port, false);
    LOG(INFO) << "bind port:" << port << (udpOk ? " success " : " fail ");
  }
  // running_ must be true before the loops are posted; otherwise their while conditions would end
  // them at once.
  running_ = udpOk || ipcOk;

  int result = 0;
  if (ipcOk) {
    active_ |= kTransIpc;
    {
      std::lock_guard<std::mutex> lock(loopMutex_);
      // loops_ rises before the post so a waiter cannot see zero between posting and the loop's
      // start; a failed post takes the count back.
      ++loops_;
    }
    if (!recvIpcThread_->message_loop_proxy()->PostTask(ToWeakCallback([this] { RecvIpcHandler(); }))) {
      std::lock_guard<std::mutex> lock(loopMutex_);
      --loops_;
    }
  }
  if (udpOk) {
    active_ |= kTransUdp;
    result = ntohs(udp_.LocalAddress().sin_port);
    OptimizeSock();
    // With an empty host the socket is bound to any address and its port is returned, but no UDP
    // receive loop is posted.
    if (!host.empty()) {
      {
        std::lock_guard<std::mutex> lock(loopMutex_);
        ++loops_;
      }
      if (recvThread_->message_loop_proxy()->PostTask(ToWeakCallback([this] { RecvHandler(); }))) {
        LOG(INFO) << "StartListen port:" << result << " success ";
      } else {
        std::lock_guard<std::mutex> lock(loopMutex_);
        --loops_;
      }
    }
  } else {
    // -1 tells the caller only IPC runs; 0 means neither transport started.
    result = ipcOk ? -1 : 0;
  }
  LOG(INFO) << "start udt:" << (running_ ? " success " : " fail ") << " transtype:" << active_.load();
  return result;
}

void VelkNetUDT::Stop() {
  // exchange turns a second Stop, or one with nothing started, into a no-op.
  if (!running_.exchange(false)) return;
  udp_.Shutdown();  // wakes the receive loop now instead of after its time-out
  ipc_.Stop();
}

void VelkNetUDT::OptimizeSock() {
  if (udp_.socket() < 0) {
    LOG(ERROR) << "socket dont create!";
    return;
  }
  udp_.SetNoDelay(1);  // fails on a datagram socket, as it always did
  udp_.SetRecvTimeout(3000);
  udp_.SetSendTimeout(3000);
  udp_.SetConnReset(1);
  // The kernel may grant less than kRecvBufferBytes; the granted size is only logged.
  const int granted = udp_.SetRecvBuffer(kRecvBufferBytes);
  LOG(INFO) << "udp recv buffer:" << granted;
}

void VelkNetUDT::RecvHandler() {
  std::vector<char> buffer(kRecvBufferSize);
  char host[64] = {0};
  // The loop works on its own copy, so TakeOnlyFrom can change device_ under the lock while the
  // loop runs; FromDevice updates the copy's route state.
  std::optional<DeviceSender> device;
  {
    std::lock_guard<std::mutex> lock(loopMutex_);
    device = device_;
  }
  LOG(INFO) << "udp recv thread entry";
  if (device) LOG(INFO) << "udp datagrams taken only from the device " << device->address();
  while (running_ && (active_ & kTransUdp)) {
    uint32_t port = 0;
    yCUdp::Arrival arrival;
    // The 1-second wait lets the loop recheck running_ and active_ at least once a second.
    const int n = udp_.RecvFrom(buffer.data(), kRecvBufferSize, host, &port, 1, &arrival);
    // Rechecked after the wait, so a datagram received after Stop is not handed on.
    if (!running_) break;
    if (n < static_cast<int>(kMinDatagram)) continue;
    if (device && !FromDevice(*device, arrival, host, port)) continue;
    HandleDatagram(buffer.data(), static_cast<size_t>(n), host, static_cast<int>(port));
  }
  // The UDP loop ends the socket's life and drops every observer, so after a restart observers
  // must be added again.
  udp_.Shutdown();
  udp_.Close();
  RemoveObservers();
  LOG(INFO) << "udp recv thread close!";
  // Decrement and notify under the lock, paired with the predicate in WaitLoopsEnded.
  std::lock_guard<std::mutex> lock(loopMutex_);
  --loops_;
  loopEnded_.notify_all();
}

void VelkNetUDT::RecvIpcHandler() {
  LOG(INFO) << "ipc recv thread entry";
  while (running_ && (active_ & kTransIpc)) {
    std::string message, channel;
    const bool got = ipc_.Recv(message, channel, 1000);
    if (!running_) break;
    if (!got || message.size() < 8) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(message.data());
    const uint32_t addr = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    const int port = (p[6] << 8 | p[7]) & 0xffff;
    std::string host;
    // An all-ones address takes the host from the channel name, or leaves it empty when the name
    // has another form.
    if (addr == 0xffffffffu) {
      host = HostOfChannelName(channel);
    } else {
      char text[INET_ADDRSTRLEN];
      in_addr a{};
      a.s_addr = htonl(addr);
      inet_ntop(AF_INET, &a, text, sizeof text);
      host = text;
    }
    HandleDatagram(message.data() + 8, message.size() - 8, host, port);
  }
  // Observers are dropped here only when IPC is the sole transport; with UDP active too, the UDP
  // loop drops them.
  if (active_ == kTransIpc) RemoveObservers();
  LOG(INFO) << "ipc recv thread close!";
  std::lock_guard<std::mutex> lock(loopMutex_);
  --loops_;
  loopEnded_.notify_all();
}

void VelkNetUDT::HandleDatagram(const char* data, size_t len, const std::string& host, int port) {
  UdtDatagram d;
  // check_ lets a headerless datagram that deciphers to a magic by chance still be delivered
  // whole; only "UD" datagrams enter this branch.
  if (UdtSplit(data, len, UdtCipherKey(), d, check_)) {
    const std::string name = UdtAckEventName(d.seq, d.ackid);
    // Never waits on a lock another user may hold: a flood of their names
    // must not hold up the datagrams behind it.
    VELK::sSubSystem::CAutoEvent ack(name, VELK::sSubSystem::CAutoEvent::OpenWithoutWaiting{});
    if (ack.IsValid())
      ack.Set();
    else if (uint64_t skipped = 0; ackLog_.Allow(&skipped))
      LOG(ERROR) << "can not open evt:" << name << VELK::sLog::SkippedNote(skipped);
  }
  // Every datagram reaches the observers, acknowledged or not; d.payload is the whole datagram
  // when no header was taken.
  DispatchToObservers(host, port, d.payload);
}

bool VelkNetUDT::FromDevice(DeviceSender& device, const yCUdp::Arrival& arrival, const char* host,
                            uint32_t port) {
  bool routeChanged = false;
  // Takes sets routeChanged; the two lines below are logged only on such a change.
  const bool taken = device.Takes(arrival.source, arrival.ifindex, DeviceSender::Clock::now(), &routeChanged);
  // Changes only with the routes: one line each time.
  if (routeChanged && device.ifindex() > 0)
    LOG(INFO) << "device " << device.address() << " reached through interface " << device.ifindex();
  else if (routeChanged)
    LOG(WARNING) << "device " << device.address() << " not taken: " << device.routeError();
  if (taken) return true;
  // Drops are logged within dropLog_'s budget; skipped counts the lines withheld since the last
  // one.
  if (uint64_t skipped = 0; dropLog_.Allow(&skipped)) {
    // From the device's address but not over a direct route: say why.
    const bool noRoute = device.ifindex() == 0 && device.IsDeviceAddress(arrival.source);
    // Until a direct route has been found there is no device interface to name.
    const std::string where = device.ifindex() > 0 ? " on interface " + std::to_string(device.ifindex())
                                                   : ": no interface reaches it yet";
    LOG(WARNING) << "datagram dropped: from " << host << ":" << port << " on interface " << arrival.ifindex
                 << ", not the device " << device.address() << where
                 << (noRoute ? ", " + device.routeError() : std::string()) << VELK::sLog::SkippedNote(skipped);
  }
  return false;
}

void VelkNetUDT::DispatchToObservers(const std::string& host, int port, const std::string& payload) {
  // Iterates without the lock; AddObserver and ClearObservers wait for the loops to end before
  // changing the list.
  for (const Observer& o : observers_) {
    auto proxy = o.thread->message_loop_proxy();
    if (!proxy) continue;
    // Each task carries its own copies of callback, host, port and payload, so it does not depend
    // on the receive buffer.
    proxy->PostTask(ToWeakCallback([cb = o.callback, host, port, payload] { cb(host, port, payload); }));
  }
}

void VelkNetUDT::RemoveObservers() {
  std::vector<Observer> gone;
  {
    std::lock_guard<std::mutex> lock(loopMutex_);
    // The list is swapped out under the lock and the threads are stopped outside it, so queued
    // callbacks run without loopMutex_ held.
    gone.swap(observers_);
  }
  for (Observer& o : gone) o.thread->Stop();  // runs what is queued, then joins
}

}  // namespace sNetwork
}  // namespace VELK
