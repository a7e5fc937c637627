// channel_config.json beside the host: "device_type" must be exactly "pc" to
// select "pc_cfg"; the log goes to the folder the device type names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Wirehub.h"
#include "test_support.h"
#include "tests/peers/device/device_sim.h"

namespace {

const std::string kRoot = wirehub_test::SetUpEnvironment();

// The configuration beside this program says "PC": the "k4_cfg" ids (which
// are not the simulated bridge's) are used, so the bridge is not found.
TEST(ChannelConfig, UpperCasePcSelectsTheOtherSection) {
  wirehub_test::LogCapture log;
  log.FromStart();
  wirehub_test::Host host;
  devsim::Options opt;
  opt.kind = devsim::Kind::kCh567;
  devsim::Device bridge(opt);
  ASSERT_TRUE(wirehub_test::Plug(bridge));
  ASSERT_TRUE(wirehub_test::StartChannel(host.Callback()));
  EXPECT_TRUE(log.WaitFor(google::GLOG_INFO, "cfg_hardid:VID_0002&PID_0003, deviceType:0"));
  EXPECT_TRUE(log.WaitFor(google::GLOG_ERROR, "Not found valid VID and PID!"));
  EXPECT_EQ(log.Count(google::GLOG_INFO, "LocalConfig:{"), 1u);
  EXPECT_TRUE(host.Messages().empty());
  // the library's log files lie in <root>/ProgramData/Panelhost
  bool found = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::string(getenv("VELK_ROOT")) + "/ProgramData/Panelhost", ec))
    found |= e.path().filename().string().rfind("Wirehbu", 0) == 0;
  EXPECT_TRUE(found);
  Wirehub::Instance().Close();
}

}  // namespace
