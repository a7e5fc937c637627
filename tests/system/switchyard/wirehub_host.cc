// A small host that opens the device channel the way Panelhost does (it
// links libWirehub.so and calls InitChannel), so that Wirehub's supervision
// starts Switchyard during the camera bar's set-up. It reports on standard
// output, one line each:
//   ready
//   msg <id> <json>                    a channel message from Wirehub
// Like Panelhost's status loop it sends the heartbeat request (id 11), which
// brings the bar's set-up state into Wirehub. It ends when its standard
// input closes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "Wirehub.h"

namespace {

std::mutex g_out_lock;
void Out(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_out_lock);
  fputs((line + "\n").c_str(), stdout);
  fflush(stdout);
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
  return 0;
}
