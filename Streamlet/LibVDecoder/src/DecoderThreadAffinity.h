// Keeps the decoder's threads on processors of their own. FFmpeg's slice
// threads hand each picture over row by row; when the scheduler stacks two
// of them on one processor, the rows wait for each other and a picture
// takes nearly as long as with one thread. So the thread that opens the
// decoder and the slice threads FFmpeg starts for it each get a distinct
// processor of those the thread may use, spread over the set.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace streamlet {

// Ids of this process's threads (/proc/self/task).
std::vector<pid_t> ProcessThreads();

// The processors of `mask`, in ascending order.
std::vector<int> MaskProcessors(const cpu_set_t& mask);

// `count` distinct processors of `allowed` (ascending), spread over it:
// one per core first (`firstOfCore`: the processors that come first among
// their core's siblings), evenly spaced. Empty when `allowed` holds fewer
// than `count`.
std::vector<int> SpreadProcessors(const std::vector<int>& allowed, const std::vector<int>& firstOfCore,
                                  size_t count);

class DecoderThreadAffinity {
 public:
  // On the thread that opens the decoder, right before the open: notes the
  // threads that exist.
  void BeforeOpen();
  // Right after the open, on the same thread: the threads started since
  // BeforeOpen under this thread's name are the decoder's (a new thread
  // takes its creator's name). This thread and those get one processor each
  // from this thread's set; with fewer processors than threads every mask
  // stays as it was. Logs the choice once.
  void AfterOpen();
  // After the decoder (and with it its threads) is gone: gives the calling
  // thread back its set, unless someone else changed its mask meanwhile or
  // another thread calls.
  void Release();

  // The processors chosen at the last AfterOpen, the opening thread's first
  // (empty: the masks were left alone).
  const std::vector<int>& Chosen() const { return chosen_; }

 private:
  pid_t tid_ = 0;
  std::vector<pid_t> before_;
  cpu_set_t saved_{};
  bool pinned_ = false;
  int pinnedCpu_ = -1;
  std::vector<int> chosen_;
};

}  // namespace streamlet
