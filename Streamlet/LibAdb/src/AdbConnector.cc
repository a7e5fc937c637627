/*
 * Runs adb connect against the given address on kAdbPort, waits for it and captures its output,
 * then decides success from that text alone.
 */
#include "Streamlet/LibAdb/src/AdbConnector.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "ROVAREV/src/subsystem/process/ProcessHelper.h"
#include "VELKLog/log.h"
#include "platform/paths.h"
#include "platform/settings.h"

std::string AdbConnector::AdbProgram() {
  return velk::platform::SettingString(
      "VELK_ADB_PROGRAM", platform::paths::Join(platform::paths::ExecutableDir(), "scrcpy/adb"));
}

bool AdbConnector::Connect(const std::string& address) {
  const std::vector<std::string> argv = {AdbProgram(), "connect",
                                         address + ":" + std::to_string(kAdbPort)};
  std::string output;
  // The exit status is discarded; only the captured output decides.
  VELK::sSubSystem::ProcessHelper::ExecArgvAndWait(argv, &output);
  // Upper-casing makes the match case-insensitive, so "already connected to x" also counts as
  // connected.
  std::transform(output.begin(), output.end(), output.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const bool connected = output.find("CONNECTED TO ") != std::string::npos;
  LOG(INFO) << "connect to " << address << " " << "[" << (connected ? "true" : "false") << "]";
  return connected;
}
