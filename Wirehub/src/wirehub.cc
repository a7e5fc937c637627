#include "Wirehub.h"

class IChannel {
 public:
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  virtual ChannelManager::ErrorCode Send(int msgId, const std::string& json) = 0;
};

Wirehub& Wirehub::Instance() {
  static Wirehub instance;
  return instance;
}
Wirehub::Wirehub() = default;
Wirehub::~Wirehub() { Close(); }
ChannelManager::ErrorCode Wirehub::InitChannel(Callback) { return ChannelManager::kSuccess; }
ChannelManager::ErrorCode Wirehub::PushMsg(int msgId, const std::string& json) {
  if (!channel_) return ChannelManager::kNoChannel;
  return channel_->Send(msgId, json);
}
void Wirehub::Close() {
  if (channel_) { channel_->Stop(); channel_.reset(); }
}
