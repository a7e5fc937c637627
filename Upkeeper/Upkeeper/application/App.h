// The application thread of the background mode: start-up housekeeping and
// the version check.
#pragma once

#include <memory>

#include "libs/LibBaseext/NKMsgFrameThread.h"

namespace upkeeper {

class App : public NKMsgFrameThread {
 public:
  static constexpr int kThreadId = 0;
  static constexpr size_t kVersionFoldersKept = 2;

  static std::shared_ptr<App> GetInstance();
  App();
  ~App() override;

 protected:
  void Init() override;
  void Cleanup() override;
};

}  // namespace upkeeper
