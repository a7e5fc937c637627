/*
 * Wraps a WinUIMessagePump in a MessageLoop of the UI type and forwards observer registration to
 * that pump.
 */
#include "base/framework/ui_message_loop.h"

namespace nbase {

UIMessageLoop::UIMessageLoop() : MessageLoop(kUIMessageLoop, std::make_shared<WinUIMessagePump>()) {}

UIMessageLoop::~UIMessageLoop() = default;

UIMessageLoop* UIMessageLoop::current() {
  MessageLoop* loop = MessageLoop::current();
  return loop ? loop->ToUIMessageLoop() : nullptr;
}

void UIMessageLoop::AddUIObserver(WinUIMessagePump::UIObserver* observer) {
  ui_pump()->AddUIObserver(observer);
}

void UIMessageLoop::RemoveUIObserver(WinUIMessagePump::UIObserver* observer) {
  ui_pump()->RemoveUIObserver(observer);
}

// The downcast holds because the constructor always installs a WinUIMessagePump.
WinUIMessagePump* UIMessageLoop::ui_pump() const { return static_cast<WinUIMessagePump*>(pump()); }

}  // namespace nbase
