#include "libs/LibBaseext/NKMsgFrameThread.h"

#include "VELKLog/log.h"
#include "base/framework/ui_message_loop.h"
#include "base/thread/thread_map.h"
#include "platform/thread_message_queue.h"

NKMsgFrameThread::NKMsgFrameThread(const char* name) : nbase::FrameworkThread(name) {}

NKMsgFrameThread::~NKMsgFrameThread() {
  if (m_abandoned && HasThread()) {
    LOG(WARNING) << "[" << thread_name()
                 << "] waiting for the thread that did not stop in time before its object goes";
  }
  nbase::FrameworkThread::Stop();
}

bool NKMsgFrameThread::Start() {
  if (m_abandoned && HasThread()) return false;
  m_abandoned = false;
  return StartWithLoop(nbase::MessageLoop::kUIMessageLoop);
}

void NKMsgFrameThread::Stop(DWORD timeoutMs) {
  if (!HasThread()) return;  // never started, or stopped already
  const uint32_t tid = thread_id();
  if (tid != 0 && tid == nbase::Thread::CurrentId()) {
    // A thread cannot wait for itself: it only quits its loop.
    StopSoon();
    return;
  }
  if (!m_abandoned) {
    StopSoon();
    if (tid != 0) platform::ThreadMessageQueue::PostToThread(tid, WM_QUIT, 0, 0);
  }
  // A thread given up on earlier gets another chance to be joined here.
  if (WaitForExit(timeoutMs)) {
    m_abandoned = false;
    nbase::FrameworkThread::Stop();  // joined already; resets the run state
    return;
  }
  if (m_abandoned) return;
  LOG(ERROR) << "wait thread stop timeout, TerminateThread! entry cleaning:" << "["
             << (m_cleaning ? "true" : "false") << "]" << "[" << thread_name() << "]tid:" << tid
             << "]";
  // Never killed: it may hold locks. It is left to finish on its own.
  m_abandoned = true;
}

bool NKMsgFrameThread::IsRunning() const { return thread_id() != 0 && !m_abandoned; }

BOOL NKMsgFrameThread::PostThreadMsg(UINT msg, WPARAM wParam, LPARAM lParam) {
  const uint32_t tid = thread_id();
  if (tid == 0) return FALSE;
  return platform::ThreadMessageQueue::PostToThread(tid, msg, wParam, lParam) ? TRUE : FALSE;
}

void NKMsgFrameThread::Init() {
  m_cleaning = false;
  if (nbase::UIMessageLoop* loop = nbase::UIMessageLoop::current()) loop->AddUIObserver(this);
}

void NKMsgFrameThread::Cleanup() {
  m_cleaning = true;
  if (nbase::UIMessageLoop* loop = nbase::UIMessageLoop::current()) loop->RemoveUIObserver(this);
  nbase::ThreadMap::UnregisterThread();
}

void NKMsgFrameThread::PreProcessMessage(const platform::ThreadMessage& msg) {
  HandleMsg(msg.message, msg.wParam, msg.lParam);
}

void NKMsgFrameThread::PostProcessMessage(const platform::ThreadMessage& /*msg*/) {}
