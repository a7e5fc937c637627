// channel_config.json beside the host executable: the CH567 bridge's ids and
// plug-event fragment per device type, and the library's log folder.
#pragma once

#include <string>

#include "Wirehub/common/messages.h"

namespace wirehub {

class ChannelCfg {
 public:
  static ChannelCfg* Instance();
  void LoadCfg();
  HidCfg GetHidCfg() const;
  bool IsPc() const;
  std::string GetCfgPath();
  std::string LogFolder() const;

 private:
  ChannelCfg() = default;
  ChannelCfgJson cfg_;
  std::string path_;
};

}  // namespace wirehub
