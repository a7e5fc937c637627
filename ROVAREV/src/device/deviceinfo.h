// The PC's device identifier: the hardware address of its first suitable
// Ethernet adapter as 12 lower-case hex digits.
#pragma once

#include <string>
#include <vector>

namespace VELK {
namespace SDeviceManager {

class CDeviceInfoHelper {
 public:
  // Adapters are walked in the kernel's order; loopback, wireless and
  // non-Ethernet adapters are skipped. With prefixes, the first adapter
  // whose description (its alias, or its name when it has none) begins with
  // one of them (case ignored) is chosen; without, the first Ethernet one.
  // Empty when none is chosen. *hitDescription gets the chosen description.
  static std::string GetVelkId(std::vector<std::string> descriptionPrefixes,
                               std::string* hitDescription);
};

}  // namespace SDeviceManager
}  // namespace VELK
