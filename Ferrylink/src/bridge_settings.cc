/*
 * Builds BridgeSettings from its defaults, replacing the two ports, three waits and send queue
 * limit with values that SettingInt reads under VELK_FERRYLINK_ names, and reads the device
 * address from the file that config_path names.
 */
#include "Ferrylink/src/bridge_settings.h"

#include <climits>

#include "platform/settings.h"

namespace ferrylink {
namespace {

using velk::platform::SettingInt;

uint16_t Port(const char* name, uint16_t fallback) {
  // The bounds 0 and 65535 are the range of the uint16_t the result is cast to.
  return static_cast<uint16_t>(SettingInt(name, fallback, 0, 65535));
}

int Millis(const char* name, int fallback) { return static_cast<int>(SettingInt(name, fallback, 0, INT_MAX)); }

}  // namespace

BridgeSettings BridgeSettings::FromEnvironment() {
  BridgeSettings s;
  s.udp_port = Port("VELK_FERRYLINK_UDP_PORT", s.udp_port);
  s.local_port = Port("VELK_FERRYLINK_LOCAL_PORT", s.local_port);
  s.connect_wait_ms = Millis("VELK_FERRYLINK_CONNECT_WAIT_MS", s.connect_wait_ms);
  s.header_wait_ms = Millis("VELK_FERRYLINK_HEADER_WAIT_MS", s.header_wait_ms);
  s.body_wait_ms = Millis("VELK_FERRYLINK_BODY_WAIT_MS", s.body_wait_ms);
  s.send_queue_limit = static_cast<size_t>(SettingInt("VELK_FERRYLINK_SEND_QUEUE", s.send_queue_limit));
  return s;
}

ServerAddress ReadServerAddress(const BridgeSettings& settings) {
  return velk::platform::ReadDeviceSettings(settings.config_path);
}

}  // namespace ferrylink
