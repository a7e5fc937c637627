#include "ROVAREV/src/subsystem/event/AutoEvent.h"

#include "VELKLog/log.h"
#include "VELKLog/log_rate.h"
#include "platform/named_event.h"

namespace VELK {
namespace sSubSystem {

namespace {

// Names can come from a peer (one acknowledgement event per datagram), so
// the refusals they meet are not logged one by one.
sLog::LineBudget& RefusalLog() {
  static sLog::LineBudget* budget = new sLog::LineBudget(5, std::chrono::seconds(10));
  return *budget;
}

}  // namespace

struct CAutoEvent::Impl {
  platform::NamedEvent event;
};

CAutoEvent::CAutoEvent(const std::string& name, BOOL initialState, bool create) : m_name(name) {
  Create(initialState, create, false);
}

CAutoEvent::CAutoEvent(const std::string& name, OpenWithoutWaiting) : m_name(name) {
  Make(FALSE, false, false, false);
}

CAutoEvent::CAutoEvent(const std::string& name, NoEventYet) : m_name(name) {}

CAutoEvent::CAutoEvent() : CAutoEvent(std::string(), FALSE, true) {}

CAutoEvent::~CAutoEvent() { Close(); }

bool CAutoEvent::Create(BOOL initialState, bool create, bool manualReset) {
  return Make(initialState, create, manualReset, true);
}

bool CAutoEvent::Make(BOOL initialState, bool create, bool manualReset, bool wait) {
  auto impl = std::make_unique<Impl>();
  bool ok;
  if (create) {
    ok = impl->event.Create(m_name,
                            manualReset ? platform::NamedEvent::Kind::kManualReset
                                        : platform::NamedEvent::Kind::kAutoReset,
                            initialState != FALSE);
  } else {
    ok = !m_name.empty() && impl->event.Open(m_name, wait ? platform::NamedEvent::LockWait::kBounded
                                                          : platform::NamedEvent::LockWait::kNoWait);
  }
  // A refusal this object met on its last try is not said again: a caller
  // may try once a second for as long as the cause lasts.
  const std::string refused = ok ? std::string() : impl->event.refused();
  if (uint64_t skipped = 0; !refused.empty() && refused != m_lastRefusal && RefusalLog().Allow(&skipped))
    LOG(ERROR) << "event " << m_name << " not available: " << refused << sLog::SkippedNote(skipped);
  m_lastRefusal = refused;
  m_hEvent = ok ? std::move(impl) : nullptr;
  return ok;
}

bool CAutoEvent::Set() { return m_hEvent && m_hEvent->event.Set(); }

bool CAutoEvent::Reset() { return m_hEvent && m_hEvent->event.Reset(); }

void CAutoEvent::Close() { m_hEvent.reset(); }

DWORD CAutoEvent::Wait(DWORD milliseconds) {
  if (!m_hEvent) return WAIT_FAILED;
  return m_hEvent->event.Wait(milliseconds);
}

bool CAutoEvent::IsValid() const { return m_hEvent != nullptr; }

CMenualEvent::CMenualEvent(const std::string& name, BOOL initialState, bool create)
    : CAutoEvent(name, NoEventYet{}) {
  Create(initialState, create, true);
}

CMenualEvent::CMenualEvent() : CMenualEvent(std::string(), FALSE, true) {}

CMenualEvent::~CMenualEvent() = default;

}  // namespace sSubSystem
}  // namespace VELK
