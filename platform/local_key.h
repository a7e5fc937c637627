// A secret by which a program proves to another program on this PC that it
// runs as the same user: random bytes in a file of the user's private
// runtime folder (the folder of the named objects, named_event.h), which
// only that user (and root) can read. The maker makes a new key each time
// it starts; a sender reads the file and sends the key along.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

inline constexpr size_t kLocalKeySize = 32;
using LocalKey = std::array<uint8_t, kLocalKeySize>;

// Makes a new random key (getrandom) and stores it as `name` in the private
// runtime folder, mode 0600: written to a new file beside it and renamed
// over `name` (no link is followed), so a reader finds the old key or the
// new one, whole. `*path` (optional) gets the file's path. False with one
// line in `*error`.
bool MakeLocalKey(const std::string& name, LocalKey* key, std::string* error, std::string* path = nullptr);

// Reads the key `name` of the private runtime folder. Only a regular file
// of this user's with mode 0600 and exactly kLocalKeySize bytes is read,
// opened without following a link; false with one line in `*error`
// otherwise ("key file <path> refused: a link", "key file <path> cannot be
// read: No such file or directory").
bool ReadLocalKey(const std::string& name, LocalKey* key, std::string* error);

// Removes the key file at `path` (as MakeLocalKey gave it) when it still
// holds `key` (a key made since by another maker stays). Makes nothing and
// follows no link; a folder that is no longer ours alone is left as it is.
void RemoveLocalKey(const std::string& path, const LocalKey& key);

// Whether the `n` bytes at `a` and `b` are equal, in a time that does not
// depend on where they differ.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace platform
