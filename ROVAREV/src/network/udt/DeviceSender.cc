/*
 * Decides whether a datagram comes from the device by matching its source address and checking its
 * arrival interface against the interface of a direct route. The route is cached, and the kernel
 * is asked again at most once per kRouteRecheck.
 */
#include "ROVAREV/src/network/udt/DeviceSender.h"

#include <arpa/inet.h>

#include "platform/net_adapters.h"

namespace VELK {
namespace sNetwork {

DeviceSender::DeviceSender(const std::string& address)
    : address_(address), valid_(inet_pton(AF_INET, address.c_str(), &device_) == 1) {}

bool DeviceSender::Takes(const in_addr& source, int ifindex, Clock::time_point now, bool* routeChanged) {
  *routeChanged = false;
  if (!IsDeviceAddress(source)) return false;
  if (ifindex > 0 && ifindex == ifindex_) return true;
  // Within kRouteRecheck of the last lookup, a mismatched interface is refused without asking the
  // kernel again.
  if (looked_ && now - lookedAt_ < kRouteRecheck) return false;
  looked_ = true;
  lookedAt_ = now;
  std::string error;
  velk::platform::NetRoute route;
  int found = 0;
  if (!velk::platform::LookUpRoute(device_, &route, &error))
    error = "no route (" + error + ")";
  else if (!route.Direct())
    error = "no direct route (" + route.WhyNotDirect() + ")";
  else
    found = route.interface_index;
  *routeChanged = found != ifindex_ || error != routeError_;
  ifindex_ = found;
  routeError_ = error;
  return ifindex > 0 && ifindex == ifindex_;
}

}  // namespace sNetwork
}  // namespace VELK
