// Keeps the decoder's threads apart. FFmpeg's slice threads hand each
// picture over row by row; when the scheduler stacks two of them on one
// processor, the rows wait for each other and a picture takes nearly as
// long as with one thread. So the thread that opens the decoder and the
// slice threads FFmpeg starts for it each get a processor of their own
// among those the opening thread may use (one each: with two each the
// pictures came out later, README.md).
//
// A thread held to its processor cannot move away from other programs' work on
// it: on a machine whose processors are taken by other work the threads do
// better where the scheduler puts them. So this holds only while the
// machine leaves at least as many processors free as the decoder has
// threads (reviewed every second from the processors' idle time and this
// process's own CPU time); otherwise every thread has the whole set again.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace streamlet {

// Ids of this process's threads (/proc/self/task), ascending: every thread
// that lives all through the call. A thread that ends meanwhile can cut the
// kernel's walk of the list short; such a read is made again.
std::vector<pid_t> ProcessThreads();

// Idle time (idle + iowait, in clock ticks) by processor number, from the
// "cpuN ..." lines of /proc/stat; the machine's total line ("cpu  ...")
// and lines that are not read whole are left out (their processors read 0).
std::vector<double> IdleTicksByProcessor(std::istream& stat);

// The processors of `mask`, ascending.
std::vector<int> MaskProcessors(const cpu_set_t& mask);

// `allowed` (ascending) shared out among `count` threads: one processor
// each, one processor per core first (`firstOfCore`: the processors that
// come first among their core's allowed siblings), so the threads are on
// distinct cores while there are enough. Empty when `allowed` holds fewer
// than `count`.
std::vector<std::vector<int>> ShareOutProcessors(const std::vector<int>& allowed, const std::vector<int>& firstOfCore,
                                                 size_t count);

// Whether `threads` threads are kept apart when the machine's other work
// leaves `freeProcessors` processors free (negative: not known yet, they
// are). `apartNow`: the present state, kept until the free processors are
// half a processor beyond the line either way.
bool KeepApart(double freeProcessors, size_t threads, bool apartNow);

class DecoderThreadAffinity {
 public:
  // VELK_STREAM_DECODER_APART: "auto" (default) keeps the threads apart
  // while enough processors are free, "1" always, "0" never.
  enum class Mode { kAuto, kAlways, kNever };
  static Mode ModeFromSettings();

  DecoderThreadAffinity();

  // On the thread that opens the decoder, right before the open: notes the
  // threads that exist (and gives back an earlier decoder's shares), and
  // gives this thread a name of its own for the open ("decoder-<id>").
  void BeforeOpen();
  // Right after the open, on the same thread (`opened`: whether it
  // succeeded): the threads started since BeforeOpen under the open's name
  // are the decoder's (a new thread takes its creator's name; the host's
  // threads started meanwhile carry names of their own). This thread has
  // its name back. With at least as many processors in this thread's set
  // as threads, and free ones, each gets its share (too short a time since
  // the last look: as that look found; none yet: they do). Logs the choice
  // when it is not the one logged last.
  void AfterOpen(bool opened = true);
  // Before each decode, on the opening thread: at most once a second,
  // keeps the threads apart or lets them loose as the free processors say
  // (logged when it changes). A mask that someone else changed meanwhile is
  // left alone.
  void Review();
  // On the opening thread, before the decoder goes or when this thread
  // ends while the decoder stays (a stop and start of the decoder thread):
  // every thread held to a processor (this one and the decoder's) gets its
  // set back, unless someone else changed its mask meanwhile.
  void Release();

  bool Apart() const { return apart_; }

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at{};
    std::vector<double> idleS;  // idle time by processor, seconds
    double ownS = 0;            // CPU time of this process, seconds
  };
  static Sample TakeSample();
  // Free processors since the last sample (negative: too short to tell).
  double FreeSinceLastSample();
  bool MaskIs(pid_t tid, const cpu_set_t& mask) const;
  void Apply(bool apart);
  // True when `choice` is not the choice logged last, which it becomes: a
  // decoder opened again and again (a sender of bad frames) says it once.
  bool NewChoice(const std::string& choice);
  // The present choice, as NewChoice compares it.
  std::string Choice() const;

  Mode mode_;
  pid_t tid_ = 0;
  std::string ownName_;   // the opening thread's name, during the open
  std::string openName_;  // its name for the open
  std::vector<pid_t> before_;
  std::vector<pid_t> codecThreads_;
  cpu_set_t allowed_{};  // the opening thread's set before the open
  std::vector<int> allowedList_;
  std::vector<std::vector<int>> shares_;  // the opening thread's first
  bool managing_ = false;  // a decoder with threads of its own is open
  bool apart_ = false;
  bool lastFound_ = true;  // what the last look at the load found (none yet: apart)
  std::string loggedChoice_;
  Sample last_;
};

}  // namespace streamlet
