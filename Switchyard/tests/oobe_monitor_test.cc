// The OOBE watch on the real registry store: which changes of oobe_status
// finish the set-up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <vector>

#include "Switchyard/src/oobe_monitor.h"
#include "platform/registry.h"
#include "tests/support/test_support.h"

using namespace switchyard;
using velk::platform::RegHive;

namespace {

constexpr int kWaitMs = 60000;

class OobeWatch : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VELK_ROOT", root_.path().c_str(), 1); }
  void Write(uint32_t v) {
    ASSERT_EQ(velk::platform::RegistryWriteDword(RegHive::kCurrentUser, "SYSTEM\\CurrentControlSet\\Control\\Panelhost",
                                                 kOobeValue, v),
              velk::platform::RegStatus::kOk);
  }
  // Starts the watch and waits until it has read the start value.
  std::shared_ptr<OOBEMonitor> StartMonitor() {
    auto m = OOBEMonitor::Create(kOobeKey, kOobeValue, [this] { finishes_++; });
    m->Start();
    EXPECT_TRUE(velk_test::WaitUntil([&] { return m->armed(); }, kWaitMs));
    return m;
  }
  // Writes a value and waits until the watch has handled the change.
  void WriteAndWait(OOBEMonitor& m, uint32_t v) {
    const int before = m.notifications();
    Write(v);
    ASSERT_TRUE(velk_test::WaitUntil([&] { return m.notifications() > before; }, kWaitMs)) << "value " << v;
  }

  velk_test::TempDir root_{"switchyard_oobe"};
  std::atomic<int> finishes_{0};
};

}  // namespace

TEST_F(OobeWatch, Transitions) {
  struct Case {
    const char* what;
    std::optional<uint32_t> at_start;  // nullopt: the value is absent
    std::vector<uint32_t> writes;
    int finishes;
  } cases[] = {
      {"1 -> 0 finishes", 1, {0}, 1},
      {"1 -> 1 changes nothing", 1, {1}, 0},
      {"1 -> 2 -> 0 finishes at the second change", 1, {2, 0}, 1},
      {"absent, then 0: no change", std::nullopt, {0}, 0},
      {"absent, then 1 -> 0 finishes", std::nullopt, {1, 0}, 1},
      {"0 at start, then 0 again: nothing", 0, {0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    finishes_ = 0;
    velk::platform::RegistryDeleteValue(RegHive::kCurrentUser, kOobeKey, kOobeValue);
    velk::platform::RegistryCreateKey(RegHive::kCurrentUser, kOobeKey);
    if (c.at_start) Write(*c.at_start);
    auto m = StartMonitor();
    EXPECT_EQ(m->status(), c.at_start.value_or(0));
    for (uint32_t v : c.writes) WriteAndWait(*m, v);
    if (c.finishes > 0) {
      EXPECT_TRUE(velk_test::WaitUntil([&] { return finishes_.load() == c.finishes; }, kWaitMs));
    }
    m->Stop();  // runs what was posted before it returns
    EXPECT_EQ(finishes_.load(), c.finishes);
    EXPECT_EQ(m->status(), c.writes.back());
  }
}

TEST_F(OobeWatch, KeyAbsentAtStartEndsTheWatchOnly) {
  auto m = StartMonitor();
  velk::platform::RegistryCreateKey(RegHive::kCurrentUser, kOobeKey);
  Write(1);
  Write(0);
  m->Stop();
  EXPECT_EQ(finishes_.load(), 0);
  EXPECT_EQ(m->notifications(), 0);
}

// A key deleted and created again is watched again: a later 1 -> 0 still
// finishes the set-up.
TEST_F(OobeWatch, KeyDeletedAndRecreatedIsWatchedAgain) {
  velk::platform::RegistryCreateKey(RegHive::kCurrentUser, kOobeKey);
  Write(1);
  auto m = StartMonitor();
  // (The store keeps a key as a folder; the key is deleted with its values.)
  ASSERT_GT(std::filesystem::remove_all(velk::platform::RegistryKeyFolder(RegHive::kCurrentUser, kOobeKey)), 0u);
  ASSERT_TRUE(velk_test::WaitUntil([&] { return m->waiting_for_key(); }, kWaitMs));
  velk::platform::RegistryCreateKey(RegHive::kCurrentUser, kOobeKey);
  Write(1);
  ASSERT_TRUE(velk_test::WaitUntil([&] { return !m->waiting_for_key(); }, kWaitMs));
  WriteAndWait(*m, 0);
  EXPECT_TRUE(velk_test::WaitUntil([&] { return finishes_.load() == 1; }, kWaitMs));
  m->Stop();
  EXPECT_EQ(finishes_.load(), 1);
  EXPECT_EQ(m->status(), 0u);
}
