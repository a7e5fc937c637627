#include "ROVAREV/src/network/udt/ShmMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VELK {
namespace sNetwork {

bool ShmCreate(ShmHandle& handle, const std::string& name, uint32_t size) {
  ShmClose(handle);
  const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  handle.fd = fd;
  struct stat st {};
  if (!ShmRestrictToOwner(handle) || fstat(fd, &st) != 0 ||
      (static_cast<uint64_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    ShmClose(handle);
    return false;
  }
  handle.size = static_cast<uint64_t>(st.st_size) > size ? static_cast<size_t>(st.st_size) : size;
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

bool ShmRestrictToOwner(const ShmHandle& handle) {
  return handle.fd >= 0 && fchmod(handle.fd, 0600) == 0;
}

}  // namespace sNetwork
}  // namespace VELK
