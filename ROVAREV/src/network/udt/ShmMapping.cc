#include "ROVAREV/src/network/udt/ShmMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/mapping_guard.h"
#include "platform/owner_only.h"

namespace VELK {
namespace sNetwork {

namespace {

// Where the C library keeps the blocks (shm_open's folder on Linux).
constexpr char kShmFolder[] = "/dev/shm/";

// Every user may put a name into that folder, a FIFO too, and an open of a
// FIFO for reading waits until someone opens it for writing (with
// fs.protected_fifos set, the first try below is refused for another
// user's FIFO and the second one reads). So a name there is opened without
// waiting; what it is, is looked at after the open. On a block, a regular
// file, the flag changes nothing.
constexpr int kOpenFlags = O_CLOEXEC | O_NONBLOCK;

// Why an existing block may not be used as it is; empty when it may.
std::string Untrusted(const struct stat& st) {
  if (!S_ISREG(st.st_mode))
    return platform::FileKind(st.st_mode) + ", not a shared-memory block, owned by uid " + std::to_string(st.st_uid);
  // Another user's block says its mode too: whether that user's readers
  // could still open it.
  if (st.st_uid != geteuid())
    return "owned by uid " + std::to_string(st.st_uid) + " (mode " + platform::OctalMode(st.st_mode) +
           "), not by uid " + std::to_string(geteuid());
  // Another name of the same file: what is written to the block lands in
  // that file too.
  if (st.st_nlink != 1) return "has " + std::to_string(st.st_nlink) + " links, not 1";
  return platform::NotOursAlone(st);
}

}  // namespace

bool ShmCreate(ShmHandle& handle, const std::string& name, uint32_t size, std::string* why) {
  ShmClose(handle);
  if (why) why->clear();
  const std::string path = "/" + name;
  int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | kOpenFlags, 0600);
  std::string untrusted;
  struct stat st {};
  bool folder = false;
  if (fd >= 0) {
    if (fstat(fd, &st) != 0) {
      const int err = errno;
      close(fd);
      errno = err;
      return false;
    }
    untrusted = Untrusted(st);
  } else if (errno == EACCES) {
    // Not ours to write; when it is readable, say whose it is.
    const int readable = shm_open(path.c_str(), O_RDONLY | kOpenFlags, 0);
    if (readable >= 0 && fstat(readable, &st) == 0) untrusted = Untrusted(st);
    if (readable >= 0) close(readable);
    if (untrusted.empty()) untrusted = "not open to uid " + std::to_string(geteuid());
  } else {
    // A folder at the block's name: the C library says EINVAL for it (as
    // for a name it refuses, which names no entry of the folder).
    const int err = errno;
    const bool plainName = name.find('/') == std::string::npos && name != "." && name != "..";
    if (err != EINVAL || !plainName ||
        fstatat(AT_FDCWD, (kShmFolder + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      errno = err;
      return false;
    }
    folder = true;
    untrusted = "a folder, not a file, owned by uid " + std::to_string(st.st_uid);
  }
  if (!untrusted.empty()) {
    // Whoever made it, and whoever mapped it while it was open to them
    // (a mapping outlives a change of mode): it goes, and a block of our
    // own takes its name. Where it cannot go (another user's block, to an
    // ordinary user), it is not used. A folder goes only when it is empty
    // and this user may remove it (the blocks' folder is sticky: only the
    // folder's owner, the owner of /dev/shm or root may); what is in it is
    // not ours to delete.
    if (fd >= 0) close(fd);
    // The removal's error is the cause when the new block then finds the
    // old one still there.
    const int removed = folder ? rmdir((kShmFolder + name).c_str()) : shm_unlink(path.c_str());
    int err = removed != 0 && errno != ENOENT ? errno : 0;
    fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0600);
    if (fd < 0) {
      if (err == 0 || errno != EEXIST) err = errno;
      if (why) *why = "block " + path + " " + untrusted + ", cannot be made anew: " + std::strerror(err);
      errno = err;
      return false;
    }
    if (why) *why = "block " + path + " " + untrusted + ", made anew";
    fchmod(fd, 0600);  // the umask may have taken bits off; never adds any
    st = {};
  }
  handle.fd = fd;
  if (static_cast<uint64_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const int err = errno;
    ShmClose(handle);
    errno = err;
    return false;
  }
  handle.size = static_cast<uint64_t>(st.st_size) > size ? static_cast<size_t>(st.st_size) : size;
  // Every page is taken now, where running out is an error code, not a
  // SIGBUS at the first write. A block found in place is reserved too: one
  // left by an older program, or by a writer that ended between sizing and
  // reserving it, may have holes.
  if (const int err = platform::mapping_guard::Reserve(fd, handle.size); err != 0) {
    const std::string reserve = std::to_string(handle.size) + " bytes could not be reserved: " + std::strerror(err);
    if (why) *why = why->empty() ? "block " + path + " cannot be made: its " + reserve : *why + ", but its " + reserve;
    ShmClose(handle);
    errno = err;
    return false;
  }
  return true;
}

bool ShmMapView(void*& view, const ShmHandle& handle, bool writable) {
  if (handle.fd < 0 || handle.size == 0) return false;
  void* v = mmap(nullptr, handle.size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, handle.fd, 0);
  if (v == MAP_FAILED) return false;
  view = v;
  return true;
}

void ShmUnmapView(void*& view, const ShmHandle& handle) {
  if (!view) return;
  munmap(view, handle.size);
  view = nullptr;
}

void ShmClose(ShmHandle& handle) {
  if (handle.fd >= 0) close(handle.fd);
  handle = ShmHandle{};
}

}  // namespace sNetwork
}  // namespace VELK
