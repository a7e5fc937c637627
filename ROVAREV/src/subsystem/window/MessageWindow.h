// A hidden window owned by the creating thread: it receives the messages
// posted to it and the system broadcasts for top-level windows (device
// arrival and removal as WM_DEVICECHANGE) and hands each to a handler, or
// without one to its own HandleMessage. The creating thread must pump its
// message queue.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace VELK {
namespace sWnd {

class WindowMessageHandler {
 public:
  virtual ~WindowMessageHandler() = default;
  // True when the message was handled.
  virtual bool handle(UINT message, WPARAM wParam, LPARAM lParam) = 0;
};

class MessageWindow {
 public:
  MessageWindow(HINSTANCE instance, const wchar_t* className, WindowMessageHandler* handler);
  virtual ~MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  // Registers the class and creates the window on the calling thread; false
  // when the class (name and instance) is already registered or the window
  // cannot be made. A non-null handler replaces the stored one.
  virtual bool Create(WindowMessageHandler* handler);
  // Destroys the window (on its thread); the class stays registered.
  virtual void Destroy();
  // Default handling without a handler: every message counts as handled.
  virtual bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

  HWND hwnd() const { return m_hwnd; }

  // The window procedure's result for a message, as the system would see it:
  // 0 when handled, else the default handling's result.
  LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam);

 private:
  bool RegisterClass();
  void UnregisterClass();

  HWND m_hwnd = nullptr;
  WindowMessageHandler* m_handler = nullptr;
  HINSTANCE m_instance = nullptr;
  std::wstring m_className;
  bool m_classRegistered = false;
};

}  // namespace sWnd
}  // namespace VELK
