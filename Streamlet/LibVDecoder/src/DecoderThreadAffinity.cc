#include "Streamlet/LibVDecoder/src/DecoderThreadAffinity.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "VELKLog/log.h"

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

bool Pin(pid_t tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(tid, sizeof set, &set) == 0;
}

}  // namespace

std::vector<pid_t> ProcessThreads() {
  std::vector<pid_t> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

std::vector<int> MaskProcessors(const cpu_set_t& mask) {
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mask)) cpus.push_back(c);
  return cpus;
}

std::vector<int> SpreadProcessors(const std::vector<int>& allowed, const std::vector<int>& firstOfCore,
                                  size_t count) {
  if (count == 0 || allowed.size() < count) return {};
  const std::vector<int>& pool = firstOfCore.size() >= count ? firstOfCore : allowed;
  std::vector<int> chosen;
  for (size_t i = 0; i < count; ++i) chosen.push_back(pool[i * pool.size() / count]);
  return chosen;
}

void DecoderThreadAffinity::BeforeOpen() {
  Release();  // the decoder's threads start with the whole set
  tid_ = CurrentTid();
  before_ = ProcessThreads();
}

void DecoderThreadAffinity::AfterOpen() {
  chosen_.clear();
  if (tid_ != CurrentTid()) return;
  const std::string name = ThreadName(tid_);
  std::vector<pid_t> codecThreads;
  for (pid_t tid : ProcessThreads())
    if (!std::binary_search(before_.begin(), before_.end(), tid) && ThreadName(tid) == name)
      codecThreads.push_back(tid);
  before_.clear();
  if (codecThreads.empty()) return;  // a decoder of one thread: nothing to keep apart

  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return;
  const std::vector<int> allowed = MaskProcessors(mask);
  const size_t threads = codecThreads.size() + 1;
  const std::vector<int> cpus = SpreadProcessors(allowed, FirstOfCore(allowed), threads);
  if (cpus.empty()) {
    LOG(INFO) << "decoder threads left to the scheduler: " << threads << " threads, " << allowed.size()
              << " processors allowed";
    return;
  }
  if (!Pin(0, cpus[0])) {
    LOG(WARNING) << "decoder threads left to the scheduler: processor " << cpus[0] << " refused (" << std::strerror(errno)
                 << ")";
    return;
  }
  saved_ = mask;
  pinned_ = true;
  pinnedCpu_ = cpus[0];
  chosen_ = cpus;
  for (size_t i = 0; i < codecThreads.size(); ++i)
    if (!Pin(codecThreads[i], cpus[i + 1])) chosen_[i + 1] = -1;  // a thread that is gone already
  LOG(INFO) << "decoder threads on processors " << Join(chosen_) << " (decoder thread first; allowed "
            << Join(allowed) << ")";
}

void DecoderThreadAffinity::Release() {
  if (!pinned_ || tid_ != CurrentTid()) return;
  pinned_ = false;
  cpu_set_t now;
  CPU_ZERO(&now);
  // A mask that is no longer the pin was set by someone else: it stays.
  if (sched_getaffinity(0, sizeof now, &now) != 0 || CPU_COUNT(&now) != 1 || !CPU_ISSET(pinnedCpu_, &now)) return;
  (void)sched_setaffinity(0, sizeof saved_, &saved_);
}

}  // namespace streamlet
