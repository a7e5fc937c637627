/*
 * Runs one watch thread per Start. The thread reports the process id once as found, then waits on
 * the process's descriptor in 50 ms slices, checking the stop event between slices, and posts the
 * end message when the process is gone. Start stores the id and the notify target before creating
 * the thread that reads them; Stop sets the event and joins the thread. While the process cannot
 * be opened, the thread retries every kIdleWaitMs until it is stopped.
 */
#include "Streamlet/LibAdb/src/ScrcpyProcessMonitorThread.h"

#include <poll.h>

#include "ROVAREV/src/subsystem/process/ProcessHandle.h"
#include "VELKLog/log.h"
#include "platform/thread_message_queue.h"

namespace {

// How often the wait on the process looks at the stop event.
constexpr int kStopCheckMs = 50;
constexpr DWORD kIdleWaitMs = 1000;

const char* PostErrorText(bool posted) { return posted ? "success" : "the thread has no message queue"; }

}  // namespace

ScrcpyProcessMonitorThread::~ScrcpyProcessMonitorThread() { Stop(); }

bool ScrcpyProcessMonitorThread::Start(uint32_t processId, uint32_t notifyThreadId, uint32_t notifyMsg) {
  if (running_) return true;
  pidToWatch_ = processId;
  notifyThreadId_ = notifyThreadId;
  notifyMsg_ = notifyMsg;
  // Reset before Create so that a stop left set by an earlier Stop does not end the new thread at
  // its first check.
  stopEvent_.Reset();
  Close();  // a watch that ended by itself is joined before the next one
  const bool created = Create();
  running_ = created;
  LOG(INFO) << "create ProcessMonitorThread :" << "[" << (created ? "true" : "false") << "]"
            << " tid:" << thread_id() << " notify tid:" << notifyThreadId
            << " notify msg:" << notifyMsg;
  return created;
}

void ScrcpyProcessMonitorThread::Stop() {
  if (!running_) return;
  running_ = false;
  LOG(INFO) << "stop ProcessMonitorThread";
  watchedPid_ = 0;
  stopEvent_.Set();
  Close();
}

void ScrcpyProcessMonitorThread::Run() {
  LOG(INFO) << "entry";
  // Both a thread and a message are needed; with either at 0 the watch still runs but posts
  // nothing.
  const bool notify = notifyThreadId_ != 0 && notifyMsg_ != 0;
  while (stopEvent_.IsValid()) {
    const uint32_t pid = pidToWatch_;
    // The found message goes out once per id, because watchedPid_ equals pidToWatch_ on every
    // later turn.
    if (pid != 0 && pid != watchedPid_) {
      LOG(INFO) << "find pid:" << pid << " cur monitor pid:" << watchedPid_ << " exename:" << exeName_;
      watchedPid_ = pid;
      if (notify) {
        const bool posted = platform::ThreadMessageQueue::PostToThread(notifyThreadId_, notifyMsg_, 1,
                                                                       static_cast<LPARAM>(pid));
        LOG(INFO) << "found!!! PostThreadMessage :" << "[" << posted << "]" << " to tid:"
                  << notifyThreadId_ << " error:" << PostErrorText(posted);
      }
    }
    VELK::sSubSystem::ProcessHandle process(watchedPid_, 0x1FFFFF /* all access */, FALSE);
    if (process.handle()) {
      // Wait for whichever comes first: the stop event or the process's end.
      bool ended = false;
      for (;;) {
        pollfd p{process.fd(), POLLIN, 0};
        // The process descriptor becoming ready within the slice is taken as the process's end.
        if (poll(&p, 1, kStopCheckMs) > 0) {
          ended = true;
          break;
        }
        // A zero wait only samples the event, so a Stop is seen within about kStopCheckMs.
        if (stopEvent_.Wait(0) == WAIT_OBJECT_0) break;
      }
      if (!ended) {
        LOG(INFO) << "signal nexit";
        // Stopped before the process ended, so no end message is posted.
        break;
      }
      if (notify) {
        const bool posted = platform::ThreadMessageQueue::PostToThread(notifyThreadId_, notifyMsg_, 0, 0);
        LOG(INFO) << "killed!!! PostThreadMessage :" << "[" << posted << "]" << " to tid:"
                  << notifyThreadId_ << " error:" << PostErrorText(posted);
      }
      // Both ids are cleared so that the next watch starts from nothing and reports its process as
      // found again.
      pidToWatch_ = 0;
      watchedPid_ = 0;
      break;
    }
    LOG(INFO) << "null handle proc:" << process.handle() << " exename:" << exeName_;
    // No handle: waits up to kIdleWaitMs for a stop, then tries the same id again.
    if (stopEvent_.Wait(kIdleWaitMs) == WAIT_OBJECT_0) {
      LOG(INFO) << "exit Processmonitorthread";
      break;
    }
  }
  LOG(INFO) << "leave";
}
