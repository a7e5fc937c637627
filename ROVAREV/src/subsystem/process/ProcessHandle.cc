/*
 * Opens a process reference by pid and keeps the descriptor in the HANDLE field, which stays null
 * when the open fails; the destructor closes it.
 */
#include "ROVAREV/src/subsystem/process/ProcessHandle.h"

#include <unistd.h>

#include "platform/process.h"

namespace VELK {
namespace sSubSystem {

ProcessHandle::ProcessHandle(DWORD processId, DWORD desiredAccess, BOOL inheritHandle)
    : m_processId(processId) {
  (void)desiredAccess;
  (void)inheritHandle;
  int fd = velk::platform::OpenProcessFd(static_cast<pid_t>(processId));
  // The descriptor number is stored as the pointer value itself; fd() converts it back.
  if (fd >= 0) m_handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}

ProcessHandle::~ProcessHandle() {
  if (m_handle) close(fd());
  m_handle = nullptr;
}

int ProcessHandle::fd() const {
  return m_handle ? static_cast<int>(reinterpret_cast<intptr_t>(m_handle)) : -1;
}

}  // namespace sSubSystem
}  // namespace VELK
