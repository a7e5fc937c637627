// Network adapter enumeration: the links of the current network namespace
// with their alias (used as the adapter description), hardware address,
// IPv4 addresses and state, and the interface a route leaves by, read from
// the kernel over rtnetlink.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

struct NetIpv4Address {
  std::string address;    // dotted quad, e.g. "192.168.42.100"
  int prefix_length = 0;  // 24 for 255.255.255.0
};

struct NetAdapter {
  int index = 0;            // kernel interface index
  std::string name;         // interface name ("eth0", "enx0a1b2c3d4e5f"): the friendly name
  std::string description;  // interface alias (`ip link set NAME alias TEXT`), empty when unset
  uint16_t hardware_type = 0;              // ARPHRD_* value; 1 is Ethernet
  std::vector<uint8_t> hardware_address;   // link-layer address, 6 bytes for Ethernet, empty when none
  std::vector<NetIpv4Address> ipv4;        // in the order the kernel lists them
  bool up = false;         // administratively up (IFF_UP)
  bool running = false;    // operationally up (IFF_RUNNING)
  bool loopback = false;   // IFF_LOOPBACK

  bool IsEthernet() const { return hardware_type == 1 && hardware_address.size() == 6; }
};

// Lists every adapter of the calling thread's network namespace in kernel
// index order. Returns false (with a reason in *error when given) when the
// kernel could not be asked; *adapters is then empty.
bool ListNetAdapters(std::vector<NetAdapter>* adapters, std::string* error = nullptr);

// The kernel's route to one IPv4 destination, as `ip route get` shows it.
struct NetRoute {
  int interface_index = 0;  // the interface it leaves by (loopback for an address of this host)
  int type = 0;             // RTN_UNICAST, RTN_LOCAL (an address of this host), RTN_BROADCAST, ...
  std::string gateway;      // the next hop, dotted (IPv6 text for a `via inet6` hop); empty when none
  // The interface holds an IPv4 address whose network (as the address's
  // own prefix route has it) contains the destination.
  bool in_interface_network = false;

  // A direct route: the destination is this host (through loopback), or it
  // is on the link of an address of the interface, reached without a
  // gateway. A route without a gateway to a destination outside every
  // network of its interface (an on-link default route, a static route
  // naming only a device) is not direct.
  bool Direct() const;
  // Why the route is not direct ("through the gateway 10.77.0.2 on
  // interface 3", ...); empty when it is.
  std::string WhyNotDirect() const;
};

// Looks up the kernel's route to `destination` (RTM_GETROUTE) and, for a
// unicast route without a gateway, whether its interface holds an address
// of the destination's network. False, with a reason in *error when given,
// when there is no route or the kernel could not be asked.
bool LookUpRoute(const in_addr& destination, NetRoute* route, std::string* error = nullptr);

// The first adapter of the list whose description contains `text`
// (case-sensitive), or nullptr.
const NetAdapter* FindNetAdapterByDescription(const std::vector<NetAdapter>& adapters,
                                              std::string_view text);

}  // namespace velk::platform
