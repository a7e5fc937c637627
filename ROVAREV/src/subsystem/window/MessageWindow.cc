#include "ROVAREV/src/subsystem/window/MessageWindow.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "platform/device_watch.h"
#include "platform/thread_message_queue.h"

namespace VELK {
namespace sWnd {
namespace {

// Registered window classes: (instance, class name).
std::mutex g_classLock;
std::set<std::pair<HINSTANCE, std::wstring>>& Classes() {
  static auto* classes = new std::set<std::pair<HINSTANCE, std::wstring>>;
  return *classes;
}

}  // namespace

MessageWindow::MessageWindow(HINSTANCE instance, const wchar_t* className,
                             WindowMessageHandler* handler)
    : m_handler(handler),
      m_instance(instance),
      m_className(className ? className : L"jkWindowClass") {}

MessageWindow::~MessageWindow() {
  Destroy();
  UnregisterClass();
}

bool MessageWindow::RegisterClass() {
  std::lock_guard<std::mutex> lock(g_classLock);
  if (!Classes().insert({m_instance, m_className}).second) {
    errno = EEXIST;  // the class exists already
    return false;
  }
  m_classRegistered = true;
  return true;
}

void MessageWindow::UnregisterClass() {
  if (!m_classRegistered) return;
  std::lock_guard<std::mutex> lock(g_classLock);
  Classes().erase({m_instance, m_className});
  m_classRegistered = false;
}

bool MessageWindow::Create(WindowMessageHandler* handler) {
  if (handler) m_handler = handler;
  if (!RegisterClass()) return false;
  auto proc = [this](platform::WindowHandle, uint32_t message, uintptr_t wParam,
                     intptr_t lParam) -> intptr_t {
    if (message == velk::platform::kMsgDeviceNotify) {
      // A device arrival or removal: handed on as WM_DEVICECHANGE with its
      // broadcast record, which lives until the handler returns.
      auto broadcast = velk::platform::TakeDeviceNotification(lParam);
      if (!broadcast) return 0;
      return Dispatch(WM_DEVICECHANGE, broadcast->event(), broadcast->lparam());
    }
    return Dispatch(message, wParam, lParam);
  };
  platform::WindowHandle handle = platform::ThreadMessageQueue::RegisterWindow(proc, true);
  if (handle == 0) return false;
  m_hwnd = reinterpret_cast<HWND>(handle);
  // The handler learns its window during creation.
  Dispatch(WM_CREATE, static_cast<WPARAM>(handle), 0);
  return true;
}

void MessageWindow::Destroy() {
  if (!m_hwnd) return;
  platform::ThreadMessageQueue::DestroyWindow(reinterpret_cast<platform::WindowHandle>(m_hwnd));
  m_hwnd = nullptr;
}

bool MessageWindow::HandleMessage(UINT, WPARAM, LPARAM) { return true; }

LRESULT MessageWindow::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
  bool handled = m_handler ? m_handler->handle(message, wParam, lParam)
                           : HandleMessage(message, wParam, lParam);
  if (handled) return 0;
  // Default handling: a hidden window without frame or contents has nothing
  // to do for any message.
  return 0;
}

}  // namespace sWnd
}  // namespace VELK
