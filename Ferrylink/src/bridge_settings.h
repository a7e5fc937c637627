// Ports, files and timings of the bridge. The defaults are the product's
// values; the environment can override them (tests and the demo use this
// to run several bridges side by side on loopback).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/device_settings.h"

namespace ferrylink {

struct BridgeSettings {
  uint16_t udp_port = 49176;                 // VELK_FERRYLINK_UDP_PORT
  uint16_t local_port = 13100;               // VELK_FERRYLINK_LOCAL_PORT (0: any)
  std::string config_path = "./config.ini";  // relative to the current directory
  int connect_wait_ms = 200;                 // VELK_FERRYLINK_CONNECT_WAIT_MS
  int connect_pause_ms = 10;                 // first pause between attempts
  int connect_pause_max_ms = 1000;           // the pause doubles up to this
  int header_wait_ms = 5000;                 // VELK_FERRYLINK_HEADER_WAIT_MS
  int body_wait_ms = 500;                    // VELK_FERRYLINK_BODY_WAIT_MS
  size_t send_queue_limit = 512;             // VELK_FERRYLINK_SEND_QUEUE

  static BridgeSettings FromEnvironment();
};

// Where the device is: section "config", keys "ip" and "port" of the
// configuration file, read by the one reader of the device's settings
// (platform/device_settings.h) that the stream plug-in uses too; defaults
// 192.168.42.11 and 9211.
using ServerAddress = velk::platform::DeviceSettings;
ServerAddress ReadServerAddress(const BridgeSettings& settings);

}  // namespace ferrylink
