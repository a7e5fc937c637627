/*
 * Turns text from the device channel into calls on the device and camera controllers, and builds
 * the JSON texts sent the other way. PraseJson parses one message and reads its cmd and type. It
 * hands the object to Dispatch, which routes by cmd to DeviceControl or CameraControl setters. For
 * requests and notifies it returns the same object with its type changed to the matching reply
 * type. Every builder starts from Head, so each outgoing text takes the next value of one
 * process-wide sequence counter.
 */
#include "PANELHOST/src/DealChannelMsg.h"

#include <atomic>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "PANELHOST/src/CameraControl.h"
#include "PANELHOST/src/DeviceControl.h"
#include "PANELHOST/src/Interface.h"
#include "VELKLog/log.h"

using json = nlohmann::json;

namespace {

// Shared by every builder through NextSeq. Relaxed ordering is used because callers rely only on
// the value each fetch returns.
std::atomic<int32_t> g_seq{0};

// The integer value of a JSON value; nullopt-like false when it is none.
bool ToInt(const json& v, int& out) {
  // Accepts integers and whole-valued floats that fit in int. For example, 7 and 7.0 give 7, while
  // 7.5, NaN and 3e9 give false and leave out untouched.
  if (v.is_number_integer()) {
    // Unsigned values above INT64_MAX are clamped first, so the range test below still rejects
    // them rather than seeing them wrap to a negative number.
    const int64_t i = v.is_number_unsigned()
                          ? static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX))
                          : v.get<int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(i);
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || d < std::numeric_limits<int>::min() ||
        d > std::numeric_limits<int>::max())
      return false;
    out = static_cast<int>(d);
    return true;
  }
  return false;
}

// A missing key, a non-number and an out-of-range value all read as 0, so callers cannot tell an
// absent field from an explicit 0.
int IntOf(const json& obj, const char* key) {
  int v = 0;
  auto it = obj.find(key);
  if (it != obj.end() && ToInt(*it, v)) return v;
  return 0;
}

// A missing key or a non-string value gives an empty string.
std::string StringOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// Each call consumes one sequence number, even if the text it starts is never sent.
json Head(int id, int type) {
  json j = json::object();
  j["cmd"] = id;
  j["seq"] = DealChannelMsg::NextSeq();
  j["type"] = type;
  return j;
}

// Unknown ids fall through and do nothing. Setters get direction 1, so values that arrive from the
// channel are not sent back to it.
void Dispatch(int cmd, const json& obj) {
  DeviceControl* dc = DeviceControl::instance();
  CameraControl& ptz = Interface::instance()->cameraControl();
  switch (cmd) {
    case 0:
      dc->setConnectMode(IntOf(obj, "isReady"));
      break;
    case 1: {
      int volume = IntOf(obj, "volume");
      // 150 becomes 100, and 0 or any negative value becomes 0; 1 to 100 pass unchanged.
      if (volume > 100) volume = 100;
      if (volume < 1) volume = 0;
      // The ready flag is raised first, so on the first value volumeReady is emitted before
      // volumeChanged.
      dc->setVolumeReady(1);
      dc->setVolume(volume, 1);
      break;
    }
    case 6: {
      const int b = IntOf(obj, "byod_status");
      const int z = IntOf(obj, "zoom_status");
      int byod = 0, zoom = 0;
      // A status of 2 wins, byod before zoom: byod 2 with zoom 2 gives byod 2 and zoom 0. Other
      // values pass through only when is_byodui_show is 1; otherwise both switches go to 0.
      if (b == 2) {
        byod = 2;
      } else if (z == 2) {
        zoom = 2;
      } else if (IntOf(obj, "is_byodui_show") == 1) {
        byod = b;
        zoom = z;
      }
      dc->setShareStatusReady(1);
      dc->setByodSwitch(byod, 1);
      dc->setZoomSwitch(zoom, 1);
      break;
    }
    case 11:
      dc->setRemoteVerReady(1);
      dc->setRemoteVer(QString::fromStdString(StringOf(obj, "ota_ver")));
      break;
    case 13:
      // Any non-zero status turns framing on.
      ptz.setAutoFraming(IntOf(obj, "autoframestatus") != 0, 1);
      break;
    case 15:
      ptz.setSmartFraming(IntOf(obj, "smartframestatus") != 0, 1);
      break;
    case 21:
      ptz.setCameraSwitch(IntOf(obj, "camerastatus"));
      break;
    default:
      break;
  }
}

}  // namespace

// fetch_add returns the value before the increment, so the first call gives 1.
int32_t DealChannelMsg::NextSeq() { return g_seq.fetch_add(1, std::memory_order_relaxed) + 1; }

// Example: {"cmd":1,"type":2,"volume":40} sets the volume and yields the same object with type 3
// as the reply. A type-3 text is an answer: it is neither dispatched nor replied to.
bool DealChannelMsg::PraseJson(const std::string& text, std::string& reply, bool& needReply) {
  // The text ends at its first zero byte, as a C string would.
  const std::string body(text.c_str());
  // A parse error yields a discarded value instead of throwing.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    LOG(ERROR) << "Failed to parse JSON: JSON document is null or invalid format.";
    return false;
  }
  if (!doc.is_object()) {
    LOG(ERROR) << "Failed to parse JSON: Root element is not an object.";
    return false;
  }
  int cmd = 0;
  auto cmdIt = doc.find("cmd");
  // A message without a usable id is not taken as id 0: that would drop the
  // connect mode on any stray text.
  const bool hasCmd = cmdIt != doc.end() && ToInt(*cmdIt, cmd);
  // A missing type reads as 0, so such a message is treated as a request and answered with type 1.
  const int type = IntOf(doc, "type");

  // needReply keeps whatever value the caller gave it.
  if (type == kNotifyReply) return true;
  int replyType = -1;
  if (type == kRequest) replyType = kReply;
  if (type == kNotify) replyType = kNotifyReply;
  needReply = replyType >= 0;

  if (hasCmd) {
    Dispatch(cmd, doc);
  } else {
    LOG(WARNING) << "message without a valid cmd, not dispatched";
  }

  if (needReply) {
    doc["type"] = replyType;
    // With replace, invalid UTF-8 inside an echoed string becomes U+FFFD instead of making dump
    // throw. The reply keeps every field of the message, seq included.
    reply = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return true;
}

std::string DealChannelMsg::BuildRequest(int id) { return Head(id, kRequest).dump(); }

std::string DealChannelMsg::BuildNotify(int id) { return Head(id, kNotify).dump(); }

std::string DealChannelMsg::BuildNotifyValue(int id, const std::string& key, int value) {
  json j = Head(id, kNotify);
  j[key] = value;
  return j.dump();
}

namespace {
// id 18 and 19: {"cmd","cmdtype":"CameraControl","control",<a>,<b>,"seq","type":2}
std::string BuildCameraControl(int id, const char* control, const char* keyA, int a,
                               const char* keyB, int b) {
  json j = Head(id, DealChannelMsg::kNotify);
  j["cmdtype"] = "CameraControl";
  j["control"] = control;
  j[keyA] = a;
  j[keyB] = b;
  return j.dump();
}
}  // namespace

std::string DealChannelMsg::BuildScale(int scaleType, int scaleStatus) {
  return BuildCameraControl(18, "scale", "scaletype", scaleType, "scalestatus", scaleStatus);
}

std::string DealChannelMsg::BuildPreset(int presetIndex, int presetStatus) {
  return BuildCameraControl(19, "preset", "presetindex", presetIndex, "presetstatus", presetStatus);
}
