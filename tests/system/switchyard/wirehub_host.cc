// A small host that opens the device channel the way Panelhost does (it
// links libWirehub.so and calls InitChannel), so that Wirehub's supervision
// starts Switchyard during the camera bar's set-up. It reports on standard
// output, one line each:
//   ready
//   msg <id> <json>                    a channel message from Wirehub
// Like Panelhost's status loop it sends the heartbeat request (id 11), which
// brings the bar's set-up state into Wirehub. It ends when its standard
// input closes; then, as Panelhost does at its exit, it closes the channel
// (which ends the supervision) and ends the Switchyard it supervised: the one
// at the path Wirehub was told to start.
#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Wirehub.h"
#include "platform/process.h"

namespace {

std::mutex g_out_lock;
void Out(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_out_lock);
  fputs((line + "\n").c_str(), stdout);
  fflush(stdout);
}

// Ends our processes running the executable at `path` (exact path, so the
// copies other tests start elsewhere are left alone).
void EndProcessesAt(const std::string& path) {
  std::vector<velk::platform::ProcessEntry> procs;
  if (path.empty() || !velk::platform::ListProcesses(&procs)) return;
  for (const auto& p : procs) {
    char exe[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(p.pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    std::string target(exe, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
      target.resize(target.size() - deleted.size());
    if (target == path) velk::platform::KillOwnProcess(p.pid);
  }
}

}  // namespace

int main() {
  std::atomic<bool> stop{false};
  Wirehub::Instance().InitChannel([](int id, const std::string& json) {
    Out("msg " + std::to_string(id) + " " + json);
    return 0;
  });
  Out("ready");
  std::thread heartbeat([&stop] {
    for (int seq = 1; !stop.load(); ++seq) {
      Wirehub::Instance().PushMsg(11, "{\"cmd\":11,\"seq\":" + std::to_string(seq) + ",\"type\":0}");
      for (int i = 0; i < 10 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  stop = true;
  heartbeat.join();
  Wirehub::Instance().Close();
  const char* switchyard = getenv("VELK_WIREHUB_SWITCHYARD_NAME");
  if (switchyard && switchyard[0] == '/') EndProcessesAt(switchyard);
  return 0;
}
