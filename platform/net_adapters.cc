/*
 * Reads the kernel's view of network links, their IPv4 addresses and the route to one IPv4
 * destination, over an rtnetlink socket opened for each call. ListNetAdapters runs a link dump
 * that builds one NetAdapter per answer. It then runs an address dump that appends each IPv4
 * address to the adapter with the same index, and sorts the result by index. LookUpRoute asks for
 * a single route; for a unicast route without a gateway it runs an address dump on the same socket
 * to decide whether the interface holds the destination's network. Failures come back as one line
 * naming the step and errno's text.
 */
#include "platform/net_adapters.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/netlink_dump.h"

namespace velk::platform {
namespace {

// Closes the libmnl socket when an NlSocket goes out of scope, so every early return in the
// callers releases it.
struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using NlSocket = std::unique_ptr<mnl_socket, SocketCloser>;

// Reads errno when called, so it has to run before anything else can change the failing call's
// errno.
std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Called by mnl_attr_parse once for each attribute of a link message. It always returns MNL_CB_OK,
// so unknown attributes are skipped and parsing goes on. An attribute that fails validation leaves
// its field as it was, empty.
int LinkAttr(const nlattr* attr, void* data) {
  auto* adapter = static_cast<NetAdapter*>(data);
  const uint16_t type = mnl_attr_get_type(attr);
  switch (type) {
    case IFLA_IFNAME:
      if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) adapter->name = mnl_attr_get_str(attr);
      break;
    case IFLA_IFALIAS:
      if (mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0) {
        // The alias attribute may or may not carry its terminating zero.
        const char* p = static_cast<const char*>(mnl_attr_get_payload(attr));
        adapter->description.assign(p, strnlen(p, mnl_attr_get_payload_len(attr)));
      }
      break;
    // Copied with whatever length the kernel gave, e.g. 6 bytes for Ethernet; a zero-length
    // payload leaves an empty vector.
    case IFLA_ADDRESS: {
      const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
      adapter->hardware_address.assign(p, p + mnl_attr_get_payload_len(attr));
      break;
    }
    default:
      break;
  }
  return MNL_CB_OK;
}

// One call for each link answer; the flags come from the ifinfomsg header, and the attributes
// start right after it. Every answer is appended in the order the kernel sends it.
int LinkMessage(const nlmsghdr* nlh, void* data) {
  auto* list = static_cast<std::vector<NetAdapter>*>(data);
  const auto* ifm = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  NetAdapter adapter;
  adapter.index = ifm->ifi_index;
  adapter.hardware_type = ifm->ifi_type;
  adapter.up = (ifm->ifi_flags & IFF_UP) != 0;
  adapter.running = (ifm->ifi_flags & IFF_RUNNING) != 0;
  adapter.loopback = (ifm->ifi_flags & IFF_LOOPBACK) != 0;
  mnl_attr_parse(nlh, sizeof(*ifm), LinkAttr, &adapter);
  list->push_back(std::move(adapter));
  return MNL_CB_OK;
}

// Pointers into the received message, valid only while the callback that filled them runs.
struct AddrAttrs {
  const nlattr* local = nullptr;
  const nlattr* address = nullptr;
};

int AddrAttr(const nlattr* attr, void* data) {
  auto* attrs = static_cast<AddrAttrs*>(data);
  // Only 4-byte payloads, i.e. IPv4 addresses, are kept, so the later 4-byte reads by inet_ntop
  // and memcpy never run past a payload.
  if (mnl_attr_get_payload_len(attr) != 4) return MNL_CB_OK;
  if (mnl_attr_get_type(attr) == IFA_LOCAL) attrs->local = attr;
  if (mnl_attr_get_type(attr) == IFA_ADDRESS) attrs->address = attr;
  return MNL_CB_OK;
}

// Attaches each IPv4 address to the adapter of the same index. It relies on the link dump having
// filled the list first; an address whose index is not in the list is dropped.
int AddrMessage(const nlmsghdr* nlh, void* data) {
  auto* adapters = static_cast<std::vector<NetAdapter>*>(data);
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifa->ifa_family != AF_INET) return MNL_CB_OK;
  AddrAttrs attrs;
  mnl_attr_parse(nlh, sizeof(*ifa), AddrAttr, &attrs);
  // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours.
  const nlattr* own = attrs.local ? attrs.local : attrs.address;
  if (!own) return MNL_CB_OK;
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, mnl_attr_get_payload(own), text, sizeof(text))) return MNL_CB_OK;
  for (NetAdapter& a : *adapters) {
    if (a.index == static_cast<int>(ifa->ifa_index)) {
      a.ipv4.push_back(NetIpv4Address{text, ifa->ifa_prefixlen});
      break;
    }
  }
  return MNL_CB_OK;
}

// Sends one dump request and feeds every answer to `cb`.
bool Dump(mnl_socket* nl, uint16_t type, uint8_t family, size_t header_size, mnl_cb_t cb,
          void* data, std::string* error) {
  std::vector<char> buf;
  nlmsghdr* nlh = StartNetlinkDump(&buf, type);
  // ifinfomsg and ifaddrmsg both start with the family byte.
  auto* head = static_cast<uint8_t*>(mnl_nlmsg_put_extra_header(nlh, header_size));
  // For links AF_UNSPEC; for addresses AF_INET, so the kernel answers with IPv4 addresses only.
  head[0] = family;
  const char* step = "";
  // RunNetlinkDump names the failing step, giving e.g. "rtnetlink receive: <errno text>".
  if (RunNetlinkDump(nl, &buf, cb, data, &step)) return true;
  *error = ErrnoText((std::string("rtnetlink ") + step).c_str());
  return false;
}

// An rtnetlink socket, or null with the reason in *error.
NlSocket OpenRtnetlink(std::string* error) {
  // SOCK_CLOEXEC keeps the socket out of programs this process starts. MNL_SOCKET_AUTOPID lets the
  // kernel choose the port id, which RunNetlinkDump checks answers against.
  NlSocket nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!nl) {
    *error = ErrnoText("rtnetlink open");
    return nullptr;
  }
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    *error = ErrnoText("rtnetlink bind");
    return nullptr;
  }
  return nl;
}

// Fills a NetRoute from a route answer's attributes; RTA_GATEWAY counts only with a 4-byte IPv4
// payload.
int RouteAttr(const nlattr* attr, void* data) {
  auto* route = static_cast<NetRoute*>(data);
  const void* payload = mnl_attr_get_payload(attr);
  const uint16_t length = mnl_attr_get_payload_len(attr);
  char text[INET6_ADDRSTRLEN] = {};
  switch (mnl_attr_get_type(attr)) {
    case RTA_OIF:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) route->interface_index = static_cast<int>(mnl_attr_get_u32(attr));
      break;
    case RTA_GATEWAY:
      if (length == 4 && inet_ntop(AF_INET, payload, text, sizeof(text))) route->gateway = text;
      break;
    case RTA_VIA: {  // a next hop of another family (`via inet6 ...`)
      // Set first so that the route never looks gatewayless even when the hop's address cannot be
      // read. It is replaced by the address text when the family is IPv4 or IPv6 and the payload
      // is long enough: for `via inet6 fe80::1`, size is 16, so length must be at least
      // sizeof(rtvia)+16.
      route->gateway = "a next hop of another family";
      if (length < sizeof(rtvia)) break;
      const auto* via = static_cast<const rtvia*>(payload);
      const size_t size = via->rtvia_family == AF_INET6 ? 16 : via->rtvia_family == AF_INET ? 4 : 0;
      if (size > 0 && length >= sizeof(rtvia) + size && inet_ntop(via->rtvia_family, via->rtvia_addr, text, sizeof(text)))
        route->gateway = text;
      break;
    }
    default:
      break;
  }
  return MNL_CB_OK;
}

// Messages other than a route are passed over. MNL_CB_STOP after the first route ends
// RunNetlinkDump with success; otherwise its loop would keep waiting for more answers.
int RouteMessage(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  static_cast<NetRoute*>(data)->type = rtm->rtm_type;
  mnl_attr_parse(nlh, sizeof(rtmsg), RouteAttr, data);
  return MNL_CB_STOP;  // the one answer to a route request
}

// Whether an IPv4 address of interface `index` has a network (its prefix
// route's: the peer's on a point-to-point address) that holds `destination`.
struct NetworkSearch {
  int index = 0;
  uint32_t destination = 0;  // host order
  bool found = false;
};

int NetworkAddrMessage(const nlmsghdr* nlh, void* data) {
  auto* search = static_cast<NetworkSearch*>(data);
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifa->ifa_family != AF_INET || static_cast<int>(ifa->ifa_index) != search->index || ifa->ifa_prefixlen > 32)
    return MNL_CB_OK;
  AddrAttrs attrs;
  mnl_attr_parse(nlh, sizeof(*ifa), AddrAttr, &attrs);
  const nlattr* network = attrs.address ? attrs.address : attrs.local;
  if (!network) return MNL_CB_OK;
  uint32_t address = 0;
  std::memcpy(&address, mnl_attr_get_payload(network), sizeof(address));
  // Length 0 is handled apart, since shifting by 32 is undefined. Its mask of 0 matches any
  // destination.
  const uint32_t mask = ifa->ifa_prefixlen == 0 ? 0 : ~uint32_t{0} << (32 - ifa->ifa_prefixlen);
  // found is never reset, so one matching address of the interface is enough.
  if ((ntohl(address) & mask) == (search->destination & mask)) search->found = true;
  return MNL_CB_OK;
}

}  // namespace

// The list is cleared first, so a failure leaves it empty. Links are dumped before addresses
// because AddrMessage attaches only to adapters already listed. stable_sort keeps entries with
// equal indices in the kernel's order.
bool ListNetAdapters(std::vector<NetAdapter>* adapters, std::string* error) {
  std::string local_error;
  std::string* err = error ? error : &local_error;
  adapters->clear();
  NlSocket nl = OpenRtnetlink(err);
  if (!nl) return false;
  std::vector<NetAdapter> list;
  if (!Dump(nl.get(), RTM_GETLINK, AF_UNSPEC, sizeof(ifinfomsg), LinkMessage, &list, err)) return false;
  if (!Dump(nl.get(), RTM_GETADDR, AF_INET, sizeof(ifaddrmsg), AddrMessage, &list, err)) return false;
  std::stable_sort(list.begin(), list.end(),
                   [](const NetAdapter& a, const NetAdapter& b) { return a.index < b.index; });
  *adapters = std::move(list);
  return true;
}

// RTN_LOCAL counts as direct whatever the gateway is. in_interface_network is set by LookUpRoute
// only for unicast routes without a gateway.
bool NetRoute::Direct() const {
  if (interface_index <= 0) return false;
  if (type == RTN_LOCAL) return true;
  return type == RTN_UNICAST && gateway.empty() && in_interface_network;
}

std::string NetRoute::WhyNotDirect() const {
  if (Direct()) return {};
  const std::string on = " on interface " + std::to_string(interface_index);
  if (interface_index <= 0) return "no output interface";
  if (type == RTN_BROADCAST) return "a broadcast route" + on;
  if (type == RTN_MULTICAST) return "a multicast route" + on;
  if (type != RTN_UNICAST) return "a route of type " + std::to_string(type) + on;
  if (!gateway.empty()) return "through the gateway " + gateway + on;
  return "without a gateway" + on + ", which holds no address in the destination's network";
}

bool LookUpRoute(const in_addr& destination, NetRoute* route, std::string* error) {
  std::string local_error;
  std::string* err = error ? error : &local_error;
  *route = NetRoute{};
  NlSocket nl = OpenRtnetlink(err);
  if (!nl) return false;
  std::vector<char> buf;
  nlmsghdr* nlh = StartNetlinkDump(&buf, RTM_GETROUTE);
  // Overwrites the NLM_F_DUMP that StartNetlinkDump set; with a dump the kernel would send the
  // whole table instead of the route to this address.
  nlh->nlmsg_flags = NLM_F_REQUEST;  // one route looked up, not the table dumped
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  // 32 asks for the route to exactly this address. RTA_DST takes s_addr as it stands, in network
  // order.
  rtm->rtm_dst_len = 32;
  mnl_attr_put(nlh, RTA_DST, sizeof(destination), &destination);
  const char* step = "";
  if (!RunNetlinkDump(nl.get(), &buf, RouteMessage, route, &step)) {
    *err = ErrnoText((std::string("rtnetlink route ") + step).c_str());
    *route = NetRoute{};
    return false;
  }
  if (route->interface_index <= 0) {
    *err = "rtnetlink route: no output interface";
    *route = NetRoute{};
    return false;
  }
  if (route->type == RTN_UNICAST && route->gateway.empty()) {
    // The destination is turned into host order to compare with the ntohl'd interface addresses;
    // the address dump reuses the socket under a new sequence number.
    NetworkSearch search{route->interface_index, ntohl(destination.s_addr), false};
    if (!Dump(nl.get(), RTM_GETADDR, AF_INET, sizeof(ifaddrmsg), NetworkAddrMessage, &search, err)) {
      *route = NetRoute{};
      return false;
    }
    route->in_interface_network = search.found;
  }
  return true;
}

const NetAdapter* FindNetAdapterByDescription(const std::vector<NetAdapter>& adapters,
                                              std::string_view text) {
  for (const NetAdapter& a : adapters) {
    // The first match in list order wins; an empty `text` matches the first adapter, because
    // find("") returns 0.
    if (a.description.find(text) != std::string::npos) return &a;
  }
  return nullptr;
}

}  // namespace velk::platform
