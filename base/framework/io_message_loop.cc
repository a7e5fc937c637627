/*
 * Builds a MessageLoop of the IO type around a WinIOMessagePump, and returns the current loop as
 * one only when its type matches.
 */
#include "base/framework/io_message_loop.h"

namespace nbase {

IOMessageLoop::IOMessageLoop() : MessageLoop(kIOMessageLoop, std::make_shared<WinIOMessagePump>()) {}

IOMessageLoop::~IOMessageLoop() = default;

IOMessageLoop* IOMessageLoop::current() {
  MessageLoop* loop = MessageLoop::current();
  return loop ? loop->ToIOMessageLoop() : nullptr;
}

}  // namespace nbase
