/*
 * Derives the device identifier by listing the network adapters, giving each a numeric type, and
 * formatting the hardware address of the first suitable Ethernet adapter. AdapterType sorts each
 * adapter into loopback, other, wireless or Ethernet. It calls an adapter wireless when a sysfs
 * entry for it exists under class/net. GetVelkId considers only adapters typed as Ethernet and
 * filters them by description prefix.
 */
#include "ROVAREV/src/device/deviceinfo.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "VELKLog/log.h"
#include "platform/net_adapters.h"

namespace VELK {
namespace SDeviceManager {
namespace {

// Adapter type numbers as the adapter list reports them.
constexpr int kTypeOther = 1;
constexpr int kTypeEthernet = 6;
constexpr int kTypeLoopback = 24;
constexpr int kTypeWireless = 71;

bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int AdapterType(const velk::platform::NetAdapter& a) {
  if (a.loopback) return kTypeLoopback;
  if (!a.IsEthernet()) return kTypeOther;
  // When VELK_SYSFS_ROOT is set and non-empty it replaces /sys, e.g. "/tmp/sys" makes the check
  // look at "/tmp/sys/class/net/eth0/wireless".
  const char* root = std::getenv("VELK_SYSFS_ROOT");
  std::string base = std::string(root && *root ? root : "/sys") + "/class/net/" + a.name;
  if (PathExists(base + "/wireless") || PathExists(base + "/phy80211")) return kTypeWireless;
  return kTypeEthernet;
}

}  // namespace

std::string CDeviceInfoHelper::GetVelkId(std::vector<std::string> descriptionPrefixes,
                                         std::string* hitDescription) {
  std::vector<velk::platform::NetAdapter> adapters;
  if (!velk::platform::ListNetAdapters(&adapters)) return std::string();
  for (const auto& a : adapters) {
    const std::string description = a.description.empty() ? a.name : a.description;
    const int type = AdapterType(a);
    LOG(INFO) << "Adapter Description=" << description << ", type=" << type;
    if (type != kTypeEthernet) continue;
    // With no prefixes every Ethernet adapter qualifies, so the first one in list order wins.
    bool chosen = descriptionPrefixes.empty();
    for (const auto& prefix : descriptionPrefixes) {
      if (description.size() >= prefix.size() &&
          strncasecmp(description.c_str(), prefix.c_str(), prefix.size()) == 0) {
        chosen = true;
        break;
      }
    }
    if (!chosen) continue;
    if (hitDescription) *hitDescription = description;
    const auto& m = a.hardware_address;
    // Twelve hex digits plus the terminating zero; e.g. 00:1a:2b:3c:4d:5e becomes "001a2b3c4d5e".
    char text[13];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return text;
  }
  return std::string();
}

}  // namespace SDeviceManager
}  // namespace VELK
