// The message records the library reads and writes, and its configuration.
#pragma once

#include <cstdint>
#include <string>

#include "Wirehub/common/json_object.h"

using VELK::sSerialization::BaseJObject;
using VELK::sSerialization::JsonReader;

struct MsgChannelInit : BaseJObject<MsgChannelInit> {
  int32_t cmd = 0;
  int32_t isReady = 0;
};
inline void to_json(nlohmann::json& j, const MsgChannelInit& v) { j = {{"cmd", v.cmd}, {"isReady", v.isReady}}; }
inline void from_json(const nlohmann::json& j, MsgChannelInit& v) {
  JsonReader r(j);
  // The reader's result is not kept: a missing or ill-typed cmd stops the read, and both fields
  // keep their previous values.
  r.Read("cmd", v.cmd).Read("isReady", v.isReady);
}

// {"cmd":0,"isReady":ready}
inline std::string ChannelInitText(int ready) {
  MsgChannelInit msg;
  msg.cmd = 0;
  msg.isReady = ready;
  return msg.ToJson();
}

// The status field is written and read under the key autoframestatus.
struct MsgAutoFramingCtrl : BaseJObject<MsgAutoFramingCtrl> {
  bool complete = false;  // every key was read (not part of the text)
  int32_t cmd = 0;
  int32_t type = 0;
  int32_t status = 0;
};
inline void to_json(nlohmann::json& j, const MsgAutoFramingCtrl& v) {
  j = {{"cmd", v.cmd}, {"type", v.type}, {"autoframestatus", v.status}};
}
inline void from_json(const nlohmann::json& j, MsgAutoFramingCtrl& v) {
  // Fields read before a failure keep their new values: {"cmd":5,"type":"x"} sets cmd to 5, leaves
  // type and status as they were, and sets complete to false.
  v.complete = JsonReader(j).Read("cmd", v.cmd).Read("type", v.type).Read("autoframestatus", v.status).ok();
}

// This has the same layout as MsgAutoFramingCtrl, but its status key is smartframestatus.
struct MsgSmartFramingCtrl : BaseJObject<MsgSmartFramingCtrl> {
  bool complete = false;  // every key was read (not part of the text)
  int32_t cmd = 0;
  int32_t type = 0;
  int32_t status = 0;
};
inline void to_json(nlohmann::json& j, const MsgSmartFramingCtrl& v) {
  j = {{"cmd", v.cmd}, {"type", v.type}, {"smartframestatus", v.status}};
}
inline void from_json(const nlohmann::json& j, MsgSmartFramingCtrl& v) {
  v.complete = JsonReader(j).Read("cmd", v.cmd).Read("type", v.type).Read("smartframestatus", v.status).ok();
}

struct MsgPTZCtrl : BaseJObject<MsgPTZCtrl> {
  bool complete = false;  // every key was read (not part of the text)
  int32_t direction = 0;
  int32_t status = 0;
};
// The direction field goes under scaletype and status under scalestatus.
inline void to_json(nlohmann::json& j, const MsgPTZCtrl& v) {
  j = {{"scaletype", v.direction}, {"scalestatus", v.status}};
}
inline void from_json(const nlohmann::json& j, MsgPTZCtrl& v) {
  v.complete = JsonReader(j).Read("scaletype", v.direction).Read("scalestatus", v.status).ok();
}

struct MsgPresetCtrl : BaseJObject<MsgPresetCtrl> {
  bool complete = false;  // every key was read (not part of the text)
  int32_t type = 0;
  int32_t status = 0;
  int32_t index = 0;
};
inline void to_json(nlohmann::json& j, const MsgPresetCtrl& v) {
  j = {{"type", v.type}, {"presetstatus", v.status}, {"presetindex", v.index}};
}
inline void from_json(const nlohmann::json& j, MsgPresetCtrl& v) {
  // index is read last, so a missing or ill-typed presetstatus leaves index untouched.
  v.complete = JsonReader(j).Read("type", v.type).Read("presetstatus", v.status).Read("presetindex", v.index).ok();
}

struct MsgCameraStatus : BaseJObject<MsgCameraStatus> {
  int32_t cmd = 0;
  int32_t cameraStatus = 0;
};
// Both fields are written under their keys even when left at their default of 0.
inline void to_json(nlohmann::json& j, const MsgCameraStatus& v) {
  j = {{"cmd", v.cmd}, {"camerastatus", v.cameraStatus}};
}

struct HidCfg : BaseJObject<HidCfg> {
  int32_t ch567_pid = 0;
  int32_t ch567_vid = 0;
  std::string ch567_change_event;
  std::string mic_change_event;
};
inline void to_json(nlohmann::json& j, const HidCfg& v) {
  j = {{"ch567_pid", v.ch567_pid}, {"ch567_vid", v.ch567_vid},
       {"ch567_change_event", v.ch567_change_event}, {"mic_change_event", v.mic_change_event}};
}
// The reader's result is not kept: a missing ch567_vid leaves it and both event strings as they
// were.
inline void from_json(const nlohmann::json& j, HidCfg& v) {
  JsonReader(j).Read("ch567_pid", v.ch567_pid).Read("ch567_vid", v.ch567_vid)
      .Read("ch567_change_event", v.ch567_change_event).Read("mic_change_event", v.mic_change_event);
}

struct ChannelCfgJson : BaseJObject<ChannelCfgJson> {
  std::string device_type;
  HidCfg pc_cfg;
  HidCfg k4_cfg;
  int32_t mic_check_period = 0;
};
inline void to_json(nlohmann::json& j, const ChannelCfgJson& v) {
  j = {{"device_type", v.device_type}, {"pc_cfg", v.pc_cfg}, {"k4_cfg", v.k4_cfg},
       {"mic_check_period", v.mic_check_period}};
}
// A section that lacks a key still lets the later sections be read.
inline void from_json(const nlohmann::json& j, ChannelCfgJson& v) {
  // A device_type that is missing or not a string ends the read before any section is read.
  if (!JsonReader(j).Read("device_type", v.device_type).ok()) return;
  // Returns false when the key is absent or is not an object, and the caller then stops reading.
  auto section = [&](const char* key, HidCfg& cfg) {
    auto it = j.find(key);
    if (it != j.end() && it->is_object()) from_json(*it, cfg);
    return it != j.end() && it->is_object();
  };
  if (!section("pc_cfg", v.pc_cfg)) return;
  if (!section("k4_cfg", v.k4_cfg)) return;
  // Read only when both sections were objects; a value that does not fit int32 leaves the previous
  // period.
  JsonReader(j).Read("mic_check_period", v.mic_check_period);
}
