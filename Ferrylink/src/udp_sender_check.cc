#include "Ferrylink/src/udp_sender_check.h"

#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/netlink_dump.h"

namespace ferrylink {
namespace {

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using NlSocket = std::unique_ptr<mnl_socket, SocketCloser>;

struct Query {
  uint8_t family = 0;
  uint16_t port = 0;  // network order
  std::vector<uid_t>* owners = nullptr;
};

bool IsV6Only(const nlmsghdr* nlh) {
  bool v6only = false;
  mnl_attr_parse(
      nlh, sizeof(inet_diag_msg),
      [](const nlattr* attr, void* data) {
        if (mnl_attr_get_type(attr) == INET_DIAG_SKV6ONLY && mnl_attr_get_payload_len(attr) >= 1)
          *static_cast<bool*>(data) = *static_cast<const uint8_t*>(mnl_attr_get_payload(attr)) != 0;
        return MNL_CB_OK;
      },
      &v6only);
  return v6only;
}

// Whether the socket of `m` can send IPv4 at all. Its bound address does
// not matter: any local address can be set as the source of a datagram.
bool SendsIPv4(const inet_diag_msg* m, const nlmsghdr* nlh) {
  if (m->idiag_family == AF_INET) return true;
  return m->idiag_family == AF_INET6 && !IsV6Only(nlh);
}

int SocketMessage(const nlmsghdr* nlh, void* data) {
  const Query& q = *static_cast<const Query*>(data);
  if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY || mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg))
    return MNL_CB_OK;
  const auto* m = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(nlh));
  if (m->idiag_family == q.family && m->id.idiag_sport == q.port && SendsIPv4(m, nlh))
    q.owners->push_back(m->idiag_uid);
  return MNL_CB_OK;
}

// Every UDP socket of one family in this network namespace, filtered here
// (the kernel's own port filter for UDP dumps has differed between
// versions in the byte order it expects).
bool DumpFamily(mnl_socket* nl, Query* q, int* err) {
  std::vector<char> buf;
  nlmsghdr* nlh = velk::platform::StartNetlinkDump(&buf, SOCK_DIAG_BY_FAMILY);
  auto* req = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
  req->sdiag_family = q->family;
  req->sdiag_protocol = IPPROTO_UDP;
  req->idiag_states = ~0u;  // bound, connected, every state
  req->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const char* step = "";
  if (velk::platform::RunNetlinkDump(nl, &buf, SocketMessage, q, &step)) return true;
  *err = errno;
  return false;
}

uint64_t Key(const sockaddr_in& sender) {
  return (static_cast<uint64_t>(sender.sin_addr.s_addr) << 16) | sender.sin_port;
}

}  // namespace

bool UdpSocketOwners(const sockaddr_in& source, std::vector<uid_t>* owners, int* err) {
  owners->clear();
  NlSocket nl(mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC));
  if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    *err = errno;
    return false;
  }
  for (uint8_t family : {AF_INET, AF_INET6}) {
    Query q;
    q.family = family;
    q.port = source.sin_port;
    q.owners = owners;
    if (!DumpFamily(nl.get(), &q, err)) return false;
  }
  return true;
}

UdpSenderCheck::Result UdpSenderCheck::Ask(const sockaddr_in& sender) {
  Result r;
  std::vector<uid_t> owners;
  if (!UdpSocketOwners(sender, &owners, &r.err)) return r;
  if (owners.empty()) {
    r.verdict = Verdict::kNoSocket;
    return r;
  }
  // Every socket that can have sent it must be ours or root's.
  for (uid_t uid : owners) {
    if (uid != geteuid() && uid != 0) {
      r.verdict = Verdict::kOtherUser;
      r.uid = uid;
      return r;
    }
  }
  r.verdict = Verdict::kAccepted;
  return r;
}

UdpSenderCheck::Result UdpSenderCheck::Check(const sockaddr_in& sender) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = kept_.find(Key(sender));
  if (found != kept_.end() && now < found->second.until) return found->second.result;
  // A bounded memory of sources: the expired ones go first, all when that
  // is not enough.
  constexpr size_t kMostKept = 256;
  if (kept_.size() >= kMostKept) {
    std::erase_if(kept_, [now](const auto& e) { return e.second.until <= now; });
    if (kept_.size() >= kMostKept) kept_.clear();
  }
  const Result r = Ask(sender);
  kept_[Key(sender)] = Entry{r, now + keep_};
  return r;
}

}  // namespace ferrylink
