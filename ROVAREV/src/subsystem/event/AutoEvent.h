// Named and unnamed events: CAutoEvent (auto-reset) and CMenualEvent
// (manual-reset). A named event is shared by every process that creates or
// opens the same name; it exists while some process holds it. Names are
// private to the user unless they begin with "Global\".
#pragma once

#include <memory>
#include <string>

#include "platform/win_types.h"

namespace VELK {
namespace sSubSystem {

class CAutoEvent {
 public:
  CAutoEvent(const std::string& name, BOOL initialState, bool create);
  // Opens an existing event for a thread that serves the network: a lock of
  // the shared folder that another process holds is tried once, never
  // waited for (another user can hold one for ever, for every name a peer
  // sends).
  struct OpenWithoutWaiting {};
  CAutoEvent(const std::string& name, OpenWithoutWaiting);
  CAutoEvent();
  virtual ~CAutoEvent();
  CAutoEvent(const CAutoEvent&) = delete;
  CAutoEvent& operator=(const CAutoEvent&) = delete;

  // Creates (create = true; an existing event of that name is opened as it
  // is) or opens (create = false) the event; true when one was obtained.
  bool Create(BOOL initialState, bool create, bool manualReset);
  bool Set();
  bool Reset();
  void Close();
  // 0 (WAIT_OBJECT_0) when signalled, 258 (WAIT_TIMEOUT) after the time-out,
  // WAIT_FAILED without an event. INFINITE waits without limit.
  DWORD Wait(DWORD milliseconds);

  bool IsValid() const;
  const std::string& name() const { return m_name; }

 protected:
  struct NoEventYet {};
  CAutoEvent(const std::string& name, NoEventYet);  // keeps the name only
  bool Make(BOOL initialState, bool create, bool manualReset, bool wait);

  struct Impl;
  std::unique_ptr<Impl> m_hEvent;
  std::string m_name;
  std::string m_lastRefusal;  // logged at the last try; not logged again
};

class CMenualEvent : public CAutoEvent {
 public:
  CMenualEvent(const std::string& name, BOOL initialState, bool create);
  CMenualEvent();
  ~CMenualEvent() override;
};

}  // namespace sSubSystem
}  // namespace VELK
