/*
 * Runs the process-wide bridge. InitBridge sets up logging, the UDP server and the TCP client's
 * connection, then starts one thread that reads local datagrams and relays each valid one to the
 * device as a bridge message. UnInitBridge and the destructor stop that thread in three steps:
 * they clear udp_running_, wake the blocked read with Shutdown, and join. init_mutex_ serialises
 * InitBridge and UnInitBridge. GetKeyFrame sends a key-frame request over the same TCP client, and
 * log lines in the receive loop go through throttles.
 */
#include "Ferrylink/src/bridge_mgr.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "Ferrylink/src/bridge_protocol.h"
#include "Ferrylink/src/log_files.h"
#include "Ferrylink/src/relay_key.h"
#include "VELKLog/log_files.h"
#include "Ferrylink/src/text_format.h"
#include "VELKLog/log.h"
#include "platform/crash_report.h"
#include "platform/paths.h"

namespace ferrylink {
namespace {

// Old bridge logs kept in the backup folder, used both by the startup prune and by the logger's
// own backup_keep.
constexpr size_t kKeptBridgeLogs = 8;

bool IsLoopback(const sockaddr_in& sender) {
  return sender.sin_family == AF_INET && (ntohl(sender.sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

// Created on first use and destroyed at process exit, when the destructor stops the relay thread.
BridgeMgr* BridgeMgr::GetInstance() {
  static BridgeMgr instance;
  return &instance;
}

BridgeMgr::BridgeMgr()
    : tcp_client_(BridgeSettings::FromEnvironment(), nullptr),
      udp_server_(BridgeSettings::FromEnvironment().udp_port) {}

BridgeMgr::~BridgeMgr() {
  // At process exit: stop the relay thread so that it is not left joinable.
  udp_running_ = false;
  udp_server_.Shutdown();
  if (udp_thread_.joinable()) udp_thread_.join();
}

// Runs once; later calls return 0 at once. Old logs are moved to the backup folder and pruned to
// eight before this run's log destination is set.
int BridgeMgr::InitLog() {
  if (log_ready_) return 0;
  VELK::sLog::InitGoogleLogging("bridge");

  // The folders are named without a trailing '/': opened with O_NOFOLLOW, a
  // link named "folder/" would still be followed (and its target made
  // private).
  const std::string log_folder = platform::paths::FromWindows("C:\\ProgramData\\PANELHOST");
  const std::string log_base = platform::paths::Join(log_folder, "bridge");
  const std::string backup_folder = platform::paths::FromWindows("C:\\ProgramData\\velk_temp\\log");
  // The current-log folder must exist for the log file to be created.
  VELK::sLog::files::CreatePrivateFolder(log_folder);

  MoveOldLogs(log_folder, backup_folder, "bridge", ".log");
  PruneOldLogs(backup_folder, "bridge", ".log", kKeptBridgeLogs);

  VELK::sLog::SetLogDestination(google::GLOG_INFO, log_base);
  VELK::sLog::SetLogFilenameExtension(".log");
  VELK::sLog::LogFlags& flags = VELK::sLog::Flags();
  flags.colorlogtostderr = true;
  flags.logbufsecs = 0;
  flags.max_log_size = 8;
  flags.stop_logging_if_full_disk = true;
  flags.log_backup_dir = backup_folder;
  flags.backup_keep = kKeptBridgeLogs;

  log_ready_ = true;
  LOG(INFO) << "Start...";
  return 0;
}

int BridgeMgr::InitBridge() {
  std::lock_guard<std::mutex> lock(init_mutex_);
  InitLog();
  // A failed UDP init is only logged: the TCP connection and the relay thread still start.
  if (!udp_server_.Init()) LOG(ERROR) << "UDP Server Init Err!";
  tcp_client_.StartConnect();
  StartBridge();
  return 0;
}

int BridgeMgr::StartBridge() {
  // This check keeps a second start from assigning over a running, joinable std::thread, which
  // would terminate the process; UnInitBridge joins the thread before it can start again.
  if (udp_running_) return 0;
  LOG(INFO) << "StartUDPRecvThread";
  udp_running_ = true;
  udp_thread_ = std::thread(&BridgeMgr::UDPRecvThreadFunc, this);
  return 0;
}

int BridgeMgr::UnInitBridge() {
  std::lock_guard<std::mutex> lock(init_mutex_);
  LOG(INFO) << "Enter BridgeMgr UnInit!";
  udp_running_ = false;
  // Wake the receive thread before joining it; close the socket after.
  udp_server_.Shutdown();
  if (udp_thread_.joinable()) udp_thread_.join();
  udp_server_.UnInit();
  tcp_client_.UnInit();
  LOG(INFO) << "Exit BridgeMgr UnInit!";
  return 0;
}

int BridgeMgr::GetKeyFrame() {
  LOG(INFO) << "GetKeyFrame";
  uint8_t buffer[kRelayMessageBuffer];
  int length = 0;
  CBridgeProtocol::GetInstance().BuildKeyFrameRequest(buffer, &length);
  return tcp_client_.SendMsg(buffer, length);
}

void BridgeMgr::UDPRecvThreadFunc() {
  pthread_setname_np(pthread_self(), "ferry_udp");
  platform::crash::EnsureAltStack();
  LOG(INFO) << "Enter fucnc:BridgeMgr::UDPRecvThreadFunc";
  uint8_t buffer[kUdpReceiveBuffer];
  while (udp_running_) {
    sockaddr_in sender{};
    const int n = udp_server_.Read(buffer, sizeof(buffer), &sender);
    // Shutdown wakes a blocked Read; checking the flag here keeps that wake-up from being logged
    // as an error.
    if (!udp_running_) break;
    if (n <= 0) {
      uint64_t suppressed = 0;
      if (udp_error_log_.Allow(&suppressed)) {
        LOG(ERROR) << StringPrintf("[UDPRecv] err: %d, err:%d", n, n < 0 ? errno : 0)
                   << (suppressed ? StringPrintf(" (%llu like it not logged)",
                                                 static_cast<unsigned long long>(suppressed))
                                  : std::string());
      }
      // The pause keeps a repeating failure from spinning the loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    udp_error_log_.Reset();
    // A reported count above the 4096-byte buffer is dropped rather than forwarded, so only bytes
    // inside the buffer are ever parsed.
    if (n > kUdpReceiveBuffer) {
      LogUdpDrop("datagram larger than the receive buffer", n);
      continue;
    }
    // One line per datagram: any local sender decides how many.
    uint64_t skipped = 0;
    if (udp_length_log_.Allow(&skipped))
      LOG(INFO) << StringPrintf("[UDPRecv] recv data len : %d", n) << VELK::sLog::SkippedNote(skipped);
    ForwardUdpData(buffer, n, sender);
  }
  LOG(INFO) << "exit BridgeMgr::UDPRecvThreadFunc";
}

void BridgeMgr::LogUdpDrop(const char* reason, int length) {
  uint64_t suppressed = 0;
  if (udp_drop_log_.Allow(&suppressed)) {
    LOG(WARNING) << "[UDPRecv] datagram of " << length << " bytes dropped: " << reason
                 << (suppressed ? StringPrintf(" (%llu more drops not logged)",
                                               static_cast<unsigned long long>(suppressed))
                                : std::string());
  }
}

int BridgeMgr::ForwardUdpData(const uint8_t* datagram, int length, const sockaddr_in& sender) {
  if (!IsLoopback(sender)) {
    LogUdpDrop("sender is not on this PC", length);
    return -1;
  }
  if (length < kUdpHeaderSize) {
    LogUdpDrop("shorter than its header", length);
    return -1;
  }
  if (std::memcmp(datagram, "VELK", 4) != 0) {
    LogUdpDrop("no VELK magic", length);
    return -1;
  }
  // Layout: bytes 0..3 hold "VELK", byte 6 the message type and bytes 7..8 the body length,
  // little-endian; the body starts at byte 9 and the key follows it. For a 20-byte body, the body
  // is bytes 9..28 and the key starts at 29; bytes 4..5 are not read.
  const uint8_t type = datagram[6];
  const int body_length = datagram[7] | (datagram[8] << 8);
  if (kUdpHeaderSize + body_length > length) {
    LogUdpDrop("shorter than its announced body", length);
    return -1;
  }
  // The built message adds the 12-byte bridge header, so a body may be at most 1012 bytes to fit
  // the 1024-byte message buffer.
  if (kBridgeHeaderSize + body_length > kRelayMessageBuffer) {
    LogUdpDrop("body too large for one message", length);
    return -1;
  }
  // Any local process can send to the port: only a sender that could read
  // the relay's key (this user, or root) is relayed. The key is not sent
  // on.
  const int key_at = kUdpHeaderSize + body_length;
  if (length - key_at < static_cast<int>(kRelayKeySize)) {
    LogUdpDrop("no key after its body", length);
    return -1;
  }
  if (!udp_server_.IsKey(datagram + key_at)) {
    LogUdpDrop("wrong key after its body", length);
    return -1;
  }
  uint8_t message[kRelayMessageBuffer];
  int message_length = 0;
  // Only the type and body go on; BuildData masks the message and takes the next sequence number.
  CBridgeProtocol::GetInstance().BuildData(message, &message_length, sizeof(message), type,
                                           datagram + kUdpHeaderSize, body_length);
  return tcp_client_.SendMsg(message, message_length);
}

}  // namespace ferrylink
