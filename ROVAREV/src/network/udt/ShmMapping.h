// Named shared-memory blocks of the SDK (the frame block, the channel's
// owner-id block). A block named N is the POSIX object "/N".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace VELK {
namespace sNetwork {

struct ShmHandle {
  int fd = -1;
  size_t size = 0;
};

// Creates the block, or opens the existing one of that name; a block left
// behind smaller than `size` is grown to it. Only its owner may open it (the
// programs sharing it run as the same user); a block that cannot be made
// owner-only is not used. True when a handle was obtained.
bool ShmCreate(ShmHandle& handle, const std::string& name, uint32_t size);
// Maps the whole block, for reading and writing when `writable`.
bool ShmMapView(void*& view, const ShmHandle& handle, bool writable);
// Unmaps and clears the view when it is set.
void ShmUnmapView(void*& view, const ShmHandle& handle);
// Closes and clears the handle when it is set.
void ShmClose(ShmHandle& handle);
// Restricts the block to its owner (mode 0600), also one left behind by an
// older build with wider access. False when that fails (a block of another
// user).
bool ShmRestrictToOwner(const ShmHandle& handle);

}  // namespace sNetwork
}  // namespace VELK
