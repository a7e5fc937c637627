// The one reader of the device's settings: the profile reader's rules on
// real files, and what stands at the file's name judged before it is read.
#include "platform/device_settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/tests/temp_dir.h"
#include "tests/support/gtest_support.h"
#include "tests/support/other_user.h"

namespace {

using velk::platform::DeviceSettings;
using velk::platform::ProfileInt;
using velk::platform::ProfileString;
using velk::platform::ReadDeviceSettings;

// Writes `text` at `path` with exactly `mode` (whatever the umask).
void WriteFileWithMode(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

class DeviceSettingsTest : public velk_test::TempDirTest {
 protected:
  // Writes `text` as the file and answers its path.
  std::string Write(const std::string& text) {
    const std::string path = dir_ + "/config.ini";
    WriteFileWithMode(path, text);
    return path;
  }
};

TEST_F(DeviceSettingsTest, AddressAndPortByTheProfileReadersRules) {
  struct Case {
    const char* what;
    const char* text;  // nullptr: no file
    const char* ip;
    int port;
  };
  const std::string long_ip(200, '1');
  const std::string long_text = "[config]\nip=" + long_ip + "\n";
  const std::string long_cut = long_ip.substr(0, 127);
  const Case cases[] = {
      {"no file", nullptr, "192.168.42.11", 9211},
      {"empty file", "", "192.168.42.11", 9211},
      {"plain", "[config]\nip=10.1.2.3\nport=5000\n", "10.1.2.3", 5000},
      {"names in any case", "[CONFIG]\nIP=10.1.2.3\nPort=77\n", "10.1.2.3", 77},
      {"blanks around names and values", " [ Config ] \r\n\t ip \t= 10.1.2.3 \t\r\n port = 12 \r\n", "10.1.2.3", 12},
      {"the first of two lines wins", "[config]\nip=10.0.0.1\nip=10.0.0.2\nport=1\nport=2\n", "10.0.0.1", 1},
      {"the first of two sections wins", "[config]\nip=10.0.0.1\n[Config]\nip=10.0.0.2\n", "10.0.0.1", 9211},
      {"quotes are kept", "[config]\nip=\"10.1.2.3\"\n", "\"10.1.2.3\"", 9211},
      {"an empty value reads as empty", "[config]\nip=\nport=\n", "", 0},
      {"a blank value reads as empty", "[config]\nip=   \n", "", 9211},
      {"comment lines", "[config]\n;ip=10.0.0.9\n ; port=9\nip=10.1.2.3\n", "10.1.2.3", 9211},
      {"another section only", "[other]\nip=10.0.0.9\nport=9\n[config]\n", "192.168.42.11", 9211},
      {"keys before any section", "ip=10.0.0.9\n[config]\n", "192.168.42.11", 9211},
      {"a header without its bracket", "[config\nip=10.0.0.9\n", "192.168.42.11", 9211},
      {"not an address", "[config]\nip=device.local\n", "device.local", 9211},
      {"the port wraps at 65536", "[config]\nport=70000\n", "192.168.42.11", 70000 - 65536},
      {"the port's leading digits", "[config]\nport=12x\n", "192.168.42.11", 12},
      {"a port that is no number", "[config]\nport=abc\n", "192.168.42.11", 0},
      {"a value cut at 127 characters", long_text.c_str(), long_cut.c_str(), 9211},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.text ? Write(c.text) : dir_ + "/missing.ini";
    const DeviceSettings s = ReadDeviceSettings(path);
    EXPECT_EQ(s.ip, c.ip);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.refused, "");
  }
}

// A value holding a byte that no IPv4 address has and that a line cannot
// show is no address, also for a check that reads up to a NUL, and prints
// escaped; printable values stay as written.
TEST_F(DeviceSettingsTest, BytesALineCannotShowAreEscaped) {
  struct Case {
    const char* what;
    std::string value;  // as written after "ip="
    std::string ip;
  };
  const Case cases[] = {
      {"a NUL after an address", std::string("10.1.2.3\0junk", 13), "10.1.2.3\\x00junk"},
      {"a NUL at the end", std::string("10.1.2.3\0", 9), "10.1.2.3\\x00"},
      {"a terminal code", "\x1b[2J10.1.2.3", "\\x1b[2J10.1.2.3"},
      {"a carriage return inside", "10.1.2.3\r10.1.2.4", "10.1.2.3\\x0d10.1.2.4"},
      {"bytes past ASCII", "10.1.2.3\xff\xc3\xa4", "10.1.2.3\\xff\\xc3\\xa4"},
      {"a backslash", "10.1.2.3\\x00", "10.1.2.3\\\\x00"},
      {"a NUL as the 127th byte", std::string(126, '1') + std::string("\0tail", 5), std::string(126, '1') + "\\x00"},
      {"printable text as written", "device.local ~!", "device.local ~!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DeviceSettings s = ReadDeviceSettings(Write("[config]\nip=" + c.value + "\nport=5000\n"));
    EXPECT_EQ(s.ip, c.ip);
    EXPECT_EQ(s.port, 5000);
    EXPECT_EQ(s.refused, "");
    in_addr address;
    EXPECT_NE(inet_pton(AF_INET, s.ip.c_str(), &address), 1) << "read up to its first NUL, still no address";
    EXPECT_EQ(velk::platform::ParseDeviceSettings("[config]\nip=" + c.value + "\n").ip, c.ip);
  }
}

TEST(ProfileText, MissingAndEmptyAreTold) {
  const std::string text = "[s]\na=\nb= x y \n";
  EXPECT_EQ(ProfileString(text, "S", "A"), std::optional<std::string>(""));
  EXPECT_EQ(ProfileString(text, "s", "b"), std::optional<std::string>("x y"));
  EXPECT_EQ(ProfileString(text, "s", "c"), std::nullopt);
  EXPECT_EQ(ProfileString(text, "t", "a"), std::nullopt);
  EXPECT_EQ(ProfileString("", "s", "a"), std::nullopt);
  EXPECT_EQ(ProfileInt(text, "s", "a", 7), 0) << "present but empty is not missing";
  EXPECT_EQ(ProfileInt(text, "s", "c", 7), 7);
}

// Only a regular file of ours (or root's) that nobody else can change is
// read, at most 65536 bytes of it; whatever else stands at the name reads
// as a missing file, at once, and says why. The reading is relative to the
// current folder, as the modules ask for it.
TEST_F(DeviceSettingsTest, WhatStandsAtTheNameIsJudgedBeforeItIsRead) {
  const bool root = geteuid() == 0;
  const std::string good = "[config]\nip=10.1.2.3\nport=5000\n";
  auto padded = [&](size_t size) {  // the good text, then comment lines up to `size` bytes
    std::string text = good;
    while (text.size() < size) text += std::string(std::min<size_t>(99, size - text.size() - 1), ';') + "\n";
    return text;
  };
  const std::string folder = dir_ + "/w";  // the current folder of the reading
  const std::string file = folder + "/config.ini";
  struct Case {
    const char* what;
    bool needs_root;
    std::function<bool()> make;  // puts something at `file`
    const char* refused;         // part of the reason; nullptr: used
  };
  const Case cases[] = {
      {"our own file", false, [&] { return WriteFileWithMode(file, good), true; }, nullptr},
      {"a file of exactly the bound", false, [&] { return WriteFileWithMode(file, padded(65536)), true; }, nullptr},
      {"a file past the bound", false, [&] { return WriteFileWithMode(file, padded(65537)), true; },
       "config.ini is larger than 65536 bytes"},
      {"a FIFO", false, [&] { return mkfifo(file.c_str(), 0644) == 0; }, "config.ini is not a regular file"},
      {"a folder", false, [&] { return mkdir(file.c_str(), 0755) == 0; }, "config.ini is not a regular file"},
      {"a device node", true, [&] { return mknod(file.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0; },
       "config.ini is not a regular file"},
      {"a link to /dev/zero", false, [&] { return symlink("/dev/zero", file.c_str()) == 0; },
       "config.ini is a link, not a regular file"},
      {"a link to a good file", false,
       [&] { return WriteFileWithMode(dir_ + "/real.ini", good), symlink("../real.ini", file.c_str()) == 0; },
       "config.ini is a link, not a regular file"},
      {"a file others may write", false, [&] { return WriteFileWithMode(file, good, 0666), true; },
       "config.ini has mode 0666, which lets group or others write"},
      {"a file the group may write", false, [&] { return WriteFileWithMode(file, good, 0664), true; },
       "config.ini has mode 0664, which lets group or others write"},
      {"another user's file", true,
       [&] { return WriteFileWithMode(file, good), chown(file.c_str(), 65534, 65534) == 0; },
       "config.ini is owned by uid 65534, not by uid 0"},
      {"a folder others may write", false, [&] { return WriteFileWithMode(file, good), chmod(folder.c_str(), 0777) == 0; },
       "/w has mode 0777, which lets group or others write"},
      {"our file in a sticky folder others may write", false,
       [&] { return WriteFileWithMode(file, good), chmod(folder.c_str(), 01777) == 0; }, nullptr},
      {"another user's file in a sticky folder others may write", true,
       [&] {
         WriteFileWithMode(file, good);
         return chown(file.c_str(), 65534, 65534) == 0 && chmod(folder.c_str(), 01777) == 0;
       },
       "config.ini is owned by uid 65534, not by uid 0"},
      {"our file in another user's folder", true,
       [&] { return WriteFileWithMode(file, good), chown(folder.c_str(), 65534, 65534) == 0; },
       "/w is owned by uid 65534, not by uid 0"},
  };
  const std::string here = std::filesystem::current_path().string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;  // skipped, below
    std::filesystem::remove_all(folder);
    std::filesystem::remove(dir_ + "/real.ini");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(c.make());
    std::filesystem::current_path(folder);
    const DeviceSettings s = ReadDeviceSettings();
    std::filesystem::current_path(here);
    if (!c.refused) {
      EXPECT_EQ(s.refused, "");
      EXPECT_EQ(s.ip, "10.1.2.3");
      EXPECT_EQ(s.port, 5000);
      continue;
    }
    // Read as missing: the defaults, and why, naming the file by its full path.
    EXPECT_EQ(s.ip, "192.168.42.11");
    EXPECT_EQ(s.port, 9211);
    EXPECT_NE(s.refused.find(c.refused), std::string::npos) << s.refused;
    EXPECT_EQ(s.refused.rfind(dir_, 0), 0u) << s.refused;
  }
  if (!root) VELK_SKIP_OR_FAIL("the rows of another user's files and of a device node need root");
}

TEST(DeviceSettingsLine, NamesWhyAndTheDefaults) {
  DeviceSettings s;
  s.refused = "/w/config.ini is not a regular file";
  EXPECT_EQ(velk::platform::DeviceSettingsNotUsedLine(s),
            "config.ini not used: /w/config.ini is not a regular file; the default device 192.168.42.11 port "
            "9211 is used");
  // A folder's name may hold any byte: it is written escaped, on one line.
  s.refused = "/tmp/a\nconfig.ini not used: \x1b]0;x\a\xff/config.ini is not a regular file";
  EXPECT_EQ(velk::platform::DeviceSettingsNotUsedLine(s),
            "config.ini not used: /tmp/a\\x0aconfig.ini not used: \\x1b]0;x\\x07\\xff/config.ini is not a regular "
            "file; the default device 192.168.42.11 port 9211 is used");
}

// A current folder whose path is longer than PATH_MAX cannot be told: the
// file there is not read, and the reason says so.
TEST_F(DeviceSettingsTest, ACurrentFolderPathPastTheLimitIsSaid) {
  const std::string here = std::filesystem::current_path().string();
  const std::string name(200, 'd');
  constexpr int kDepth = 24;  // 24 * 201 bytes: past 4096
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  int made = 0;
  for (; made < kDepth; ++made)
    if (mkdir(name.c_str(), 0755) != 0 || chdir(name.c_str()) != 0) break;
  WriteFileWithMode("config.ini", "[config]\nip=10.1.2.3\n");
  const DeviceSettings s = ReadDeviceSettings();
  // Back up, removing the chain by relative names (its full paths are too
  // long for the usual calls).
  unlink("config.ini");
  for (int i = 0; i < made; ++i)
    if (chdir("..") != 0 || rmdir(name.c_str()) != 0) break;
  ASSERT_EQ(chdir(here.c_str()), 0);
  ASSERT_EQ(made, kDepth);
  EXPECT_EQ(s.ip, "192.168.42.11");
  EXPECT_EQ(s.refused, "the current folder's path is longer than " + std::to_string(PATH_MAX) + " bytes");
}

// Root's file is used by another user too (root can change anything
// anyway), and that user's own file is used by them.
TEST_F(DeviceSettingsTest, RootsFileIsUsedByAnotherUser) {
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to act as another user (nobody)");
  const std::string path = Write("[config]\nip=10.1.2.3\nport=5000\n");
  const std::string theirs = dir_ + "/theirs";
  ASSERT_TRUE(velk_test::MakeFolderOf(theirs, 0755, 65534));
  WriteFileWithMode(theirs + "/config.ini", "[config]\nip=10.1.2.4\n");
  ASSERT_EQ(chown((theirs + "/config.ini").c_str(), 65534, 65534), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!velk_test::BecomeUser(65534)) _exit(2);
    const DeviceSettings roots = ReadDeviceSettings(path);
    const DeviceSettings own = ReadDeviceSettings(theirs + "/config.ini");
    _exit(roots.refused.empty() && roots.ip == "10.1.2.3" && own.refused.empty() && own.ip == "10.1.2.4" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
