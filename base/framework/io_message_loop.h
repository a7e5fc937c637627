// IOMessageLoop: a MessageLoop whose pump sleeps in epoll.
#pragma once

#include "base/framework/message_loop.h"
#include "base/framework/win_io_message_pump.h"

namespace nbase {

class IOMessageLoop : public MessageLoop {
 public:
  IOMessageLoop();
  ~IOMessageLoop() override;

  // The current loop as an IO loop, null when it is none.
  static IOMessageLoop* current();
};

}  // namespace nbase
