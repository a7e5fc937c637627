// A table of thread-message handlers by message id. A derived class fills
// it in its constructor (before its thread starts); dispatch reads it
// without the lock, since it does not change while the thread runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "platform/win_types.h"

class IWndMsgHandler {
 public:
  using Handler = std::function<bool(WPARAM wParam, LPARAM lParam)>;

  virtual ~IWndMsgHandler() = default;
  // Calls the handler registered for `id` and returns its result; false
  // when there is none.
  virtual bool HandleMsg(unsigned id, WPARAM wParam, LPARAM lParam);

 protected:
  // Registers (or replaces) the handler of one message id.
  void RegisterMsgHandler(unsigned id, Handler handler);

  std::map<uint32_t, Handler> m_handlers;
  std::recursive_mutex m_handlerLock;
};
