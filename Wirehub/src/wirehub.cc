#include "Wirehub/include/Wirehub.h"

#include <memory>

#include "VELKLog/log.h"
#include "Wirehub/src/ch567_change_detect.h"
#include "Wirehub/src/channel_cfg.h"
#include "Wirehub/src/hid567_check.h"
#include "Wirehub/src/hid_process.h"
#include "Wirehub/src/oobe_process.h"

class IChannel {
 public:
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  virtual ChannelManager::ErrorCode Send(int msgId, const std::string& json) = 0;

 protected:
  ~IChannel() = default;
};

namespace wirehub {

class HidChannel final : public IChannel {
 public:
  explicit HidChannel(Wirehub::Callback callback) : callback_(std::move(callback)) {}
  ~HidChannel() { Stop(); }

  // The threads that carry answers run before the device check starts, so
  // no message of the first opening is lost.
  bool Start() override {
    HidProcess::Instance()->Start();
    send_ = std::make_unique<HidSend>();
    send_->Start();
    recv_ = std::make_unique<HidRecv>(callback_);
    recv_->Start();
    check_ = std::make_unique<Hid567Check>();
    check_->Start();
    return true;
  }

  void Stop() override {
    HidProcess::Instance()->Stop();
    if (check_) {
      check_->Stop();
      check_.reset();
    }
    if (send_) {
      send_->Stop();
      send_.reset();
    }
    if (recv_) {
      recv_->Stop();
      recv_.reset();
    }
  }

  ChannelManager::ErrorCode Send(int msgId, const std::string& json) override {
    int ret = HidProcess::Instance()->SendMsg(msgId, json);
    LOG(INFO) << "send message cmd:" << msgId << ", data:" << json << ", err:" << ret;
    return static_cast<ChannelManager::ErrorCode>(ret);
  }

 private:
  std::unique_ptr<Hid567Check> check_;
  std::unique_ptr<HidSend> send_;
  std::unique_ptr<HidRecv> recv_;
  Wirehub::Callback callback_;
};

}  // namespace wirehub

Wirehub& Wirehub::Instance() {
  static Wirehub instance;
  return instance;
}

Wirehub::Wirehub() { wirehub::ChannelCfg::Instance()->LoadCfg(); }

// At process exit every thread of the library ends before the objects they
// use go away (those are never destroyed).
Wirehub::~Wirehub() {
  Close();
  wirehub::OOBEProcess::Instance()->Shutdown();
  wirehub::Ch567ChangeDetect::Instance()->Shutdown();
}

ChannelManager::ErrorCode Wirehub::InitChannel(Callback callback) {
  channel_.reset();  // the older channel stops first
  channel_ = std::make_shared<wirehub::HidChannel>(std::move(callback));
  if (!channel_) {
    LOG(ERROR) << "create channel failed!";
    return ChannelManager::kChannelNotCreated;
  }
  channel_->Start();
  LOG(INFO) << "init channel success!";
  return ChannelManager::kSuccess;
}

ChannelManager::ErrorCode Wirehub::PushMsg(int msgId, const std::string& json) {
  if (!channel_) {
    LOG(ERROR) << "channel is null!";
    return ChannelManager::kNoChannel;
  }
  ChannelManager::ErrorCode ret = channel_->Send(msgId, json);
  if (ret != ChannelManager::kSuccess) LOG(ERROR) << "push message error:" << ret;
  return ret;
}

void Wirehub::Close() {
  // The supervision of Switchyard follows the channel's device: with the
  // channel closed it stops too, so that a host ending Switchyard after
  // Close() does not see it started again. A later set-up state starts it
  // anew.
  wirehub::OOBEProcess::Instance()->Shutdown();
  if (!channel_) return;
  channel_->Stop();
  channel_.reset();
}
