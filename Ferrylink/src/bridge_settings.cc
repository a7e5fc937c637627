#include "Ferrylink/src/bridge_settings.h"

#include <cstdlib>

#include "Ferrylink/src/profile_file.h"

namespace ferrylink {
namespace {

// Reads a non-negative integer from the environment; `current` when unset
// or not a number.
template <typename T>
void FromEnv(const char* name, T* value) {
  const char* text = std::getenv(name);
  if (!text || !*text) return;
  char* end = nullptr;
  const long long n = std::strtoll(text, &end, 10);
  if (*end != '\0' || n < 0) return;
  *value = static_cast<T>(n);
}

}  // namespace

BridgeSettings BridgeSettings::FromEnvironment() {
  BridgeSettings s;
  FromEnv("VELK_FERRYLINK_UDP_PORT", &s.udp_port);
  FromEnv("VELK_FERRYLINK_LOCAL_PORT", &s.local_port);
  FromEnv("VELK_FERRYLINK_CONNECT_WAIT_MS", &s.connect_wait_ms);
  FromEnv("VELK_FERRYLINK_HEADER_WAIT_MS", &s.header_wait_ms);
  FromEnv("VELK_FERRYLINK_BODY_WAIT_MS", &s.body_wait_ms);
  FromEnv("VELK_FERRYLINK_SEND_QUEUE", &s.send_queue_limit);
  return s;
}

ServerAddress ReadServerAddress(const BridgeSettings& settings) {
  ServerAddress a;
  // The address was read into a 128-byte buffer: at most 127 characters.
  a.ip = ReadProfileString(settings.config_path, "config", "ip").value_or(settings.default_ip);
  if (a.ip.size() > 127) a.ip.resize(127);
  // Used as a 16-bit value: larger numbers wrap modulo 65536.
  const long long port = ReadProfileInt(settings.config_path, "config", "port", settings.default_port);
  a.port = static_cast<uint16_t>(static_cast<unsigned long long>(port) & 0xFFFF);
  return a;
}

}  // namespace ferrylink
