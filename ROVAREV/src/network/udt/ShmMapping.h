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
// programs sharing it run as the same user): an existing block of another
// user, one that lets group or others in, or one with more than one link
// (another name of the same file) is unlinked and made anew (mode 0600,
// O_EXCL), since whoever mapped it keeps the mapping; so is an empty folder
// at its name that this user may remove. Anything else at its name (a FIFO,
// a socket) is made anew as another user's block is; the name is opened
// without waiting (O_NONBLOCK), so a FIFO there never holds the caller.
// Where that cannot be done it is not used. Every page of the block is reserved before it is handed out
// (posix_fallocate): where /dev/shm has no room for them the block is not
// used either. `why` (optional) then tells what was found and what became
// of it, else it is left empty. True when a handle was obtained; otherwise
// errno holds the cause.
bool ShmCreate(ShmHandle& handle, const std::string& name, uint32_t size, std::string* why = nullptr);
// Maps the whole block, for reading and writing when `writable`.
bool ShmMapView(void*& view, const ShmHandle& handle, bool writable);
// Unmaps and clears the view when it is set.
void ShmUnmapView(void*& view, const ShmHandle& handle);
// Closes and clears the handle when it is set.
void ShmClose(ShmHandle& handle);

}  // namespace sNetwork
}  // namespace VELK
