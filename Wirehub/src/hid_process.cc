/*
 * The singleton HidProcess sits between the channel's threads and the two transports. SendMsg
 * moves each outgoing message onto the send thread, which routes it by the current kind either to
 * the CH567 frame writer or to HidAndroid_transmit. A reader thread started by Start polls the
 * CH567 device for frames while that kind is set and otherwise sleeps. The transports set kind_
 * through InitK4ZType and clear it with ResetK4ZTypeIf. Frames and transport signals all reach
 * HidRecv, which reposts them on its own loop to the callback; HidSend and HidRecv register their
 * threads in ThreadMap under the ids that SendMsg and the posts rely on.
 */
#include "Wirehub/src/hid_process.h"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "VELKLog/log.h"
#include "base/framework/message_loop_proxy.h"
#include "base/thread/thread_map.h"
#include "Wirehub/common/settings.h"
#include "Wirehub/src/hid567_transmit.h"
#include "Wirehub/src/hid_android_transmit.h"
#include "platform/crash_report.h"

namespace wirehub {

HidProcess* HidProcess::Instance() {
  static HidProcess* instance = new HidProcess();  // outlives every thread using it
  return instance;
}

bool HidProcess::Start() {
  if (run_.load()) return true;
  // A thread that has already ended is joined first, because assigning to a joinable std::thread
  // calls std::terminate.
  if (thread_.joinable()) thread_.join();
  run_ = true;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "hid_reader");
    platform::crash::EnsureAltStack();
    Run();
  });
  return run_.load();
}

void HidProcess::Stop() {
  run_ = false;
  Wake();
  // When Stop runs on the reader thread itself it skips the join, which could not succeed there;
  // the next Start joins that thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void HidProcess::Run() {
  const Timings& t = GetTimings();
  while (run_.load()) {
    if (kind_.load() == kKindCh567)
      RecvWinMsg();
    else
      Pause(t.idle_pause);
  }
}

void HidProcess::Pause(int ms) {
  std::unique_lock<std::mutex> lk(wake_mu_);
  // Ends early on Wake or Stop; clearing woken_ means a Wake that comes before a pause cuts short
  // only that one pause.
  wake_cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return woken_ || !run_.load(); });
  woken_ = false;
}

void HidProcess::Wake() {
  {
    std::lock_guard<std::mutex> lk(wake_mu_);
    woken_ = true;
  }
  wake_cv_.notify_all();
}

int HidProcess::SendMsg(int msgId, const std::string& json) {
  // msgId and json are captured by value, so the caller's string may go away at once; the return
  // value is 0 whatever the send does.
  auto task = [this, msgId, json] { SendByType(msgId, json); };
  if (nbase::FrameworkThread::GetManagedThreadId() == kSendThreadId)
    task();
  else
    nbase::ThreadMap::PostTask(kSendThreadId, ToWeakCallback(task));  // dropped when the channel is stopped
  return 0;
}

void HidProcess::InitK4ZType(int kind) {
  kind_ = kind;
  LOG(INFO) << "K4Z type:" << kind;
  if (kind == kKindCh567) Wake();  // the first reply need not wait out a pause
}

bool HidProcess::ResetK4ZTypeIf(int owner) {
  int expected = owner;
  // Clears the kind only if it still equals owner: if the CH567 set its kind after an Android
  // Init, the Android UnInit leaves it alone and returns false.
  if (!kind_.compare_exchange_strong(expected, kKindNone)) return false;
  LOG(INFO) << "K4Z type:" << kKindNone;
  return true;
}

void HidProcess::SendByType(int msgId, const std::string& json) {
  switch (kind_.load()) {
    case kKindCh567: SendWinMsg(msgId, json); break;
    case kKindAndroid:
    case kKindCameraBar: SendAndroidBarMsg(msgId, json); break;
    default: break;
  }
}

int HidProcess::SendWinMsg(int msgId, const std::string& json) {
  if (json.size() > kMaxFrameText) {
    LOG(ERROR) << "message too long for one frame, cmd:" << msgId << ", bytes:" << json.size()
               << ", limit:" << kMaxFrameText;
    LOG(INFO) << "send win data return:" << 5;
    return 5;
  }
  unsigned char frame[kFrameSize] = {0};
  // Byte 0 stays 0, byte 1 holds the low 8 bits of the id, and bytes 2–5 hold the length
  // little-endian: 300 bytes of text give 0x2C, 0x01, 0, 0.
  frame[1] = static_cast<unsigned char>(msgId & 0xFF);
  uint32_t len = static_cast<uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) frame[2 + i] = static_cast<unsigned char>(len >> (8 * i));
  memcpy(frame + kFrameHeader, json.data(), json.size());
  // Only the header and the text are passed on; the rest of the frame is not sent.
  int ret = Hid567_transmit::Instance()->SendData(frame, static_cast<int>(kFrameHeader + json.size()));
  LOG(INFO) << "send win data return:" << ret;
  return ret;
}

void HidProcess::RecvWinMsg() {
  const Timings& t = GetTimings();
  unsigned char buffer[kFrameSize] = {0};
  int count = 0;
  int ret = Hid567_transmit::Instance()->RecvData(buffer, sizeof buffer, &count);
  // Code 3 takes the not_open_pause; other failures pause only when count is negative, so a
  // time-out (count 0) polls again at once.
  if (ret == 3) {
    Pause(t.not_open_pause);
    return;
  }
  if (ret != 0) {
    if (count < 0) Pause(t.read_error_pause);  // a failed read (device gone): no busy loop
    return;
  }
  int id = 0;
  std::string text;
  if (ParseWinFrame(buffer, count, &id, &text) <= 0 || !IsValidMsg(text)) return;
  frame_signal_.emit(id, text);
}

int ParseWinFrame(const unsigned char* buffer, int count, int* id, std::string* text) {
  if (count < static_cast<int>(kFrameHeader)) {
    LOG(ERROR) << "invalid data! bytes:" << count;
    return -1;
  }
  *id = buffer[1];
  int32_t length;
  // The length is assembled little-endian and reinterpreted as signed, so values of 2^31 and above
  // become negative and are rejected.
  uint32_t raw = buffer[2] | (buffer[3] << 8) | (buffer[4] << 16) | (static_cast<uint32_t>(buffer[5]) << 24);
  memcpy(&length, &raw, sizeof length);
  // The id is checked first: an unknown id is reported whatever its length.
  if (*id > kMaxMsgId || length < 0 || length > count - static_cast<int>(kFrameHeader)) {
    LOG(ERROR) << "invalid data! id:" << *id << ", length:" << length << ", bytes:" << count;
    return -1;
  }
  if (length == 0) return 0;  // empty text: dropped silently
  text->assign(reinterpret_cast<const char*>(buffer + kFrameHeader), static_cast<size_t>(length));
  return 1;
}

bool HidProcess::IsValidMsg(const std::string& text) {
  // A plain substring test: any text containing "cmd" passes.
  if (text.find("cmd") != std::string::npos) return true;
  LOG(ERROR) << "invalid msg:" << text;
  return false;
}

int HidProcess::SendAndroidBarMsg(int msgId, const std::string& json) {
  int ret = HidAndroid_transmit::Instance()->SendHidCommandDispatch(msgId, json);
  LOG(INFO) << "send android(bar)data return:" << ret;
  return ret;
}

void HidSend::Init() {
  pthread_setname_np(pthread_self(), "ChannelSend");
  nbase::ThreadMap::RegisterThread(kSendThreadId);
}
void HidSend::Cleanup() { nbase::ThreadMap::UnregisterThread(); }

HidRecv::HidRecv(std::function<int(int, const std::string&)> callback)
    : nbase::FrameworkThread("ChannelRecv"), callback_(std::move(callback)) {}

HidRecv::~HidRecv() {
  // Disconnecting before Stop means no signal posts to a loop that is shutting down.
  disconnect_all();
  Stop();
}

void HidRecv::Cleanup() { nbase::ThreadMap::UnregisterThread(); }

void HidRecv::Init() {
  pthread_setname_np(pthread_self(), "ChannelRecv");
  nbase::ThreadMap::RegisterThread(kRecvThreadId);
  // All four sources are connected on the receive thread's Init, after its id is registered.
  HidProcess::Instance()->frame_signal().connect(this, &HidRecv::OnRecvMsgProcess);
  Hid567_transmit::Instance()->msg_signal().connect(this, &HidRecv::OnRecvMsgProcess);
  HidAndroid_transmit::Instance()->state_signal().connect(this, &HidRecv::OnRecvMsgProcess);
  HidAndroid_transmit::Instance()->answer_signal().connect(this, &HidRecv::OnRecvMsgProcess);
}

void HidRecv::OnRecvMsgProcess(int msgId, const std::string& json) {
  LOG(INFO) << "On recv msg, cmd:" << msgId << ", msg:" << json;
  // With no loop proxy the message is dropped; the weak callback also drops it once this HidRecv
  // is gone.
  if (auto proxy = message_loop_proxy())
    proxy->PostTask(ToWeakCallback([this, msgId, json] {
      if (callback_) callback_(msgId, json);
    }));
}

}  // namespace wirehub
