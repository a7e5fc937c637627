// The one way Panelhost hands a message to the device channel. The program
// installs a sender that forwards to Wirehub; tests install their own.
#pragma once

#include <string>

namespace panelhost {

class IChannelSender {
 public:
  virtual ~IChannelSender() = default;
  // Same contract as Wirehub's PushMsg: copies the text, returns at once.
  virtual int PushMsg(int msgId, const std::string& json) = 0;
};

// Installs the sender used by every message builder (nullptr: drop messages).
void SetChannelSender(IChannelSender* sender);

// Logs "send to channel:" with the text (when `log` is set) and pushes it.
// The result of the push is ignored by every caller.
void SendToChannel(int msgId, const std::string& json, bool log = true);

// Pushes without the "send to channel:" line (replies log their own line).
void PushToChannel(int msgId, const std::string& json);

}  // namespace panelhost
