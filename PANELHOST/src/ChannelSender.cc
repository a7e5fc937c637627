/*
 * Keeps the installed sender in one atomic pointer, so installing and pushing may run on different
 * threads; with none installed a push does nothing.
 */
#include "PANELHOST/src/ChannelSender.h"

#include <atomic>

#include "VELKLog/log.h"

namespace panelhost {
namespace {
std::atomic<IChannelSender*> g_sender{nullptr};
}  // namespace

void SetChannelSender(IChannelSender* sender) { g_sender.store(sender); }

void PushToChannel(int msgId, const std::string& json) {
  if (IChannelSender* s = g_sender.load()) s->PushMsg(msgId, json);
}

void SendToChannel(int msgId, const std::string& json, bool log) {
  if (log) LOG(INFO) << "send to channel:" << json;
  PushToChannel(msgId, json);
}

}  // namespace panelhost
