#include "Streamlet/LibNetwork/src/MetaUdpServer.h"

#include <mutex>

#include "ROVAREV/src/network/udt/VelkNetUDT.h"
#include "Streamlet/include/StreamClock.h"
#include "VELKLog/log.h"
#include "platform/device_settings.h"
#include "platform/settings.h"

uint32_t MetaUdpServer::StreamPort() {
  return static_cast<uint32_t>(velk::platform::SettingInt("VELK_STREAM_PORT", kDefaultPort, 1, 65535));
}

std::string MetaUdpServer::DeviceAddress() {
  return velk::platform::ReadDeviceSettings(velk::platform::kDeviceSettingsFile).ip;
}

std::shared_ptr<MetaUdpServer> MetaUdpServer::GetInstance() {
  static std::once_flag once;
  // Never destroyed: threads of the plug-in may use it until the process ends.
  static std::shared_ptr<MetaUdpServer>* instance = nullptr;
  std::call_once(once, [] { instance = new std::shared_ptr<MetaUdpServer>(std::make_shared<MetaUdpServer>()); });
  return *instance;
}

MetaUdpServer::MetaUdpServer() : udt_(std::make_unique<VELK::sNetwork::VelkNetUDT>()) {
  udt_->SetPayloadCheck(IsWholeStreamPacket);
}

MetaUdpServer::~MetaUdpServer() {
  Stop();
  udt_.reset();
}

bool MetaUdpServer::StartListen(uint32_t port) {
  if (running_) return true;  // one receive loop and one observer at a time
  udt_->AddObserver([this](const std::string& host, int p, const std::string& payload) {
    OnRead(host, p, payload);
  });
  // Read once, when the stream starts, as the bridge reads it once when
  // it starts; an edit between the two reads is seen by the later one only,
  // and neither follows an edit until its next start.
  const velk::platform::DeviceSettings settings = velk::platform::ReadDeviceSettings(velk::platform::kDeviceSettingsFile);
  if (!settings.refused.empty()) LOG(WARNING) << velk::platform::DeviceSettingsNotUsedLine(settings);
  const std::string& device = settings.ip;
  if (!udt_->TakeOnlyFrom(device))
    LOG(ERROR) << "device address " << device << " in " << velk::platform::kDeviceSettingsFile
               << " is not an IPv4 address: no stream is taken";
  running_ = udt_->Start("0.0.0.0", port, VELK::sNetwork::VelkNetUDT::kTransUdp) != 0;
  if (!running_) udt_->ClearObservers();  // no loop will ever drop it
  LOG(INFO) << "running_=" << "[" << (running_ ? "true" : "false") << "]";
  return running_;
}

void MetaUdpServer::Stop() {
  if (running_.exchange(false)) udt_->Stop();
}

void MetaUdpServer::OnRead(const std::string&, int, const std::string& payload) {
  const uint32_t now = streamlet::ProcessClockMs();
  if (!fullLogStarted_) {
    lastFullLog_ = now;
    fullLogStarted_ = true;
  }
  // The lines about bad datagrams are the sender's to trigger: they share
  // a budget, and the next one written says how many were left out.
  uint64_t skipped = 0;
  auto skippedNote = [&skipped] { return VELK::sLog::SkippedNote(skipped, "bad-datagram"); };
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  VStreamPacketHeader h;
  switch (CheckVStreamPayload(p, payload.size(), &h)) {
    case VStreamPayload::kPacket:
      break;
    case VStreamPayload::kTooSmall:
      if (badDatagramLog_.Allow(&skipped)) LOG(ERROR) << "pack is too small len:" << payload.size() << skippedNote();
      return;
    case VStreamPayload::kNotVideo:
      if (badDatagramLog_.Allow(&skipped)) LOG(ERROR) << "pack is not vframe" << skippedNote();
      return;
    case VStreamPayload::kBadLength:
      if (badDatagramLog_.Allow(&skipped))
        LOG(ERROR) << "pack length invalid len:" << h.length << " size:" << payload.size() << skippedNote();
      return;
  }
  if (!buffer_.insert(h, p + kVStreamPacketHeaderSize, h.length - kVStreamPacketHeaderSize)) return;
  const auto idx = buffer_.take(frame_);
  if (!idx || frame_.empty()) return;

  ++fullFrames_;
  if (now - lastFullLog_ >= 3000) {
    LOG(INFO) << fullFrames_ / 3 << "(fullpacks/s)";
    lastFullLog_ = now;
    fullFrames_ = 0;
  }
  FrameSignal(*idx, frame_);
}
