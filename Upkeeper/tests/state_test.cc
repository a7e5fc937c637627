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
#include "tests/support/gtest_support.h"
#include "tests/support/other_user.h"

namespace fs = std::filesystem;
using namespace VELK::sDataCenter;
using velk::platform::Utf8ToWide;
using velk::platform::WideToUtf8;

namespace {

// The expected codes fix VersionCode's results. A text with fewer than three parts codes to 0, and
// so does "".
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
  // Only the sign of CompareVersions is pinned. Parts compare as numbers (1.1.10 > 1.1.9, 1.2 <
  // 1.10), and a trailing ".0" compares equal.
  for (const auto& c : orders) {
    const int r = CompareVersions(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }

  // Dotted versions have one to four numeric parts. Empty parts, slashes, spaces, signs, a fifth
  // part and the ten-digit part of "1234567890.1" are all rejected.
  for (const char* ok : {"1.1.3", "1.1.2.729", "5", "10.20.30"}) EXPECT_TRUE(IsDottedVersion(ok)) << ok;
  for (const char* bad : {"", "1..3", "../1", "1.1.3/../../x", "1.a", "1.1.3 ", "1.2.3.4.5", ".1", "1.",
                          "1234567890.1", "-1.2"}) {
    EXPECT_FALSE(IsDottedVersion(bad)) << bad;
  }
}

// Each test gets a fresh folder for version.ini, with VELK_ROOT beneath it.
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

// InitVersionValues writes the installed version (in three parts) and its code to the registry
// store. A recorded newer version is kept. A recorded version that is older, four-part or not a
// version is replaced, as in "older newver replaced", where ini 1.1.10 over newver 1.1.9 gives
// 1.1.10 with code 20.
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
    // Removing the root folder gives each case a start without the previous case's values.
    fs::remove_all(m_dir + "/root");
    auto& reg = ProductRegistry::Instance();
    // An empty newver leaves the value unset, which is the "first start" case.
    if (!c.newver.empty()) reg.SetNewVer(Utf8ToWide(c.newver));
    reg.SetNewCode(c.newcode);
    WriteIni("[Panelhost]\nbaseurl=https://127.0.0.1:1\nversion=" + c.iniVersion + "\n");
    // The constructor reads the version.ini that WriteIni placed in m_dir.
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

// The debug_mode DWORD under the product key is read back as 1. With no version.ini, the base URL
// falls back to the default, and the ini path is still the folder's version.ini.
TEST_F(StateTest, MissingIniGivesDefaultsAndDebugModeIsRead) {
  velk::platform::RegistryWriteDword(velk::platform::RegHive::kCurrentUser,
                                     "SYSTEM\\CurrentControlSet\\Control\\Panelhost", "debug_mode", 1);
  DataCenter dc(m_dir);
  EXPECT_EQ(dc.GetBaseUrl(), DataCenter::kDefaultBaseUrl);
  EXPECT_EQ(dc.GetDebugMode(), 1u);
  EXPECT_EQ(dc.GetVersionIniPath(), m_dir + "/version.ini");
}

// The run's update service reaches the program through the environment:
// set and not empty, it stands for version.ini's baseurl.
TEST_F(StateTest, BaseUrlFromTheEnvironmentWins) {
  WriteIni("[Panelhost]\nbaseurl=https://127.0.0.1:1\n");
  const struct {
    const char* env;  // nullptr: unset
    const char* url;
  } cases[] = {{nullptr, "https://127.0.0.1:1"},
               {"", "https://127.0.0.1:1"},
               {"https://127.0.0.1:2", "https://127.0.0.1:2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    // An empty value counts as unset, so the ini's baseurl stands.
    if (c.env) setenv(DataCenter::kBaseUrlSetting, c.env, 1);
    EXPECT_EQ(DataCenter(m_dir).GetBaseUrl(), c.url);
    // The variable is cleared after each case so that it cannot leak into later cases or tests.
    unsetenv(DataCenter::kBaseUrlSetting);
  }
}

// A CA bundle named in version.ini or VELK_UPDATE_CA_FILE (which wins) is
// used only when it is a regular file of ours or root's that nobody else
// can write or replace; otherwise one line says why and the system's
// bundle stands.
TEST_F(StateTest, CaFileIsUsedOnlyWhenNobodyElseCanChangeIt) {
  // Only root can hand a folder to another uid, so the "another user's folder" row is skipped
  // without root.
  const bool root = geteuid() == 0;
  const std::string ours = m_dir + "/ca", open = m_dir + "/open";
  const std::string sticky = m_dir + "/sticky", theirs = m_dir + "/theirs";
  auto folder = [](const std::string& path, mode_t mode) {
    // Making the folder 0700 and then setting the mode with chmod fixes the final mode regardless
    // of the umask.
    return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), mode) == 0;
  };
  ASSERT_TRUE(folder(ours, 0755) && folder(open, 0777) && folder(sticky, 01777));
  // Only the first PEM line is written. These cases turn on the file's type, owner and mode, not
  // on what it contains.
  const std::string pem = "-----BEGIN CERTIFICATE-----\n";
  auto put = [&](const std::string& path, mode_t mode = 0644) {
    std::ofstream(path) << pem;
    return chmod(path.c_str(), mode) == 0;
  };
  ASSERT_TRUE(put(ours + "/ca.pem") && put(ours + "/other.pem") && put(ours + "/open.pem", 0666) &&
              put(open + "/ca.pem") && put(sticky + "/ca.pem"));
  // A relative link to ca.pem in the same folder.
  ASSERT_EQ(symlink("ca.pem", (ours + "/link.pem").c_str()), 0);
  if (root) {
    ASSERT_TRUE(velk_test::MakeFolderOf(theirs, 0755, 65534));
    ASSERT_TRUE(put(theirs + "/ca.pem"));
  }
  struct Case {
    const char* what;
    std::string ini;  // cafile= in version.ini ("": none)
    std::string env;  // VELK_UPDATE_CA_FILE ("": unset)
    std::string used;
    // `refused` is checked as a prefix of the reported line. The "missing" row gives only the
    // prefix, so the reason after it is not pinned.
    std::string refused;  // part of the line; "": none
  } cases[] = {
      {"ours", ours + "/ca.pem", "", ours + "/ca.pem", ""},
      {"ours in a sticky folder open to all", sticky + "/ca.pem", "", sticky + "/ca.pem", ""},
      {"none named", "", "", "", ""},
      {"in a folder others may write", open + "/ca.pem", "", "",
       "cafile " + open + "/ca.pem not used: " + open + " has mode 0777, which lets group or others write"},
      {"a file others may write", ours + "/open.pem", "", "",
       "cafile " + ours + "/open.pem not used: " + ours + "/open.pem has mode 0666, which lets group or others write"},
      {"a link", ours + "/link.pem", "", "",
       "cafile " + ours + "/link.pem not used: " + ours + "/link.pem is a link, not a regular file"},
      {"missing", ours + "/none.pem", "", "", "cafile " + ours + "/none.pem not used: "},
      {"in another user's folder", theirs + "/ca.pem", "", "",
       "cafile " + theirs + "/ca.pem not used: " + theirs + " is owned by uid 65534, not by uid 0"},
      {"the environment's wins", open + "/ca.pem", ours + "/other.pem", ours + "/other.pem", ""},
      {"the environment's is judged too", ours + "/ca.pem", open + "/ca.pem", "",
       "VELK_UPDATE_CA_FILE " + open + "/ca.pem not used: " + open + " has mode 0777"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!root && c.ini.rfind(theirs, 0) == 0) continue;  // skipped, below
    WriteIni("[Panelhost]\nbaseurl=https://127.0.0.1:1\n" + (c.ini.empty() ? "" : "cafile=" + c.ini + "\n"));
    if (!c.env.empty()) setenv(DataCenter::kCaFileSetting, c.env.c_str(), 1);
    const DataCenter dc(m_dir);
    // The variable is cleared right after construction, yet GetCaFile still returns the
    // environment's file, so the choice is made when the DataCenter is constructed.
    unsetenv(DataCenter::kCaFileSetting);
    EXPECT_EQ(dc.GetCaFile(), c.used);
    if (c.refused.empty()) {
      EXPECT_EQ(dc.GetCaFileRefused(), "");
    } else {
      EXPECT_EQ(dc.GetCaFileRefused().rfind(c.refused, 0), 0u) << dc.GetCaFileRefused();
    }
  }
  if (!root) VELK_SKIP_OR_FAIL("the row of another user's folder needs root to give it to nobody");
}

// Two forked children write 300 rounds each, one to the version and one to the new code, while the
// parent reads 500 times.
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
      // _exit keeps the children from running the test framework's exit handlers.
      _exit(0);
    }
  }
  // Meanwhile every read sees a whole value.
  for (int i = 0; i < 500; ++i) {
    const std::string v = WideToUtf8(reg.GetVersion());
    // Each read must be a whole dotted version and a code no larger than 300, never a partly
    // written value.
    ASSERT_TRUE(IsDottedVersion(v)) << "[" << v << "]";
    ASSERT_LE(reg.GetNewCode(), static_cast<uint32_t>(kRounds));
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Once both children have exited, the last value each one wrote is the one stored.
  EXPECT_EQ(WideToUtf8(reg.GetVersion()), "1.1." + std::to_string(kRounds));
  EXPECT_EQ(reg.GetNewCode(), static_cast<uint32_t>(kRounds));
}

// The lengths exceed 32 bits. A second SetString replaces the key's value, the same key in another
// section stays separate, a 400-character URL survives, and a missing key returns the given
// default.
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
