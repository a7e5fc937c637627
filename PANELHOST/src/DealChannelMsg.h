// Parsing of the messages that arrive on the device channel and building of
// the messages Panelhost sends. Every text built here is compact JSON with the
// keys of each object in ascending order.
#pragma once

#include <cstdint>
#include <string>

class DealChannelMsg {
 public:
  enum MsgType { kRequest = 0, kReply = 1, kNotify = 2, kNotifyReply = 3 };

  // Parses and dispatches one message. True when the text was a JSON object.
  // needReply becomes true only when a reply is due; reply then holds it.
  static bool PraseJson(const std::string& json, std::string& reply, bool& needReply);

  // The next value of the process-wide sequence counter (first value 1).
  static int32_t NextSeq();

  // {"cmd":id,"seq":n,"type":0}
  static std::string BuildRequest(int id);
  // {"cmd":id,"seq":n,"type":2}
  static std::string BuildNotify(int id);
  // {<key>:value,"cmd":id,"seq":n,"type":2} (ids 1, 9, 10, 13, 15)
  static std::string BuildNotifyValue(int id, const std::string& key, int value);
  // id 18: camera zoom, pan and tilt.
  static std::string BuildScale(int scaleType, int scaleStatus);
  // id 19: camera presets.
  static std::string BuildPreset(int presetIndex, int presetStatus);
};
