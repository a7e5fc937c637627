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
#include <vector>

#include "platform/netlink_dump.h"

namespace velk::platform {
namespace {

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using NlSocket = std::unique_ptr<mnl_socket, SocketCloser>;

std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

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

struct AddrAttrs {
  const nlattr* local = nullptr;
  const nlattr* address = nullptr;
};

int AddrAttr(const nlattr* attr, void* data) {
  auto* attrs = static_cast<AddrAttrs*>(data);
  if (mnl_attr_get_payload_len(attr) != 4) return MNL_CB_OK;
  if (mnl_attr_get_type(attr) == IFA_LOCAL) attrs->local = attr;
  if (mnl_attr_get_type(attr) == IFA_ADDRESS) attrs->address = attr;
  return MNL_CB_OK;
}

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
  head[0] = family;
  const char* step = "";
  if (RunNetlinkDump(nl, &buf, cb, data, &step)) return true;
  *error = ErrnoText((std::string("rtnetlink ") + step).c_str());
  return false;
}

// An rtnetlink socket, or null with the reason in *error.
NlSocket OpenRtnetlink(std::string* error) {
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

int RouteAttr(const nlattr* attr, void* data) {
  if (mnl_attr_get_type(attr) == RTA_OIF && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
    *static_cast<int*>(data) = static_cast<int>(mnl_attr_get_u32(attr));
  return MNL_CB_OK;
}

int RouteMessage(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  mnl_attr_parse(nlh, sizeof(rtmsg), RouteAttr, data);
  return MNL_CB_STOP;  // the one answer to a route request
}

}  // namespace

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

int RouteInterfaceIndex(const in_addr& destination, std::string* error) {
  std::string local_error;
  std::string* err = error ? error : &local_error;
  NlSocket nl = OpenRtnetlink(err);
  if (!nl) return 0;
  std::vector<char> buf;
  nlmsghdr* nlh = StartNetlinkDump(&buf, RTM_GETROUTE);
  nlh->nlmsg_flags = NLM_F_REQUEST;  // one route looked up, not the table dumped
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = 32;
  mnl_attr_put(nlh, RTA_DST, sizeof(destination), &destination);
  int index = 0;
  const char* step = "";
  if (!RunNetlinkDump(nl.get(), &buf, RouteMessage, &index, &step)) {
    *err = ErrnoText((std::string("rtnetlink route ") + step).c_str());
    return 0;
  }
  if (index <= 0) *err = "rtnetlink route: no output interface";
  return index > 0 ? index : 0;
}

const NetAdapter* FindNetAdapterByDescription(const std::vector<NetAdapter>& adapters,
                                              std::string_view text) {
  for (const NetAdapter& a : adapters) {
    if (a.description.find(text) != std::string::npos) return &a;
  }
  return nullptr;
}

}  // namespace velk::platform
