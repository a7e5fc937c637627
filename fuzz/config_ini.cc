// config.ini as the bridge and the stream plug-in read it (the device's
// address and port, one reader for both), and the updater's download state
// file velkcheck (same ini form, its own reader).
#include <cstdint>
#include <string>

#include "Upkeeper/LibUpgrade/src/ProfileFile.h"
#include "fuzz/fuzz_support.h"
#include "platform/device_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = velk_fuzz::Scratch() + "/config.ini";
  velk_test::WriteFile(path, text);
  // The text as the reader parses it, and the file as the modules read it.
  const velk::platform::DeviceSettings parsed = velk::platform::ParseDeviceSettings(text);
  const velk::platform::DeviceSettings device = velk::platform::ReadDeviceSettings(path);
  FUZZ_EXPECT(!device.refused.empty() || (device.ip == parsed.ip && device.port == parsed.port));
  // The address is printable ASCII whatever the file holds: a check that
  // reads it up to a NUL sees all of it, and a line that logs it shows it.
  for (const unsigned char c : parsed.ip) FUZZ_EXPECT(c >= 0x20 && c <= 0x7e);

  using VELK::sUpgrade::ProfileFile;
  ProfileFile::GetString(path, "download", "file_url", "");
  ProfileFile::GetInt64(path, "download", "file_len", 0);
  ProfileFile::GetInt64(path, "download", "download_len", 0);
  return 0;
}
