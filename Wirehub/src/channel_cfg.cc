/*
 * Loads channel_config.json from the executable's directory, picks the HID settings for the
 * configured device type and sets up the library's log. Until LoadCfg runs, cfg_ holds its default
 * values and every getter reflects them.
 */
#include "Wirehub/src/channel_cfg.h"

#include <fstream>
#include <sstream>

#include "VELKLog/log.h"
#include "Wirehub/src/module_log.h"
#include "platform/paths.h"

namespace wirehub {

ChannelCfg* ChannelCfg::Instance() {
  static ChannelCfg* instance = new ChannelCfg();
  return instance;
}

std::string ChannelCfg::GetCfgPath() {
  // The path is computed on the first call and reused afterwards.
  if (path_.empty()) path_ = platform::paths::Join(platform::paths::ExecutableDir(), "channel_config.json");
  return path_;
}

bool ChannelCfg::IsPc() const { return cfg_.device_type == "pc"; }

// Any device_type other than "pc", including an absent one, selects the k4 settings.
HidCfg ChannelCfg::GetHidCfg() const { return IsPc() ? cfg_.pc_cfg : cfg_.k4_cfg; }

std::string ChannelCfg::LogFolder() const {
  return platform::paths::Join(platform::paths::Root(), IsPc() ? "VELK/VELKServices" : "ProgramData/Panelhost");
}

void ChannelCfg::LoadCfg() {
  std::string path = GetCfgPath();
  std::string text;
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file leaves cfg_ at its defaults and logs empty text, but the log is
  // still set up.
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    cfg_.FromJson(text);
  }
  // This comes after parsing because the log folder depends on the device type.
  SetUpModuleLog("Wirehbu", LogFolder(), 5);
  LOG(INFO) << "LocalConfig:" << text << "\n channel configure, path:" << path
            << "\n device type:" << cfg_.device_type << "\n pc pid:" << cfg_.pc_cfg.ch567_pid
            << ", pc vid:" << cfg_.pc_cfg.ch567_vid << "\n pc ch567 change event:" << cfg_.pc_cfg.ch567_change_event
            << "\n pc mic change event:" << cfg_.pc_cfg.mic_change_event << "\n k4 pid:" << cfg_.k4_cfg.ch567_pid
            << ", k4 vid:" << cfg_.k4_cfg.ch567_vid << "\n k4 ch567 change event:" << cfg_.k4_cfg.ch567_change_event
            << "\n k4 mic change event:" << cfg_.k4_cfg.mic_change_event
            << "\n mic check period:" << cfg_.mic_check_period;
}

}  // namespace wirehub
