// The package pipeline end to end against the local HTTPS update service:
// length probe, resumable transfer, checksum and unpacking.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "ROVAREV/src/network/http/HttpCurl.h"
#include "Upkeeper/LibUpgrade/src/Md5.h"
#include "Upkeeper/LibUpgrade/src/ProfileFile.h"
#include "Upkeeper/LibUpgrade/src/VelkDownloadHttp.h"
#include "Upkeeper/tests/zip_maker.h"
#include "tests/peers/update/UpdatePeer.h"
#include "tests/support/gtest_support.h"

namespace fs = std::filesystem;
using VELK::sNetwork::HttpCurl;
using VELK::sUpgrade::GetFileMd5;
using VELK::sUpgrade::ProfileFile;
using VELK::sUpgrade::VelkDownloadHttp;
using velk_test::RandomBytes;
using velk_test::ReadFile;
using velk_test::WriteFile;

namespace {

// The Range header of one logged request ("" when none).
std::string RangeOf(const std::string& request) {
  // The peer logs each request as text with a `"range": "..."` member, and 10 is the length of the
  // searched prefix `"range": "`. For example, `"range": "bytes=4000-"` yields `bytes=4000-`. A
  // request with no such member yields "".
  const auto at = request.find("\"range\": \"");
  if (at == std::string::npos) return "";
  const auto start = at + 10;
  return request.substr(start, request.find('"', start) - start);
}

// The suite shares one temporary folder, one local update peer and one package zip built once.
// Each test gets its own update folder and package path, both named after the test, so Requests()
// sees only that test's traffic.
class PackageTest : public ::testing::Test {
 protected:
  // VELK_ROOT points into the temporary folder, and the proxy variables that libcurl honours are
  // cleared so every request goes straight to the local peer.
  static void SetUpTestSuite() {
    s_dir = new std::string(velk_test::MakeTempDir("velk_package"));
    setenv("VELK_ROOT", (*s_dir + "/root").c_str(), 1);
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(v);
    }
    s_peer = new velk_test::UpdatePeer(*s_dir + "/peer");
    s_zip = *s_dir + "/package.zip";
    // The package holds an executable update.sh and a 300000-byte random payload, which
    // ExpectUnpacked checks by size after unpacking.
    ASSERT_TRUE(velk_test::MakeZip(s_zip, {{"update.sh", "#!/bin/sh\necho 1 > update_ok\n", 0755},
                                           {"bin/payload.bin", RandomBytes(300000, 11), 0, true}}));
    // The checksum covers the whole zip, from offset 0 to INT64_MAX.
    s_md5 = GetFileMd5(s_zip, nullptr, 0, INT64_MAX);
  }
  static void TearDownTestSuite() {
    // The peer is deleted before its folder under s_dir is removed.
    delete s_peer;
    fs::remove_all(*s_dir);
    delete s_dir;
  }
  void SetUp() override {
    // The CA file is set again in each test because HttpCurl::SetCaFile is process-wide. The
    // peer's CA lets the HTTPS transfers verify the local service.
    HttpCurl::SetCaFile(s_peer->CaFile());
    m_update = *s_dir + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/update";
    fs::create_directories(m_update);
    m_path = std::string("/pkg/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".zip";
  }

  // Serves the package under m_path with extra switches (JSON members).
  void Serve(const std::string& extra = "", const std::string& file = s_zip) {
    // Builds, for example, {"files": {"/pkg/T.zip": {"path": "<zip>", "status": 404}}} when extra
    // is `"status": 404`. An empty extra serves the file with no fault.
    s_peer->WriteConfig(R"({"files": {")" + m_path + R"(": {"path": ")" + file + "\"" +
                        (extra.empty() ? "" : ", " + extra) + "}}}");
  }
  std::string Url() const { return s_peer->Origin() + m_path; }
  // The 3-second low-speed bound keeps the stall cases short. Callers pass another checksum or
  // version to test refusals.
  std::unique_ptr<VelkDownloadHttp> Downloader(const std::string& md5 = s_md5, const std::string& version = "1.1.3") {
    auto d = std::make_unique<VelkDownloadHttp>(Url(), m_update, version, "Panelhost", md5, 1);
    d->SetLowSpeedSeconds(3);
    return d;
  }
  // Requests for the package path, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const auto& r : s_peer->Requests()) {
      if (r.find("\"path\": \"" + m_path + "\"") != std::string::npos) out.push_back(r);
    }
    return out;
  }
  // A partial file of `held` bytes with a state file naming `url` and `len`.
  void Prepare(int64_t held, const std::string& url, int64_t len) {
    auto d = Downloader();
    fs::create_directories(m_update + "/1.1.3");
    WriteFile(d->PartialPath(), ReadFile(s_zip).substr(0, static_cast<size_t>(held)));
    ProfileFile::SetString(d->StatePath(), "VELK_CHECK", "file_url", url);
    ProfileFile::SetString(d->StatePath(), "VELK_CHECK", "file_len", std::to_string(len));
    ProfileFile::SetString(d->StatePath(), "VELK_CHECK", "download_len", std::to_string(held));
  }
  // The package must match the served zip byte for byte, and the unpacked tree must hold both
  // entries.
  void ExpectUnpacked(const VelkDownloadHttp& d) {
    EXPECT_EQ(ReadFile(d.PackagePath()), ReadFile(s_zip));
    EXPECT_TRUE(fs::exists(d.PackageFolder() + "/update.sh"));
    EXPECT_EQ(fs::file_size(d.PackageFolder() + "/bin/payload.bin"), 300000u);
  }
  int64_t ZipSize() const { return static_cast<int64_t>(fs::file_size(s_zip)); }

  static std::string* s_dir;
  static velk_test::UpdatePeer* s_peer;
  static std::string s_zip;
  static std::string s_md5;
  std::string m_update;
  std::string m_path;
};
std::string* PackageTest::s_dir = nullptr;
velk_test::UpdatePeer* PackageTest::s_peer = nullptr;
std::string PackageTest::s_zip;
std::string PackageTest::s_md5;

// After a fresh fetch, the state records hold the URL, the full length twice and the checksum, and
// the partial file is gone.
TEST_F(PackageTest, FreshDownloadIsVerifiedUnpackedAndRecorded) {
  Serve();
  auto d = Downloader();
  ASSERT_TRUE(d->GetRemoteResource(false)) << d->LastError();
  ExpectUnpacked(*d);
  EXPECT_EQ(ProfileFile::GetString(d->StatePath(), "VELK_CHECK", "file_url", ""), Url());
  EXPECT_EQ(ProfileFile::GetInt64(d->StatePath(), "VELK_CHECK", "file_len", 0), ZipSize());
  EXPECT_EQ(ProfileFile::GetInt64(d->StatePath(), "VELK_CHECK", "download_len", 0), ZipSize());
  EXPECT_EQ(ProfileFile::GetString(d->StatePath(), "VELK_CHECK", "checksum", ""), s_md5);
  EXPECT_FALSE(fs::exists(d->PartialPath()));

  // A complete package with a good checksum is not fetched again: only the
  // length probe goes out.
  const size_t before = Requests().size();
  auto again = Downloader();
  ASSERT_TRUE(again->GetRemoteResource(false));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), before + 1);
  // The single new request carries no Range header, so it is the length probe and no transfer
  // follows.
  EXPECT_EQ(RangeOf(requests.back()), "");
  ExpectUnpacked(*again);
}

TEST_F(PackageTest, DroppedTransferResumesWithRangeAndLongUrl) {
  // With "/pkg/" and ".zip" the path is 309 characters long.
  m_path = "/pkg/" + std::string(300, 'a') + ".zip";  // longer than 259 characters
  // As the expected request list shows, the second request (the first transfer) is cut off after
  // 40000 bytes. Later transfers are served whole.
  Serve(R"("drop_after": 40000, "on": [2])");
  auto d = Downloader();
  ASSERT_TRUE(d->GetRemoteResource(false)) << d->LastError();
  ExpectUnpacked(*d);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);  // probe, dropped transfer, probe, resumed transfer
  EXPECT_EQ(RangeOf(requests[1]), "");
  const std::string range = RangeOf(requests[3]);
  ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
  // `substr(6)` skips "bytes=". The resume offset must lie within what the dropped transfer could
  // have delivered: above 0 and at most 40000.
  const long from = std::stol(range.substr(6));
  EXPECT_GT(from, 0);
  EXPECT_LE(from, 40000);
}

// Each case holds 4000 bytes. A changed URL (a "?old" suffix) or a changed length (10 bytes more)
// must force a whole fetch instead of a resume.
TEST_F(PackageTest, HeldBytesResumeOnlyForTheSameUrlAndLength) {
  struct Case {
    std::string name;
    bool sameUrl, sameLength, resume;
  } cases[] = {
      {"same url and length", true, true, true},
      {"url changed", false, true, false},
      {"length changed", true, false, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round has its own folder and path, so state files and request logs do not mix between
    // cases.
    m_update = *s_dir + "/held" + std::to_string(round) + "/update";
    m_path = "/pkg/held" + std::to_string(round++) + ".zip";
    Serve();
    Prepare(4000, c.sameUrl ? Url() : Url() + "?old", c.sameLength ? ZipSize() : ZipSize() + 10);
    auto d = Downloader();
    ASSERT_TRUE(d->GetRemoteResource(false)) << d->LastError();
    ExpectUnpacked(*d);
    const auto requests = Requests();
    // Exactly two requests go out, a probe and one transfer. The transfer resumes at the 4000 held
    // bytes only when both records match.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(RangeOf(requests[1]), c.resume ? "bytes=4000-" : "");
  }
}

TEST_F(PackageTest, CompleteFileWithBadChecksumIsFetchedAgain) {
  Serve();
  std::string bytes = ReadFile(s_zip);
  // Flipping one bit in the middle keeps the length right but breaks the checksum. This package
  // and records with a matching URL and length must still lead to a whole new transfer.
  bytes[bytes.size() / 2] ^= 0x01;
  auto d = Downloader();
  fs::create_directories(m_update + "/1.1.3");
  WriteFile(d->PackagePath(), bytes);
  ProfileFile::SetString(d->StatePath(), "VELK_CHECK", "file_url", Url());
  ProfileFile::SetString(d->StatePath(), "VELK_CHECK", "file_len", std::to_string(ZipSize()));
  ASSERT_TRUE(d->GetRemoteResource(false)) << d->LastError();
  ExpectUnpacked(*d);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(RangeOf(requests[1]), "");
}

// When the checksum given to the downloader does not match what arrives, the package, its state
// file and its folder are all removed.
TEST_F(PackageTest, WrongChecksumInReplyDeletesPackageAndState) {
  Serve();
  auto d = Downloader("0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(d->GetRemoteResource(false));
  EXPECT_FALSE(fs::exists(d->PackagePath()));
  EXPECT_FALSE(fs::exists(d->StatePath()));
  EXPECT_FALSE(fs::exists(d->PackageFolder()));
}

// Two builds of one three-part version share a folder. A refused second
// build leaves the records of the first (perhaps the installed version, which
// recovery runs again) as they were, also when an interrupted attempt came
// before the refusal.
TEST_F(PackageTest, RefusedPackageLeavesTheAcceptedPackageRecords) {
  std::string damaged = ReadFile(s_zip);
  damaged[damaged.size() / 2] ^= 0x01;
  const std::string damagedZip = *s_dir + "/damaged.zip";
  WriteFile(damagedZip, damaged);
  const std::string damagedMd5 = GetFileMd5(damagedZip, nullptr, 0, INT64_MAX);
  struct Case {
    std::string name, file, md5;
    int64_t maxUnpacked;
    bool interruptedBefore;
  } cases[] = {
      {"damaged archive", damagedZip, damagedMd5, 0, false},
      {"over the unpacked-size cap", s_zip, s_md5, 1000, false},
      {"wrong checksum", s_zip, "0123456789abcdef0123456789abcdef", 0, false},
      {"damaged archive after an interrupted attempt", damagedZip, damagedMd5, 0, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_update = *s_dir + "/refused" + std::to_string(round) + "/update";
    m_path = "/pkg/first" + std::to_string(round) + ".zip";
    Serve();
    auto first = Downloader();
    ASSERT_TRUE(first->GetRemoteResource(false)) << first->LastError();
    // This flag exists only in the first build's records, so finding it afterwards shows that the
    // refusal left those records untouched.
    ProfileFile::SetString(first->StatePath(), "VELK_CHECK", "reinstall", "1");
    // The state text is snapshotted byte for byte for the comparison after the refusal.
    const std::string state = ReadFile(first->StatePath());
    const std::string firstUrl = Url();

    m_path = "/pkg/second" + std::to_string(round++) + ".zip";
    if (c.interruptedBefore) {
      // With no "on" member every transfer is dropped at 10000 bytes, so this attempt fails but
      // leaves a partial file.
      Serve(R"("drop_after": 10000)", c.file);  // ten transfers fetch a third of it
      auto interrupted = Downloader(c.md5);
      EXPECT_FALSE(interrupted->GetRemoteResource(false));
      EXPECT_TRUE(fs::exists(interrupted->PartialPath()));
    }
    Serve("", c.file);
    auto second = Downloader(c.md5);
    // A 1000-byte cap is far below the 300000-byte payload, so unpacking is refused.
    if (c.maxUnpacked) second->SetMaxUnpackedBytes(c.maxUnpacked);
    EXPECT_FALSE(second->GetRemoteResource(false));

    EXPECT_EQ(ReadFile(second->StatePath()), state);
    EXPECT_EQ(ProfileFile::GetString(second->StatePath(), "VELK_CHECK", "reinstall", ""), "1");
    ExpectUnpacked(*second);  // the first build's package file and folder
    // A refusal must leave none of its side files (kept state, kept package, partial) behind.
    for (const std::string& left : {second->KeptStatePath(), second->KeptPackagePath(), second->PartialPath()})
      EXPECT_FALSE(fs::exists(left)) << left;

    // The first build's records still describe its package: fetched already,
    // only the length probe goes out.
    m_path = "/pkg/first" + std::to_string(round - 1) + ".zip";
    ASSERT_EQ(Url(), firstUrl);
    Serve();
    const size_t before = Requests().size();
    ASSERT_TRUE(Downloader()->GetRemoteResource(false));
    // Exactly one more request, the probe, shows that the first build counts as already fetched.
    EXPECT_EQ(Requests().size(), before + 1);
    EXPECT_FALSE(fs::exists(second->KeptStatePath()));
  }
}

// An empty checksum, or a version that is not plain dotted numbers, must be refused before any
// request is sent and before anything is written under the update folder.
TEST_F(PackageTest, RefusedBeforeAnyRequest) {
  Serve();
  struct Case {
    std::string name, md5, version;
  } cases[] = {
      {"empty checksum", "", "1.1.3"},
      {"version with parent steps", s_md5, "../../x"},
      {"version with a slash", s_md5, "1.1.3/x"},
      {"empty version", s_md5, ""},
      {"version with letters", s_md5, "1.1.3a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Downloader(c.md5, c.version);
    EXPECT_FALSE(d->GetRemoteResource(false));
  }
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(fs::is_empty(m_update));
}

// Without a length, each attempt stops after its probe, so kMaxTransfers requests go out, all of
// them probes, and no package is written.
TEST_F(PackageTest, ServerWithoutLengthGivesUp) {
  Serve(R"("no_length": true)");
  auto d = Downloader();
  EXPECT_FALSE(d->GetRemoteResource(false));
  const auto requests = Requests();
  EXPECT_EQ(requests.size(), static_cast<size_t>(VelkDownloadHttp::kMaxTransfers));  // probes only
  EXPECT_FALSE(fs::exists(d->PackagePath()));
}

// The peer answers the resume request without honouring the range. The next attempt probes again
// and fetches from zero, with no Range header.
TEST_F(PackageTest, ServerIgnoringRangeRestartsFromZero) {
  Serve(R"("no_range": true)");
  Prepare(4000, Url(), ZipSize());
  auto d = Downloader();
  ASSERT_TRUE(d->GetRemoteResource(false)) << d->LastError();
  ExpectUnpacked(*d);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);  // probe, refused resume, probe, whole file
  EXPECT_EQ(RangeOf(requests[1]), "bytes=4000-");
  EXPECT_EQ(RangeOf(requests[3]), "");
}

// A 404 fails the attempt but leaves the 4000 held bytes for a later one.
TEST_F(PackageTest, NotFoundKeepsThePartialFile) {
  Serve(R"("status": 404)");
  Prepare(4000, Url(), ZipSize());
  auto d = Downloader();
  EXPECT_FALSE(d->GetRemoteResource(false));
  ASSERT_TRUE(fs::exists(d->PartialPath()));
  EXPECT_EQ(fs::file_size(d->PartialPath()), 4000u);
}

// The first transfer stalls after 20000 bytes. The 3-second low-speed bound cuts it off, and the
// next transfer resumes with a range.
TEST_F(PackageTest, StalledTransferEndsAndResumes) {
  Serve(R"("stall_after": 20000, "on": [2])");
  auto d = Downloader();
  ASSERT_TRUE(d->GetRemoteResource(false)) << d->LastError();
  ExpectUnpacked(*d);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(RangeOf(requests[3]).rfind("bytes=", 0), 0u);
}

// The stall bound is ours, not libcurl's low-speed timer, which the pause
// rhythm restarts at every resume: with a bound longer than the rhythm a
// stalled or trickling server is still cut off, and the next transfer resumes.
TEST_F(PackageTest, StallBoundHoldsAgainstThePauseRhythm) {
  struct Case {
    std::string name, fault;
  } cases[] = {
      {"stalled", R"("stall_after": 20000, "on": [2])"},
      {"trickling one byte a second", R"("trickle_after": 20000, "on": [2])"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_update = *s_dir + "/rhythm" + std::to_string(round) + "/update";
    m_path = "/pkg/rhythm" + std::to_string(round++) + ".zip";
    Serve(c.fault);
    auto d = Downloader();
    d->SetLowSpeedSeconds(3);
    d->SetPausePeriodSeconds(2);  // held every other second
    // The attempt runs on another thread so that the test can bound it at 90 s.
    auto attempt = std::async(std::launch::async, [&] { return d->GetRemoteResource(false); });
    const bool ended = attempt.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
    // A std::async future blocks in its destructor until the task ends, so a hung attempt is
    // paused here before the ASSERT returns.
    if (!ended) d->PauseDownload();  // never cut off: end it for the next case
    ASSERT_TRUE(ended);
    ASSERT_TRUE(attempt.get()) << d->LastError();
    ExpectUnpacked(*d);
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 4u);  // probe, cut-off transfer, probe, resumed transfer
    EXPECT_EQ(RangeOf(requests[3]).rfind("bytes=", 0), 0u);
  }
}

// A length request that fails says nothing about what is held: the state
// stays, and the next attempt resumes.
TEST_F(PackageTest, FailedLengthRequestKeepsTheHeldBytes) {
  // Only the first request, the probe, fails with 500. The first attempt ends with the held bytes
  // and both records unchanged.
  Serve(R"("status": 500, "on": [1])");
  Prepare(4000, Url(), ZipSize());
  auto first = Downloader();
  EXPECT_FALSE(first->GetRemoteResource(false));
  EXPECT_EQ(ProfileFile::GetInt64(first->StatePath(), "VELK_CHECK", "file_len", 0), ZipSize());
  EXPECT_EQ(ProfileFile::GetString(first->StatePath(), "VELK_CHECK", "file_url", ""), Url());
  ASSERT_TRUE(fs::exists(first->PartialPath()));
  EXPECT_EQ(fs::file_size(first->PartialPath()), 4000u);

  auto next = Downloader();
  ASSERT_TRUE(next->GetRemoteResource(false)) << next->LastError();
  ExpectUnpacked(*next);
  const auto requests = Requests();
  // The retry needs just one probe before resuming at byte 4000.
  ASSERT_EQ(requests.size(), 3u);  // failed probe, probe, resumed transfer
  EXPECT_EQ(RangeOf(requests[2]), "bytes=4000-");
}

TEST_F(PackageTest, PauseEndsTheAttempt) {
  // Every transfer stalls after 20000 bytes, and the 600-second bound keeps the stall from ending
  // it, so only PauseDownload can end it.
  Serve(R"("stall_after": 20000)");
  auto d = Downloader();
  d->SetLowSpeedSeconds(600);
  std::thread pauser([&] {
    // Once the transfer runs (the probe and the transfer have arrived).
    for (int i = 0; i < 6000 && Requests().size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    d->PauseDownload();
  });
  EXPECT_FALSE(d->GetRemoteResource(false));
  pauser.join();
  // Exactly two requests show that a pause ends the attempt with no retry. The partial file is
  // kept.
  EXPECT_EQ(Requests().size(), 2u);  // one probe, one transfer, no retry
  EXPECT_TRUE(fs::exists(d->PartialPath()));
}

// Runs only inside a private mount namespace (see CMakeLists.txt): a tiny
// tmpfs stands for a full disk.
TEST_F(PackageTest, FullDiskFailsTheTransfer) {
  // The test needs VELK_FULL_DISK_TEST set.
  if (!getenv("VELK_FULL_DISK_TEST")) GTEST_SKIP() << "needs its own mount namespace";
  // Making / recursively private keeps the tmpfs mount from propagating out of this namespace. The
  // 64k tmpfs over the update folder is the full disk.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", m_update.c_str(), "tmpfs", 0, "size=64k") != 0) {
    VELK_SKIP_OR_FAIL(std::string("no tmpfs can be mounted here: ") + strerror(errno));
  }
  Serve();
  auto d = Downloader();
  EXPECT_FALSE(d->GetRemoteResource(false));
  EXPECT_FALSE(fs::exists(d->PackagePath()));
  // Whatever partial file remains cannot exceed the 64 KiB of the tmpfs.
  EXPECT_LE(fs::exists(d->PartialPath()) ? fs::file_size(d->PartialPath()) : 0u, 64u * 1024u);
  // MNT_DETACH unmounts even while something still holds the mount.
  umount2(m_update.c_str(), MNT_DETACH);
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a peer closing a connection mid-write makes the write fail instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return velk_test::RunAllTests();
}
