// One netlink dump through libmnl: the request, then every answer to a
// callback until the kernel ends the dump. Used for rtnetlink (links,
// addresses).
#pragma once

#include <libmnl/libmnl.h>

#include <cstdint>
#include <vector>

namespace velk::platform {

// Starts a dump request of message `type` in `buffer` (made
// MNL_SOCKET_BUFFER_SIZE bytes) with a sequence number of its own; the
// caller adds the family's request header (mnl_nlmsg_put_extra_header).
nlmsghdr* StartNetlinkDump(std::vector<char>* buffer, uint16_t type);

// Sends the request started in `buffer` and feeds every answer to `cb`
// (the buffer is reused for them). False, with errno set and `*step` naming
// the step ("send", "receive", "dump"), when one fails or the kernel
// answers with an error.
bool RunNetlinkDump(mnl_socket* nl, std::vector<char>* buffer, mnl_cb_t cb, void* data, const char** step);

}  // namespace velk::platform
