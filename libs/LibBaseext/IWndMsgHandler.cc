/*
 * Dispatches a message id to its registered handler, and registers handlers under the lock.
 */
#include "libs/LibBaseext/IWndMsgHandler.h"

bool IWndMsgHandler::HandleMsg(unsigned id, WPARAM wParam, LPARAM lParam) {
  auto it = m_handlers.find(id);
  // An id mapped to an empty function counts as no handler.
  if (it == m_handlers.end() || !it->second) return false;
  return it->second(wParam, lParam);
}

void IWndMsgHandler::RegisterMsgHandler(unsigned id, Handler handler) {
  std::lock_guard<std::recursive_mutex> lock(m_handlerLock);
  m_handlers[id] = std::move(handler);
}
