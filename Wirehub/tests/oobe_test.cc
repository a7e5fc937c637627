// The supervision of Switchyard while the camera bar runs its set-up, with
// a stand-in Switchyard beside the test program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Wirehub.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "test_support.h"
#include "tests/peers/device/device_sim.h"
#include "tests/support/gtest_support.h"

namespace {

const std::string kName = "wirehub_oobe_switchyard";
const std::string kRoot = (setenv("VELK_WIREHUB_SWITCHYARD_NAME", kName.c_str(), 1),
                           wirehub_test::SetUpEnvironment());

std::vector<pid_t> Running() {
  std::vector<velk::platform::ProcessEntry> all;
  velk::platform::ListProcesses(&all);
  std::vector<pid_t> out;
  for (auto& p : all)
    if (velk::platform::ProcessNameMatches(p.exe_name, kName)) out.push_back(p.pid);
  return out;
}

// The library ends the stand-in by name and the tests count it by name:
// only in a PID namespace of the test's own are those its own processes.
#define NEEDS_OWN_PID_NAMESPACE() \
  if (!velk_test::InOwnPidNamespace()) VELK_SKIP_OR_FAIL(velk_test::kNeedsOwnPidNamespace)

bool Exists(pid_t pid) {
  struct stat st;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

TEST(OobeSupervision, StartedOnceRestartedAndKilledForOtherDevices) {
  NEEDS_OWN_PID_NAMESPACE();
  wirehub_test::Host host;
  wirehub_test::LogCapture log;
  devsim::Device bar(devsim::Options{});
  ASSERT_TRUE(wirehub_test::Plug(bar));
  ASSERT_TRUE(wirehub_test::StartChannel(host.Callback()));
  ASSERT_TRUE(host.WaitFor(0, R"({"cmd":0,"isReady":1})"));

  // without the set-up nothing is started
  bar.SetCamera(true);
  Wirehub::Instance().PushMsg(11, R"({"cmd":11,"type":0})");
  ASSERT_TRUE(host.WaitFor(21, R"({"camerastatus":1,"cmd":21})"));
  EXPECT_TRUE(Running().empty());

  bar.SetOobe(true);
  Wirehub::Instance().PushMsg(11, R"({"cmd":11,"type":0})");
  ASSERT_TRUE(host.WaitFor(0, R"({"cmd":0,"isReady":2})"));
  ASSERT_TRUE(wirehub_test::WaitUntil([] { return Running().size() == 1; }));
  pid_t first = Running()[0];
  EXPECT_EQ(log.Count(google::GLOG_ERROR, "Switchyard path:" + platform::paths::ExecutableDir() + "/" + kName), 1u);
  // several supervision periods later it is still the one process
  ASSERT_TRUE(log.WaitFor(google::GLOG_INFO, "get switchyard.exe pid:" + std::to_string(first)));
  for (int i = 0; i < 5; ++i) Wirehub::Instance().PushMsg(11, R"({"cmd":11,"type":0})");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Running(), std::vector<pid_t>{first});

  // killed by hand: a new one runs, and the ended one is reaped
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(wirehub_test::WaitUntil([&] {
    auto r = Running();
    return r.size() == 1 && r[0] != first;
  }));
  EXPECT_TRUE(wirehub_test::WaitUntil([&] { return !Exists(first); }));

  // a CH567 bridge becomes the channel's device: Switchyard is ended, also
  // when started again by hand
  devsim::Options bridge_opt;
  bridge_opt.kind = devsim::Kind::kCh567;
  devsim::Device bridge(bridge_opt);
  ASSERT_TRUE(wirehub_test::Plug(bridge));
  ASSERT_TRUE(wirehub_test::WaitUntil([] { return Running().empty(); }));
  velk::platform::SpawnOptions opt;
  opt.argv = {platform::paths::ExecutableDir() + "/" + kName};
  pid_t by_hand = velk::platform::SpawnProcess(opt);
  ASSERT_GT(by_hand, 0);
  EXPECT_TRUE(wirehub_test::WaitUntil([&] { return Running().empty() && !Exists(by_hand); }));
  EXPECT_GE(log.Count(google::GLOG_INFO, "kill switchyard.exe, type:1"), 1u);

  bridge.Unplug();
  bar.Unplug();
  ASSERT_TRUE(host.WaitFor(0, R"({"cmd":0,"isReady":0})"));

  // the same with an Android device as the channel's device
  devsim::Options android_opt;
  android_opt.kind = devsim::Kind::kAndroid;
  devsim::Device android(android_opt);
  host.Clear();
  ASSERT_TRUE(wirehub_test::Plug(android));
  ASSERT_TRUE(host.WaitFor(0, R"({"cmd":0,"isReady":1})"));
  by_hand = velk::platform::SpawnProcess(opt);
  ASSERT_GT(by_hand, 0);
  EXPECT_TRUE(wirehub_test::WaitUntil([&] { return Running().empty() && !Exists(by_hand); }));
  EXPECT_TRUE(log.WaitFor(google::GLOG_INFO, "kill switchyard.exe, type:2"));
  android.Unplug();
  ASSERT_TRUE(host.WaitFor(0, R"({"cmd":0,"isReady":0})"));
  Wirehub::Instance().Close();
}

// Another user's Switchyard (here the stand-in run as "nobody") serves
// another set-up: the supervision starts this user's own beside it and
// watches only that one.
TEST(OobeSupervision, AnotherUsersSwitchyardIsNotOurs) {
  NEEDS_OWN_PID_NAMESPACE();
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    VELK_SKIP_OR_FAIL("needs root and setpriv to run a process as another user");
  velk::platform::SpawnOptions as_nobody;
  as_nobody.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                    platform::paths::ExecutableDir() + "/" + kName};
  const pid_t foreign = velk::platform::SpawnProcess(as_nobody);
  ASSERT_GT(foreign, 0);
  ASSERT_TRUE(wirehub_test::WaitUntil([&] { return Running() == std::vector<pid_t>{foreign}; }));

  wirehub_test::Host host;
  wirehub_test::LogCapture log;
  devsim::Device bar(devsim::Options{});
  ASSERT_TRUE(wirehub_test::Plug(bar));
  ASSERT_TRUE(wirehub_test::StartChannel(host.Callback()));
  ASSERT_TRUE(host.WaitFor(0, R"({"cmd":0,"isReady":1})"));
  bar.SetOobe(true);
  Wirehub::Instance().PushMsg(11, R"({"cmd":11,"type":0})");
  pid_t ours = 0;
  EXPECT_TRUE(wirehub_test::WaitUntil([&] {
    for (pid_t pid : Running())
      if (pid != foreign) ours = pid;
    return ours != 0;
  }));
  if (ours != 0) {
    struct stat st {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(ours)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_TRUE(log.WaitFor(google::GLOG_INFO, "get switchyard.exe pid:" + std::to_string(ours)));
  }
  EXPECT_EQ(log.Count(google::GLOG_INFO, "Switchyard started! pid:" + std::to_string(foreign)), 0u);
  EXPECT_EQ(log.Count(google::GLOG_INFO, "get switchyard.exe pid:" + std::to_string(foreign)), 0u);

  bar.Unplug();
  EXPECT_TRUE(host.WaitFor(0, R"({"cmd":0,"isReady":0})"));
  Wirehub::Instance().Close();
  for (pid_t pid : Running())
    if (pid != foreign) kill(pid, SIGKILL);
  kill(foreign, SIGKILL);
  int code = 0;
  velk::platform::WaitChild(foreign, 15000, &code);
  EXPECT_TRUE(wirehub_test::WaitUntil([] { return Running().empty(); }));
}

// The host closes the channel and then ends Switchyard (as Panelhost does at
// its exit): nothing starts it again.
TEST(OobeSupervision, EndsWithTheChannel) {
  NEEDS_OWN_PID_NAMESPACE();
  wirehub_test::Host host;
  wirehub_test::LogCapture log;
  devsim::Device bar(devsim::Options{});
  ASSERT_TRUE(wirehub_test::Plug(bar));
  ASSERT_TRUE(wirehub_test::StartChannel(host.Callback()));
  ASSERT_TRUE(host.WaitFor(0, R"({"cmd":0,"isReady":1})"));
  bar.SetOobe(true);
  Wirehub::Instance().PushMsg(11, R"({"cmd":11,"type":0})");
  ASSERT_TRUE(wirehub_test::WaitUntil([] { return Running().size() == 1; }));
  ASSERT_TRUE(log.WaitFor(google::GLOG_INFO, "get switchyard.exe pid:"));

  Wirehub::Instance().Close();
  // (the stand-in also ends with the thread that started it)
  for (pid_t pid : Running()) kill(pid, SIGKILL);
  ASSERT_TRUE(wirehub_test::WaitUntil([] { return Running().empty(); }));
  // many supervision periods (100 ms here)
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(Running().empty()) << "Switchyard started again after Close()";
  bar.Unplug();
}

}  // namespace
