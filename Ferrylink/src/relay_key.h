// The key of the UDP pointer relay: a datagram is relayed only when the
// key follows its announced body. The relay makes a new key each time it
// binds its port and keeps it, while it runs, in the private runtime folder
// of its user (platform/local_key.h) under the name below; a sender of the
// same user reads it from there.
#pragma once

#include <cstdint>
#include <string>

#include "platform/local_key.h"

namespace ferrylink {

inline constexpr size_t kRelayKeySize = platform::kLocalKeySize;

// "pointer-relay-<port>.key".
inline std::string RelayKeyName(uint16_t port) { return "pointer-relay-" + std::to_string(port) + ".key"; }

}  // namespace ferrylink
