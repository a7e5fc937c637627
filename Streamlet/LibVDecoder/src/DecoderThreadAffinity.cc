#include "Streamlet/LibVDecoder/src/DecoderThreadAffinity.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "VELKLog/log.h"
#include "platform/settings.h"

namespace streamlet {

namespace {

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A processor list as sysfs writes it ("0-3,8,10-11").
std::vector<int> ParseCpuList(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ',')) {
    int a = 0, b = 0;
    const int n = std::sscanf(part.c_str(), "%d-%d", &a, &b);
    if (n == 1) b = a;
    if (n < 1 || a < 0 || b < a || b >= CPU_SETSIZE) continue;
    for (int c = a; c <= b; ++c) cpus.push_back(c);
  }
  return cpus;
}

// The allowed processors that come first among their core's allowed
// siblings. Without topology information every processor is its own core.
std::vector<int> FirstOfCore(const std::vector<int>& allowed) {
  std::vector<int> first;
  for (int cpu : allowed) {
    std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list");
    std::string text;
    std::getline(in, text);
    bool lowerSibling = false;
    for (int sibling : ParseCpuList(text))
      if (sibling < cpu && std::binary_search(allowed.begin(), allowed.end(), sibling)) lowerSibling = true;
    if (!lowerSibling) first.push_back(cpu);
  }
  return first;
}

std::string Join(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

cpu_set_t MaskOf(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

bool Pin(pid_t tid, const std::vector<int>& cpus) {
  const cpu_set_t set = MaskOf(cpus);
  return sched_setaffinity(tid, sizeof set, &set) == 0;
}

constexpr auto kReviewEvery = std::chrono::seconds(1);
// Shorter than this, a sample of the processors' idle time tells nothing.
constexpr auto kShortestSample = std::chrono::milliseconds(200);

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

std::string Processors(double n) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", n);
  return text;
}

std::string Shares(const std::vector<std::vector<int>>& shares) {
  std::string s;
  for (const auto& share : shares) s += (s.empty() ? "" : " | ") + (share.empty() ? "-" : Join(share));
  return s;
}

// One read of /proc/self/task in a single getdents64 call. The kernel walks
// the thread list from the first thread, one thread after the other, and
// stops early when the thread it stands on has ended; a further call would
// go on by position in the shortened list and skip a thread. An early stop
// leaves one of two marks: the position counts an entry that was not
// returned (a thread met after it ended), or the last thread returned has
// ended. `whole` is set when neither is there and the buffer was not full:
// the walk then reached the end of the list, and holds every thread that
// lived all through the read.
std::vector<pid_t> ReadThreadList(std::vector<char>& buffer, bool& whole) {
  whole = false;
  std::vector<pid_t> tids;
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tids;
  const ssize_t n = getdents64(fd, buffer.data(), buffer.size());
  const off_t position = n > 0 ? lseek(fd, 0, SEEK_CUR) : -1;
  close(fd);
  if (n <= 0) return tids;
  for (ssize_t at = 0; at < n;) {
    const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
    if (entry->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    at += entry->d_reclen;
  }
  // An entry of a thread takes 32 bytes; with 64 left the buffer had room.
  if (static_cast<size_t>(n) + 64 > buffer.size()) {
    buffer.resize(buffer.size() * 2);
    return tids;
  }
  // "." and ".." come first and count in the position.
  whole = !tids.empty() && position == static_cast<off_t>(tids.size()) + 2 &&
          syscall(SYS_tgkill, getpid(), tids.back(), 0) == 0;
  return tids;
}

}  // namespace

std::vector<pid_t> ProcessThreads() {
  // A read cut short by a thread that ended is read again; under threads
  // that end without pause, after kMostReads reads, every thread any read
  // found.
  constexpr int kMostReads = 100;
  std::vector<char> buffer(64 * 1024);
  std::vector<pid_t> found;
  for (int read = 0; read < kMostReads; ++read) {
    bool whole = false;
    std::vector<pid_t> tids = ReadThreadList(buffer, whole);
    std::sort(tids.begin(), tids.end());
    if (whole) return tids;
    std::vector<pid_t> both;
    std::set_union(found.begin(), found.end(), tids.begin(), tids.end(), std::back_inserter(both));
    found.swap(both);
  }
  return found;
}

std::vector<double> IdleTicksByProcessor(std::istream& stat) {
  std::vector<double> idleTicks;
  std::string line;
  while (std::getline(stat, line)) {
    // "cpuN user nice system idle iowait ...": a digit right after "cpu",
    // else it is the machine's total line ("cpu  user ...", whose first
    // figure "%d" would take for a processor number).
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || !std::isdigit(static_cast<unsigned char>(line[3])))
      continue;
    int cpu = -1;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
    if (std::sscanf(line.c_str() + 3, "%d %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idle, &iowait) !=
            6 ||
        cpu < 0 || cpu >= CPU_SETSIZE)
      continue;
    if (idleTicks.size() <= static_cast<size_t>(cpu)) idleTicks.resize(static_cast<size_t>(cpu) + 1);
    idleTicks[static_cast<size_t>(cpu)] = static_cast<double>(idle + iowait);
  }
  return idleTicks;
}

std::vector<int> MaskProcessors(const cpu_set_t& mask) {
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mask)) cpus.push_back(c);
  return cpus;
}

std::vector<std::vector<int>> ShareOutProcessors(const std::vector<int>& allowed, const std::vector<int>& firstOfCore,
                                                  size_t count) {
  if (count == 0 || allowed.size() < count) return {};
  // One processor per core first, then the cores' other processors.
  std::vector<int> order = firstOfCore;
  for (int c : allowed)
    if (std::find(firstOfCore.begin(), firstOfCore.end(), c) == firstOfCore.end()) order.push_back(c);
  std::vector<std::vector<int>> shares;
  for (size_t k = 0; k < count; ++k) shares.push_back({order[k]});
  return shares;
}

bool KeepApart(double freeProcessors, size_t threads, bool apartNow) {
  if (freeProcessors < 0) return true;
  const double line = static_cast<double>(threads);
  return apartNow ? freeProcessors >= line - 0.5 : freeProcessors >= line + 0.5;
}

DecoderThreadAffinity::Mode DecoderThreadAffinity::ModeFromSettings() {
  const std::string v = velk::platform::SettingString("VELK_STREAM_DECODER_APART", "auto");
  if (v == "1") return Mode::kAlways;
  if (v == "0") return Mode::kNever;
  return Mode::kAuto;
}

DecoderThreadAffinity::DecoderThreadAffinity() : mode_(ModeFromSettings()), last_(TakeSample()) {}

DecoderThreadAffinity::Sample DecoderThreadAffinity::TakeSample() {
  Sample s;
  s.at = std::chrono::steady_clock::now();
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) == 0) s.ownS = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
  static const double tick = 1.0 / static_cast<double>(std::max(1L, sysconf(_SC_CLK_TCK)));
  std::ifstream in("/proc/stat");
  s.idleS = IdleTicksByProcessor(in);
  for (double& idle : s.idleS) idle *= tick;
  return s;
}

double DecoderThreadAffinity::FreeSinceLastSample() {
  const Sample now = TakeSample();
  if (now.at - last_.at < kShortestSample) return -1;  // the sample goes on
  const Sample before = last_;
  last_ = now;
  double idle = 0;
  for (int cpu : allowedList_)
    if (static_cast<size_t>(cpu) < before.idleS.size() && static_cast<size_t>(cpu) < now.idleS.size())
      idle += now.idleS[static_cast<size_t>(cpu)] - before.idleS[static_cast<size_t>(cpu)];
  // What this process used counts as free: it is the decoder's own work.
  const double wall = std::chrono::duration<double>(now.at - before.at).count();
  return std::max(0.0, idle + (now.ownS - before.ownS)) / wall;
}

bool DecoderThreadAffinity::MaskIs(pid_t tid, const cpu_set_t& mask) const {
  cpu_set_t now;
  CPU_ZERO(&now);
  return sched_getaffinity(tid, sizeof now, &now) == 0 && CPU_EQUAL(&now, &mask);
}

void DecoderThreadAffinity::Apply(bool apart) {
  if (apart) {
    for (size_t i = 0; i < shares_.size(); ++i) (void)Pin(i == 0 ? 0 : codecThreads_[i - 1], shares_[i]);
  } else {
    (void)sched_setaffinity(0, sizeof allowed_, &allowed_);
    for (pid_t tid : codecThreads_) (void)sched_setaffinity(tid, sizeof allowed_, &allowed_);
  }
  apart_ = apart;
}

bool DecoderThreadAffinity::NewChoice(const std::string& choice) {
  if (choice == loggedChoice_) return false;
  loggedChoice_ = choice;
  return true;
}

void DecoderThreadAffinity::BeforeOpen() {
  Release();  // the decoder's threads start with the whole set
  tid_ = CurrentTid();
  before_ = ProcessThreads();
  openName_.clear();
  if (mode_ == Mode::kNever) return;
  // The threads the codec starts take this name; a thread that the host
  // starts meanwhile under the host's name (which this thread may carry
  // too) is not one of them. A thread id has at most 7 digits: 15
  // characters.
  char own[16] = {};
  const std::string name = "decoder-" + std::to_string(tid_);
  if (pthread_getname_np(pthread_self(), own, sizeof own) != 0 || pthread_setname_np(pthread_self(), name.c_str()) != 0)
    return;
  ownName_ = own;
  openName_ = name;
}

void DecoderThreadAffinity::AfterOpen(bool opened) {
  if (tid_ != CurrentTid()) return;
  const std::string name = std::move(openName_);
  openName_.clear();
  if (!name.empty()) (void)pthread_setname_np(pthread_self(), ownName_.c_str());
  std::vector<pid_t> before = std::move(before_);
  before_.clear();
  // Without a name of its own for the open, the codec's threads cannot be
  // told from the host's: none is taken.
  if (!opened || mode_ == Mode::kNever || name.empty()) return;
  codecThreads_.clear();
  for (pid_t tid : ProcessThreads())
    if (!std::binary_search(before.begin(), before.end(), tid) && ThreadName(tid) == name)
      codecThreads_.push_back(tid);
  if (codecThreads_.empty()) return;  // a decoder of one thread: nothing to keep apart

  CPU_ZERO(&allowed_);
  if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
  allowedList_ = MaskProcessors(allowed_);
  const size_t threads = codecThreads_.size() + 1;
  shares_ = ShareOutProcessors(allowedList_, FirstOfCore(allowedList_), threads);
  if (shares_.empty()) {
    if (NewChoice("few " + std::to_string(threads) + " of " + Join(allowedList_)))
      LOG(INFO) << "decoder threads left to the scheduler: " << threads << " threads, " << allowedList_.size()
                << " processors allowed";
    return;
  }
  // Too short a time since the last look (a decoder opened again right
  // after a review): as the last review found.
  const double free = FreeSinceLastSample();
  if (free >= 0) lastFound_ = KeepApart(free, threads, lastFound_);
  managing_ = true;
  Apply(mode_ == Mode::kAlways || lastFound_);
  if (NewChoice(Choice()))
    LOG(INFO) << "decoder threads " << (apart_ ? "kept apart on processors " : "left to the scheduler for now: ")
              << (apart_ ? Shares(shares_)
                         : free >= 0 ? Processors(free) + " processors free" : std::string("too few processors free"))
              << " (" << threads << " threads, decoder thread first; allowed " << Join(allowedList_) << ")";
}

std::string DecoderThreadAffinity::Choice() const {
  return (apart_ ? "apart " + Shares(shares_) : std::string("loose ") + std::to_string(shares_.size())) + " of " +
         Join(allowedList_);
}

void DecoderThreadAffinity::Review() {
  if (!managing_ || mode_ != Mode::kAuto || tid_ != CurrentTid()) return;
  if (std::chrono::steady_clock::now() - last_.at < kReviewEvery) return;
  const double free = FreeSinceLastSample();
  if (free < 0) return;
  const bool apart = KeepApart(free, shares_.size(), apart_);
  lastFound_ = apart;
  if (apart == apart_) return;
  // Someone else set this thread's mask: theirs stays.
  if (!MaskIs(0, apart_ ? MaskOf(shares_[0]) : allowed_)) return;
  Apply(apart);
  if (NewChoice(Choice()))
    LOG(INFO) << "decoder threads " << (apart ? "kept apart again: " : "left to the scheduler: ") << Processors(free)
              << " processors free for " << shares_.size() << " threads";
}

void DecoderThreadAffinity::Release() {
  if (!managing_ || tid_ != CurrentTid()) return;
  managing_ = false;
  // A mask that is no longer ours was set by someone else: it stays.
  for (size_t i = 0; apart_ && i < shares_.size(); ++i) {
    const pid_t tid = i == 0 ? 0 : codecThreads_[i - 1];
    if (MaskIs(tid, MaskOf(shares_[i]))) (void)sched_setaffinity(tid, sizeof allowed_, &allowed_);
  }
  codecThreads_.clear();
  apart_ = false;
}

}  // namespace streamlet
