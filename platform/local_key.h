// A secret by which a program proves to another program on this PC that it
// runs as the same user: random bytes in a file of the user's private
// runtime folder (the folder of the named objects, named_event.h), which
// only that user (and root) can read. The maker makes a new key each time
// it starts; a sender reads the file and sends the key along.
//
// The file also proves that its maker still runs: the maker holds an
// exclusive lock (flock) on it for as long as the key is in use, taken
// before the file gets its name. The kernel drops the lock when the maker
// ends in any way (SIGKILL and crashes included), so a file that no one
// holds is stale and is not read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

inline constexpr size_t kLocalKeySize = 32;
using LocalKey = std::array<uint8_t, kLocalKeySize>;

// Makes a new random key (getrandom) and stores it as `name` in the private
// runtime folder, mode 0600: written to a new file beside it, locked
// (LOCK_EX) and only then renamed over `name` (no link is followed), so a
// reader finds the old key or the new one, whole, and never a new file
// that is not held yet. `*held` gets the open descriptor that holds the
// lock (close-on-exec): keep it open while the key is in use, and close it
// after RemoveLocalKey. `*path` (optional) gets the file's path. False with
// one line in `*error` (`*held` is then -1).
bool MakeLocalKey(const std::string& name, LocalKey* key, int* held, std::string* error,
                  std::string* path = nullptr);

// Reads the key `name` of the private runtime folder. Only a regular file
// of this user's with mode 0600 and exactly kLocalKeySize bytes, held by
// its maker, is read, opened without following a link; false with one line
// in `*error` otherwise ("key file <path> refused: a link", "key file <path>
// cannot be read: No such file or directory", "key file <path> is stale: no
// process holds it").
bool ReadLocalKey(const std::string& name, LocalKey* key, std::string* error);

// Removes the key file at `path` (as MakeLocalKey gave it) when it still
// holds `key` (a key made since by another maker stays). Makes nothing and
// follows no link; a folder that is no longer ours alone is left as it is.
// The maker calls it before it closes its held descriptor.
void RemoveLocalKey(const std::string& path, const LocalKey& key);

// Whether the `n` bytes at `a` and `b` are equal, in a time that does not
// depend on where they differ.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace platform
