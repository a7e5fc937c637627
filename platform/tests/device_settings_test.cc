// The one reader of the device's settings: the profile reader's rules on
// real files.
#include "platform/device_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/tests/temp_dir.h"

namespace {

using velk::platform::ReadDeviceSettings;
using velk::platform::ReadProfileInt;
using velk::platform::ReadProfileString;

class DeviceSettingsTest : public velk_test::TempDirTest {
 protected:
  // Writes `text` as the file and answers its path.
  std::string Write(const std::string& text) {
    const std::string path = dir_ + "/config.ini";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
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
    const velk::platform::DeviceSettings s = ReadDeviceSettings(path);
    EXPECT_EQ(s.ip, c.ip);
    EXPECT_EQ(s.port, c.port);
  }
}

TEST_F(DeviceSettingsTest, MissingAndEmptyAreTold) {
  const std::string path = Write("[s]\na=\nb= x y \n");
  EXPECT_EQ(ReadProfileString(path, "S", "A"), std::optional<std::string>(""));
  EXPECT_EQ(ReadProfileString(path, "s", "b"), std::optional<std::string>("x y"));
  EXPECT_EQ(ReadProfileString(path, "s", "c"), std::nullopt);
  EXPECT_EQ(ReadProfileString(path, "t", "a"), std::nullopt);
  EXPECT_EQ(ReadProfileString(dir_ + "/missing.ini", "s", "a"), std::nullopt);
  EXPECT_EQ(ReadProfileInt(path, "s", "a", 7), 0) << "present but empty is not missing";
  EXPECT_EQ(ReadProfileInt(path, "s", "c", 7), 7);
}

}  // namespace
