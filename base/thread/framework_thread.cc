#include "base/thread/framework_thread.h"

#include <typeinfo>

#include "VELKLog/log.h"
#include "base/framework/message_loop_proxy.h"
#include "base/thread/thread_map.h"

namespace nbase {

namespace {
thread_local ThreadTlsData* t_tls_data = nullptr;
}  // namespace

FrameworkThread::FrameworkThread(const char* name)
    : event_(false, false), name_(name ? name : "") {}

FrameworkThread::~FrameworkThread() {
  if (running_ && HasThread() && is_subclass_) {
    // The subclass part is gone already; its Cleanup and its posted work can
    // no longer run safely. Subclasses call Stop() in their destructor.
    LOG(ERROR) << "framework thread [" << name_
               << "] still running when its base is destroyed; stop it in the subclass destructor";
  }
  Stop();
}

bool FrameworkThread::StartWithLoop(uint32_t type, Dispatcher* /*dispatcher*/) {
  if (message_loop() != nullptr) return false;
  // A thread that ended its own loop is joined before the next start.
  if (HasThread()) Close();
  quitting_ = false;
  loop_type_ = type;
  is_subclass_ = typeid(*this) != typeid(FrameworkThread);
  if (!Create()) return false;
  event_.Wait();
  running_ = true;
  return true;
}

bool FrameworkThread::RunOnMainThread(uint32_t type, Dispatcher* /*dispatcher*/) {
  if (message_loop() != nullptr || HasThread()) return false;
  loop_type_ = type;
  is_subclass_ = false;  // no thread of its own outlives this call
  quitting_ = false;
  running_ = true;
  Run();
  event_.Reset();  // nobody waited for the start-up signal
  running_ = false;
  quitting_ = false;
  return true;
}

void FrameworkThread::StopSoon() {
  if (quitting_.load() || message_loop() == nullptr || !proxy_) return;
  quitting_ = true;
  // Through the proxy: the loop may be ending on its own thread right now;
  // a post after it is gone is refused instead of touching freed memory.
  proxy_->PostNonNestableTask(ToWeakCallback([] {
    if (MessageLoop* loop = MessageLoop::current()) loop->Quit();
  }));
}

void FrameworkThread::Stop() {
  if (!running_) return;
  if (HasThread() && CurrentId() == thread_id()) {
    LOG(ERROR) << "framework thread [" << name_ << "] cannot stop itself; quitting its loop instead";
    StopSoon();
    return;
  }
  if (!HasThread() && message_loop() != nullptr) {
    // Running on a thread that is not ours (RunOnMainThread): ask it to end.
    StopSoon();
    return;
  }
  StopSoon();
  Close();
  running_ = false;
  quitting_ = false;
}

int FrameworkThread::GetManagedThreadId() {
  ThreadTlsData* tls = t_tls_data;
  if (!tls || tls->managed < 1) return -1;
  return tls->managed_thread_id;
}

FrameworkThread* FrameworkThread::current() {
  ThreadTlsData* tls = t_tls_data;
  return tls ? tls->self : nullptr;
}

ThreadTlsData* FrameworkThread::GetTlsData() { return t_tls_data; }

void FrameworkThread::Run() {
  std::unique_ptr<ThreadTlsData> own_tls;
  if (!t_tls_data) {
    own_tls = std::make_unique<ThreadTlsData>();
    own_tls->self = this;
    t_tls_data = own_tls.get();
  }
  set_thread_id(CurrentId());

  std::unique_ptr<MessageLoop> loop;
  switch (loop_type_) {
    case MessageLoop::kIOMessageLoop:
      loop = std::make_unique<IOMessageLoop>();
      break;
    case MessageLoop::kUIMessageLoop:
      loop = std::make_unique<UIMessageLoop>();
      break;
    default:
      loop = std::make_unique<MessageLoop>();
      break;
  }
  proxy_ = loop->message_loop_proxy();
  message_loop_.store(loop.get(), std::memory_order_release);

  Init();
  event_.Signal();

  loop->Run();

  Cleanup();
  ThreadMap::RemoveCurrentThread();

  message_loop_.store(nullptr, std::memory_order_release);
  loop.reset();
  set_thread_id(0);

  t_tls_data = nullptr;
}

}  // namespace nbase
