// channel_config.json beside the host program, and the host's messages
// read by the same JSON records.
#include <cstdint>
#include <string>

#include "Wirehub/common/messages.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ChannelCfgJson cfg;
  if (cfg.FromJson(text)) {
    const HidCfg& h = cfg.device_type == "pc" ? cfg.pc_cfg : cfg.k4_cfg;
    h.ToJson();
    cfg.ToJson();
  }
  MsgAutoFramingCtrl autoframing;
  autoframing.FromJson(text);
  MsgSmartFramingCtrl smartframing;
  smartframing.FromJson(text);
  MsgPTZCtrl ptz;
  ptz.FromJson(text);
  MsgPresetCtrl preset;
  preset.FromJson(text);
  MsgChannelInit init;
  init.FromJson(text);
  return 0;
}
