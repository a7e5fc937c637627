// A host that leaves main with the channel running and a device attached:
// the process must end cleanly (exit code 0, no crash at static destruction).
// The host runs in a child; the parent removes the test's folder once the
// child has ended, so nothing the channel still writes on its way out stays.
#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "Wirehub.h"
#include "tests/peers/device/device_sim.h"
#include "tests/support/test_support.h"

namespace {

int Host(const std::string& root) {
  std::filesystem::create_directories(root + "/sys/bus/usb/devices");
  std::filesystem::create_directories(root + "/dev");
  // Named objects in a runtime folder of the test's own.
  std::filesystem::create_directories(root + "/run");
  std::filesystem::permissions(root + "/run", std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  setenv("VELK_ROOT", (root + "/velk").c_str(), 1);
  setenv("VELK_SYSFS_ROOT", (root + "/sys").c_str(), 1);
  setenv("VELK_DEV_ROOT", (root + "/dev").c_str(), 1);
  setenv("VELK_UEVENT_SOCKET", (root + "/uevent.sock").c_str(), 1);
  setenv("VELK_WIREHUB_SWITCHYARD_NAME", "wirehub_exit_no_switchyard", 1);
  setenv("VELK_WIREHUB_CH567_READ_TIMEOUT_MS", "300", 1);

  static devsim::Options opt;
  opt.kind = devsim::Kind::kCh567;
  static devsim::Device bridge(opt);  // outlives the channel
  if (!bridge.Plug()) return 2;
  static std::atomic<bool> ready{false};
  Wirehub::Instance().InitChannel([](int id, const std::string&) {
    if (id == 0) ready = true;
    return 0;
  });
  for (int i = 0; i < 1500 && !ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!ready) return 3;
  for (int i = 0; i < 20; ++i) Wirehub::Instance().PushMsg(1, R"({"cmd":1,"type":2,"volume":5})");
  return 0;  // the channel is still running
}

}  // namespace

int main() {
  const velk_test::TempDir root("wirehub_exit");  // removed when main returns
  if (root.path().empty()) return 1;
  const pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child == 0) exit(Host(root.path()));  // leaves through the static destructors
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "the host ended by signal %d\n", WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "the host exited with %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 1;
  }
  return 0;
}
