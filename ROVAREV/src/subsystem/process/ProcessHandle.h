// Owner of one process reference (a pidfd), closed by the destructor.
#pragma once

#include "platform/win_types.h"

namespace VELK {
namespace sSubSystem {

class ProcessHandle {
 public:
  // desiredAccess and inheritHandle are kept for the callers' spelling; the
  // reference is never inherited by children.
  ProcessHandle(DWORD processId, DWORD desiredAccess, BOOL inheritHandle);
  virtual ~ProcessHandle();
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // Null when the process could not be opened.
  HANDLE handle() const { return m_handle; }
  int fd() const;
  DWORD processId() const { return m_processId; }

 private:
  HANDLE m_handle = nullptr;
  DWORD m_processId = 0;
};

}  // namespace sSubSystem
}  // namespace VELK
