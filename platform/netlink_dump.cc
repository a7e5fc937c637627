/*
 * Builds a netlink request in a caller-owned buffer and runs it. It sends the request, then
 * receives into the same buffer and hands each batch to mnl_cb_run until a callback or the end of
 * the dump stops it. The sequence number set at the start is what answers are checked against, so
 * StartNetlinkDump must come before RunNetlinkDump on the same buffer.
 */
#include "platform/netlink_dump.h"

#include <cerrno>
#include <atomic>

namespace velk::platform {

nlmsghdr* StartNetlinkDump(std::vector<char>* buffer, uint16_t type) {
  // Atomic, so calls on several threads get distinct numbers.
  static std::atomic<uint32_t> sequence{0};
  buffer->assign(MNL_SOCKET_BUFFER_SIZE, 0);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer->data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = ++sequence;
  return nlh;
}

bool RunNetlinkDump(mnl_socket* nl, std::vector<char>* buffer, mnl_cb_t cb, void* data, const char** step) {
  const auto* request = reinterpret_cast<const nlmsghdr*>(buffer->data());
  // Read before the answers overwrite the buffer.
  const uint32_t seq = request->nlmsg_seq;
  if (mnl_socket_sendto(nl, request, request->nlmsg_len) < 0) {
    *step = "send";
    return false;
  }
  const unsigned int portid = mnl_socket_get_portid(nl);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl, buffer->data(), buffer->size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *step = "receive";
      return false;
    }
    const int ret = mnl_cb_run(buffer->data(), static_cast<size_t>(n), seq, portid, cb, data);
    // mnl_cb_run also returns MNL_CB_STOP at the end-of-dump message.
    if (ret == MNL_CB_STOP) return true;
    if (ret < 0) {
      *step = "dump";
      return false;
    }
  }
}

}  // namespace velk::platform
