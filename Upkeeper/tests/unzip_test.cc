// Package checksum and unpacking: real archives made with minizip, real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "Upkeeper/LibUpgrade/src/Md5.h"
#include "Upkeeper/LibUpgrade/src/VelkDownloadHttp.h"
#include "Upkeeper/LibUpgrade/src/ZipReader.h"
#include "Upkeeper/tests/zip_maker.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using VELK::sUpgrade::GetFileMd5;
using VELK::sUpgrade::Md5Matches;
using VELK::sUpgrade::VelkDownloadHttp;
using VELK::sUpgrade::ZipReader;
using velk_test::MakeZip;
using velk_test::ReadFile;
using velk_test::WriteFile;
using velk_test::ZipItem;

namespace {

// Fixture for the unpacking tests. Each test gets its own temporary folder and a version folder
// outer/update/1.1.3. The downloader from Downloader() derives every path the tests check from
// that folder.
class UnzipTest : public ::testing::Test {
 protected:
  // VELK_ROOT is set before any downloader exists, so whatever the code under test keeps under it
  // stays inside m_dir and TearDown removes it.
  void SetUp() override {
    m_dir = velk_test::MakeTempDir("velk_unzip");
    setenv("VELK_ROOT", (m_dir + "/root").c_str(), 1);
    // <dir>/outer/update/<version>/Panelhost is the package folder.
    m_update = m_dir + "/outer/update";
    // The version folder must exist before a test writes the package. From the listing in
    // NamesNeverEscapeThePackageFolder, PackagePath() is update/1.1.3/Panelhost.velk and
    // PackageFolder() is update/1.1.3/Panelhost.
    fs::create_directories(m_update + "/1.1.3");
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // Nothing is fetched in these tests, so a loopback URL on port 1 is enough. The update folder,
  // version "1.1.3" and name "Panelhost" set the package, package folder and staging paths.
  VelkDownloadHttp Downloader() {
    return VelkDownloadHttp("https://127.0.0.1:1/p.zip", m_update, "1.1.3", "Panelhost", "", 1);
  }
  // Files below `root`, relative, sorted.
  static std::vector<std::string> Tree(const std::string& root) {
    // Folders carry a trailing "/", so an expected list can tell "bin/" from a file "bin". A
    // missing root gives an empty list instead of letting recursive_directory_iterator throw.
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    }
    // Sorted because directory iteration order is unspecified.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string m_dir;
  std::string m_update;
};

// GetFileMd5 returns lowercase hex, and "" for an empty or missing file. Its last argument caps
// the bytes read. Md5Matches needs a computed digest and an exact 32-character hex match, ignoring
// letter case.
TEST(Md5, KnownDigestsAndExactComparison) {
  // The process id keeps parallel runs of the suite out of each other's folders.
  const std::string dir = fs::temp_directory_path() / ("velk_md5_" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Case {
    std::string data, digest;
  } cases[] = {
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
      {"", ""},  // an empty file has no digest
  };
  for (const auto& c : cases) {
    WriteFile(dir + "/f", c.data);
    EXPECT_EQ(GetFileMd5(dir + "/f", nullptr, 0, INT64_MAX), c.digest);
  }
  EXPECT_EQ(GetFileMd5(dir + "/missing", nullptr, 0, INT64_MAX), "");
  WriteFile(dir + "/f", "abcdef");
  // With a cap of 3, only "abc" of "abcdef" is hashed, so the digest equals the one for "abc"
  // above.
  EXPECT_EQ(GetFileMd5(dir + "/f", nullptr, 0, 3), "900150983cd24fb0d6963f7d28e17f72");
  fs::remove_all(dir);

  const std::string d = "900150983cd24fb0d6963f7d28e17f72";
  EXPECT_TRUE(Md5Matches("900150983CD24FB0D6963F7D28E17F72", d));
  EXPECT_TRUE(Md5Matches(d, d));
  EXPECT_FALSE(Md5Matches("", d));                 // empty never matches
  EXPECT_FALSE(Md5Matches(d + "00", d));           // longer text is no match
  EXPECT_FALSE(Md5Matches(d.substr(0, 31), d));    // shorter either
  EXPECT_FALSE(Md5Matches(d, ""));                 // nothing computed
  // Identical text still fails when it is not hex: 'g' is no hex digit.
  EXPECT_FALSE(Md5Matches("g069817d19b94a8abacfe1fd29895bc2", "g069817d19b94a8abacfe1fd29895bc2"));
}

// Unpacking replaces the package folder as a whole, so the stale subfolder must be gone. Directory
// entries, missing parent folders and backslash separators all become real folders. The 70000-byte
// entry checks that content spanning many read buffers comes out whole.
TEST_F(UnzipTest, NestedFoldersAndOldPackageFolderRemoved) {
  auto d = Downloader();
  fs::create_directories(d.PackageFolder() + "/stale");
  WriteFile(d.PackageFolder() + "/stale/old.txt", "old");
  ASSERT_TRUE(MakeZip(d.PackagePath(), {{"update.sh", "#!/bin/sh\n", 0755},
                                        {"bin/", ""},
                                        {"bin/lib/deep/data.bin", std::string(70000, 'x')},
                                        {"bin\\win\\style.txt", "backslashes separate"}}));
  ASSERT_TRUE(d.UnZipPackage());
  // The staging folder is only a working place and is removed after a successful unpack.
  EXPECT_FALSE(fs::exists(d.StagingFolder()));
  // "bin\\win\\style.txt" comes out as bin/win/style.txt. bin/lib/ and bin/lib/deep/ exist
  // although the archive has no entries for them.
  EXPECT_EQ(Tree(d.PackageFolder()), (std::vector<std::string>{"bin/", "bin/lib/", "bin/lib/deep/",
                                                                "bin/lib/deep/data.bin", "bin/win/",
                                                                "bin/win/style.txt", "update.sh"}));
  EXPECT_EQ(ReadFile(d.PackageFolder() + "/bin/lib/deep/data.bin"), std::string(70000, 'x'));
  struct stat st {};
  ASSERT_EQ(stat((d.PackageFolder() + "/update.sh").c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Each name must end up as exactly "f" inside the package folder, with nothing written anywhere
// else under outer.
TEST_F(UnzipTest, NamesNeverEscapeThePackageFolder) {
  const char* names[] = {"../../f", "d/../f", "C:\\f", "\\f", "/f", "../f", "..\\..\\f", "./../f", "C:/../../f",
                         "x/../../../f"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // The tree is rebuilt for every name, so the listing below reflects this name alone.
    fs::remove_all(m_dir + "/outer");
    fs::create_directories(m_update + "/1.1.3");
    auto d = Downloader();
    ASSERT_TRUE(MakeZip(d.PackagePath(), {{name, "payload"}}));
    ASSERT_TRUE(d.UnZipPackage());
    EXPECT_EQ(ReadFile(d.PackageFolder() + "/f"), "payload");
    // Nothing else anywhere in the test folder.
    EXPECT_EQ(Tree(m_dir + "/outer"),
              (std::vector<std::string>{"update/", "update/1.1.3/", "update/1.1.3/Panelhost.velk",
                                        "update/1.1.3/Panelhost/", "update/1.1.3/Panelhost/f"}));
    // m_dir lies above outer, so a name that climbed further out would show up here.
    EXPECT_FALSE(fs::exists(m_dir + "/f"));
  }
  // The result keeps only what follows the last ".." step: "a/./b/../c" gives "c", not "a/c".
  EXPECT_EQ(ZipReader::CleanEntryName("a/./b/../c"), "c");
  // A name that is nothing but ".." cleans to empty.
  EXPECT_EQ(ZipReader::CleanEntryName(".."), "");
  // a drive prefix that only shows once the "." steps are gone
  EXPECT_EQ(ZipReader::CleanEntryName("./C:/f"), "f");
  // Once the "." step and the empty step are dropped, only the drive prefix "e:" is left, and it
  // is removed too, leaving an empty name.
  EXPECT_EQ(ZipReader::CleanEntryName(".//e:"), "");
  // A drive prefix is removed each time one comes to the front, not only once.
  EXPECT_EQ(ZipReader::CleanEntryName("./C:/./D:/f"), "f");
}

// An entry with a symbolic-link mode is not made as a link. Because "link/passwd" follows, "link"
// becomes a real folder. Both file results equal the archived mode & 0755: 04777 gives 0755, 0666
// gives 0644.
TEST_F(UnzipTest, SymlinksNotCreatedAndModesMasked) {
  auto d = Downloader();
  ASSERT_TRUE(MakeZip(d.PackagePath(), {{"link", "/etc", S_IFLNK | 0777},
                                        {"link/passwd", "through the link"},
                                        {"setuid", "x", S_IFREG | 04777},
                                        {"plain", "y", S_IFREG | 0666}}));
  ASSERT_TRUE(d.UnZipPackage());
  struct stat st {};
  // lstat rather than stat, so a link would be reported as a link and not as its target.
  ASSERT_EQ(lstat((d.PackageFolder() + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));  // a real folder made for link/passwd, never a link
  EXPECT_EQ(ReadFile(d.PackageFolder() + "/link/passwd"), "through the link");
  ASSERT_EQ(stat((d.PackageFolder() + "/setuid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((d.PackageFolder() + "/plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Each case builds a good two-entry archive and damages it differently. Every kind of damage must
// make UnZipPackage return false.
TEST_F(UnzipTest, DamagedArchivesFail) {
  const std::string content = "CONTENT-" + std::string(5000, 'q') + "-END";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"truncated", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {"crc mismatch",
       [&](const std::string& p) {
         // The crc case finds "CONTENT-" in the raw archive bytes, so b.bin has to be written so
         // that its content appears verbatim in the file.
         std::string bytes = ReadFile(p);
         const auto at = bytes.find("CONTENT-");
         // ASSERT_NE inside the lambda only returns from the lambda; the outer test goes on.
         ASSERT_NE(at, std::string::npos);
         // Offset 100 lies in the run of 'q's, so the headers stay intact and only the checksum of
         // b.bin's data disagrees.
         bytes[at + 100] ^= 0x5a;
         WriteFile(p, bytes);
       }},
      {"empty file", [](const std::string& p) { WriteFile(p, ""); }},
      {"not a zip", [](const std::string& p) { WriteFile(p, std::string(4096, 'z')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Downloader();
    ASSERT_TRUE(MakeZip(d.PackagePath(), {{"a.txt", "fine"}, {"b.bin", content, 0, true}}));
    c.damage(d.PackagePath());
    EXPECT_FALSE(d.UnZipPackage());
  }
}

// Two 60000-byte entries total 120000 bytes, over the 100000 cap, so the whole package is refused.
// A second call with a 200000 cap on the same downloader succeeds, so a refusal leaves nothing
// that blocks a retry.
TEST_F(UnzipTest, TotalSizeIsCapped) {
  auto d = Downloader();
  d.SetMaxUnpackedBytes(100000);
  ASSERT_TRUE(MakeZip(d.PackagePath(), {{"small", std::string(60000, 'a')}, {"big", std::string(60000, 'b')}}));
  EXPECT_FALSE(d.UnZipPackage());
  d.SetMaxUnpackedBytes(200000);
  EXPECT_TRUE(d.UnZipPackage());
}

// A refused package leaves nothing of itself, and the package folder that
// was there (here the installed version's, of the same three-part version)
// stays whole; other versions' folders are never touched.
TEST_F(UnzipTest, RefusedPackageLeavesNothingAndKeepsTheFolderThere) {
  const std::string content = "CONTENT-" + std::string(5000, 'q') + "-END";
  struct Case {
    std::string name;
    std::function<void(VelkDownloadHttp*, const std::string&)> damage;
  } cases[] = {
      {"size cap", [](VelkDownloadHttp* d, const std::string&) { d->SetMaxUnpackedBytes(3000); }},
      {"crc mismatch",
       [&](VelkDownloadHttp*, const std::string& p) {
         std::string bytes = ReadFile(p);
         // The flipped byte lies inside c.bin, the last entry, so update.sh and a/b.txt unpack
         // before the failure. The check below shows that none of them reaches the package folder.
         bytes[bytes.rfind("CONTENT-") + 100] ^= 0x5a;
         WriteFile(p, bytes);
       }},
  };
  // Another version's folder, which neither a refusal nor a success may change.
  fs::create_directories(m_update + "/1.1.2/Panelhost");
  WriteFile(m_update + "/1.1.2/Panelhost/update.sh", "other version");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Downloader();
    // The installed package folder of the same version, which a refused package must leave as it
    // is.
    fs::create_directories(d.PackageFolder() + "/bin");
    WriteFile(d.PackageFolder() + "/update.sh", "installed");
    WriteFile(d.PackageFolder() + "/bin/app", "installed app");
    ASSERT_TRUE(MakeZip(d.PackagePath(), {{"update.sh", "new", 0755}, {"a/b.txt", "first entries come out"},
                                          {"c.bin", content, 0, true}}));
    c.damage(&d, d.PackagePath());
    EXPECT_FALSE(d.UnZipPackage());
    // Neither "a/" nor the new update.sh appears: the refused unpacking never replaced the folder.
    EXPECT_EQ(Tree(d.PackageFolder()), (std::vector<std::string>{"bin/", "bin/app", "update.sh"}));
    EXPECT_EQ(ReadFile(d.PackageFolder() + "/update.sh"), "installed");
    EXPECT_FALSE(fs::exists(d.StagingFolder()));
    EXPECT_EQ(Tree(m_update + "/1.1.2"), (std::vector<std::string>{"Panelhost/", "Panelhost/update.sh"}));
  }
  // A good package replaces the folder as a whole.
  auto d = Downloader();
  // The one-entry archive, unpacked successfully, leaves only update.sh; bin/ from the installed
  // folder is gone.
  ASSERT_TRUE(MakeZip(d.PackagePath(), {{"update.sh", "new", 0755}}));
  ASSERT_TRUE(d.UnZipPackage());
  EXPECT_EQ(Tree(d.PackageFolder()), (std::vector<std::string>{"update.sh"}));
  EXPECT_FALSE(fs::exists(d.StagingFolder()));
  // An unpacking cut short earlier (the process ended) is cleared first.
  fs::create_directories(d.StagingFolder() + "/left");
  // The leftover "left" folder must not leak into the package folder, and the staging folder is
  // gone afterwards.
  ASSERT_TRUE(d.UnZipPackage());
  EXPECT_EQ(Tree(d.PackageFolder()), (std::vector<std::string>{"update.sh"}));
  EXPECT_FALSE(fs::exists(d.StagingFolder()));
}

}  // namespace
