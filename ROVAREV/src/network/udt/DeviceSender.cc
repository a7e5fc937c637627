#include "ROVAREV/src/network/udt/DeviceSender.h"

#include <arpa/inet.h>

#include "platform/net_adapters.h"

namespace VELK {
namespace sNetwork {

DeviceSender::DeviceSender(const std::string& address)
    : address_(address), valid_(inet_pton(AF_INET, address.c_str(), &device_) == 1) {}

bool DeviceSender::Takes(const in_addr& source, int ifindex, Clock::time_point now, bool* routeChanged) {
  *routeChanged = false;
  if (!valid_ || source.s_addr != device_.s_addr) return false;
  if (ifindex > 0 && ifindex == ifindex_) return true;
  if (looked_ && now - lookedAt_ < kRouteRecheck) return false;
  looked_ = true;
  lookedAt_ = now;
  std::string error;
  const int found = velk::platform::RouteInterfaceIndex(device_, &error);
  *routeChanged = found != ifindex_ || error != routeError_;
  ifindex_ = found;
  routeError_ = error;
  return ifindex > 0 && ifindex == ifindex_;
}

}  // namespace sNetwork
}  // namespace VELK
