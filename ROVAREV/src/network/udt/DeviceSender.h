// Tells the device's datagrams from all others: a datagram is the device's
// when its source is the device's address and it arrived on the interface
// of a direct route to that address. Direct (platform::NetRoute::Direct):
// the kernel's route to the address is a unicast route without a gateway
// whose interface holds an address in the device's network (the device's
// adapter with its address), or the address is this host's own (reached
// through loopback). A sender elsewhere cannot meet both: another host's
// forged source arrives on another adapter, and a local program cannot
// send from an address that is not this host's. While the route to the
// address goes through a gateway (the device's adapter gone, down or
// without its address, so that the default route leads there) or leaves
// by an interface without an address in the device's network, no datagram
// is taken: a host on that network could send it with any source. An
// address of this host (loopback) is reached through loopback, where every
// local program can send from it.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <string>

namespace VELK {
namespace sNetwork {

class DeviceSender {
 public:
  using Clock = std::chrono::steady_clock;
  // How long an interface found for the address stands before a datagram
  // from that address on another interface asks the kernel again (an
  // adapter that comes, goes or changes).
  static constexpr auto kRouteRecheck = std::chrono::seconds(1);

  // `address`: the device's IPv4 address in dotted form. Another text takes
  // no datagram at all (valid() is false).
  explicit DeviceSender(const std::string& address);

  bool valid() const { return valid_; }
  const std::string& address() const { return address_; }
  // The interface of the direct route to the device as last found (0: none).
  int ifindex() const { return ifindex_; }
  // Why no direct route was found at the last look ("no route (...)", "no
  // direct route (through the gateway ...)"); empty when one was.
  const std::string& routeError() const { return routeError_; }
  // Whether `source` is the device's address (the route decides the rest).
  bool IsDeviceAddress(const in_addr& source) const { return valid_ && source.s_addr == device_.s_addr; }

  // True when a datagram from `source` that arrived on interface `ifindex`
  // comes from the device. May ask the kernel for the route (at most once
  // per kRouteRecheck); `*routeChanged` then tells whether the answer
  // differs from the one before. Without a direct route nothing is taken.
  bool Takes(const in_addr& source, int ifindex, Clock::time_point now, bool* routeChanged);

 private:
  std::string address_;
  in_addr device_{};
  bool valid_ = false;
  int ifindex_ = 0;
  std::string routeError_;
  bool looked_ = false;
  Clock::time_point lookedAt_{};
};

}  // namespace sNetwork
}  // namespace VELK
