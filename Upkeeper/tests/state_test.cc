// The updater's state store: version texts, version.ini and the product
// key's values in the registry store.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Upkeeper/LibDataCenter/src/DataCenter.h"
#include "Upkeeper/LibDataCenter/src/ProductRegistry.h"
#include "Upkeeper/LibDataCenter/src/VersionUtil.h"
#include "Upkeeper/LibUpgrade/src/ProfileFile.h"
#include "platform/registry.h"
#include "platform/wide_text.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace VELK::sDataCenter;
using velk::platform::Utf8ToWide;
using velk::platform::WideToUtf8;

namespace {

TEST(VersionText, CodesThreePartsOrderAndShape) {
  struct Code {
    std::string text;
    uint32_t code;
  } codes[] = {{"1.1.2.729", 12}, {"3.9.6", 96}, {"1.10.5", 105}, {"2", 0}, {"5", 0},
               {"1..7", 7},       {"1.x.3", 3},  {"", 0},          {"1. 2.-1", 19}};
  for (const auto& c : codes) EXPECT_EQ(VersionCode(c.text), c.code) << c.text;

  struct Three {
    std::string text, three;
  } threes[] = {{"1.1.2.729", "1.1.2"}, {"1..2.3.4", "1.2.3"}, {"1.1", "1.1"}, {"1.1.3", "1.1.3"}};
  for (const auto& c : threes) EXPECT_EQ(ThreePartVersion(c.text), c.three) << c.text;

  struct Order {
    std::string a, b;
    int sign;
  } orders[] = {{"1.1.10", "1.1.9", 1}, {"1.1.9", "1.1.10", -1}, {"1.1.2", "1.1.2.0", 0},
                {"2.0", "1.99.99", 1},  {"1.1.3", "1.1.3", 0},   {"1.2", "1.10", -1}};
  for (const auto& c : orders) {
    const int r = CompareVersions(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }

  for (const char* ok : {"1.1.3", "1.1.2.729", "5", "10.20.30"}) EXPECT_TRUE(IsDottedVersion(ok)) << ok;
  for (const char* bad : {"", "1..3", "../1", "1.1.3/../../x", "1.a", "1.1.3 ", "1.2.3.4.5", ".1", "1.",
                          "1234567890.1", "-1.2"}) {
    EXPECT_FALSE(IsDottedVersion(bad)) << bad;
  }
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = velk_test::MakeTempDir("velk_state");
    setenv("VELK_ROOT", (m_dir + "/root").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  void WriteIni(const std::string& text) { std::ofstream(m_dir + "/version.ini") << text; }

  std::string m_dir;
};

TEST_F(StateTest, BackgroundStartRecordsInstalledVersion) {
  struct Case {
    std::string name, iniVersion, newver;
    uint32_t newcode;
    std::string expectNewver;
    uint32_t expectNewcode;
  } cases[] = {
      {"already recorded", "1.1.2.729", "1.1.2", 12, "1.1.2", 12},
      {"fetched, not installed", "1.1.2.729", "1.1.3", 13, "1.1.3", 13},
      {"first start", "1.1.2.729", "", 0, "1.1.2", 12},
      {"1.1.10 is newer than 1.1.9", "1.1.9", "1.1.10", 20, "1.1.10", 20},
      {"older newver replaced", "1.1.10", "1.1.9", 19, "1.1.10", 20},
      {"four-part newver of the installed version", "1.1.3.800", "1.1.3.800", 13, "1.1.3", 13},
      {"newver not a version", "1.1.2", "junk", 99, "1.1.2", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_dir + "/root");
    auto& reg = ProductRegistry::Instance();
    if (!c.newver.empty()) reg.SetNewVer(Utf8ToWide(c.newver));
    reg.SetNewCode(c.newcode);
    WriteIni("[Panelhost]\nbaseurl=https://127.0.0.1:1\nversion=" + c.iniVersion + "\n");
    DataCenter dc(m_dir);
    EXPECT_EQ(dc.GetBaseUrl(), "https://127.0.0.1:1");
    dc.InitVersionValues();
    EXPECT_EQ(WideToUtf8(reg.GetVersion()), ThreePartVersion(c.iniVersion));
    EXPECT_EQ(reg.GetCode(), VersionCode(c.iniVersion));
    EXPECT_EQ(WideToUtf8(reg.GetNewVer()), c.expectNewver);
    EXPECT_EQ(reg.GetNewCode(), c.expectNewcode);
    EXPECT_EQ(dc.GetVersion(), c.iniVersion);
    EXPECT_EQ(dc.GetVersionCode(), VersionCode(c.iniVersion));
  }
}

TEST_F(StateTest, MissingIniGivesDefaultsAndDebugModeIsRead) {
  velk::platform::RegistryWriteDword(velk::platform::RegHive::kCurrentUser,
                                     "SYSTEM\\CurrentControlSet\\Control\\Panelhost", "debug_mode", 1);
  DataCenter dc(m_dir);
  EXPECT_EQ(dc.GetBaseUrl(), DataCenter::kDefaultBaseUrl);
  EXPECT_EQ(dc.GetDebugMode(), 1u);
  EXPECT_EQ(dc.GetVersionIniPath(), m_dir + "/version.ini");
}

TEST_F(StateTest, TwoProcessesWritingAtOnceLoseNothing) {
  auto& reg = ProductRegistry::Instance();
  reg.SetVersion(L"1.0.0");
  reg.SetNewCode(0);
  constexpr int kRounds = 300;
  pid_t children[2];
  for (int who = 0; who < 2; ++who) {
    children[who] = fork();
    if (children[who] == 0) {
      for (int i = 1; i <= kRounds; ++i) {
        if (who == 0) {
          reg.SetVersion(Utf8ToWide("1.1." + std::to_string(i)));
        } else {
          reg.SetNewCode(static_cast<uint32_t>(i));
        }
      }
      _exit(0);
    }
  }
  // Meanwhile every read sees a whole value.
  for (int i = 0; i < 500; ++i) {
    const std::string v = WideToUtf8(reg.GetVersion());
    ASSERT_TRUE(IsDottedVersion(v)) << "[" << v << "]";
    ASSERT_LE(reg.GetNewCode(), static_cast<uint32_t>(kRounds));
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(WideToUtf8(reg.GetVersion()), "1.1." + std::to_string(kRounds));
  EXPECT_EQ(reg.GetNewCode(), static_cast<uint32_t>(kRounds));
}

TEST_F(StateTest, StateFileKeepsLargeLengthsAndLongUrls) {
  using VELK::sUpgrade::ProfileFile;
  const std::string path = m_dir + "/velkcheck";
  const std::string url = "https://127.0.0.1:1/" + std::string(400, 'u') + ".zip";
  ASSERT_TRUE(ProfileFile::SetString(path, "VELK_CHECK", "file_url", url));
  ASSERT_TRUE(ProfileFile::SetString(path, "VELK_CHECK", "file_len", "5000000000"));
  ASSERT_TRUE(ProfileFile::SetString(path, "OTHER", "file_len", "1"));
  ASSERT_TRUE(ProfileFile::SetString(path, "VELK_CHECK", "reinstall", "1"));
  ASSERT_TRUE(ProfileFile::SetString(path, "VELK_CHECK", "file_len", "6000000000"));
  EXPECT_EQ(ProfileFile::GetString(path, "VELK_CHECK", "file_url", ""), url);
  EXPECT_EQ(ProfileFile::GetInt64(path, "VELK_CHECK", "file_len", 0), 6000000000LL);
  EXPECT_EQ(ProfileFile::GetInt64(path, "OTHER", "file_len", 0), 1);
  EXPECT_EQ(ProfileFile::GetString(path, "VELK_CHECK", "reinstall", "0"), "1");
  EXPECT_EQ(ProfileFile::GetString(path, "VELK_CHECK", "missing", "dflt"), "dflt");
}

}  // namespace
