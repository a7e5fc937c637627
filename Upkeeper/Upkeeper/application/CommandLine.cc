/*
 * Turns Upkeeper's command line into a Command. The line is split the way the system splits it.
 * The first "update" or "recover" token picks the mode, and the token after it, with its quotes
 * stripped, becomes the host path. With no keyword the mode stays background. InstanceName derives
 * a per-folder name from an FNV-1a hash of the Upkeeper folder, so one folder always maps to the
 * same name.
 */
#include "Upkeeper/Upkeeper/application/CommandLine.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "ROVAREV/src/helper/cmd_line_args.h"
#include "VELKLog/log.h"
#include "platform/wide_text.h"

namespace upkeeper {

Command ParseCommand(const std::vector<std::string>& tokens) {
  Command command;
  for (size_t i = 0; i < tokens.size(); ++i) {
    Command::Mode mode;
    if (tokens[i] == "recover") {
      mode = Command::kRecover;
    } else if (tokens[i] == "update") {
      mode = Command::kUpdate;
    } else {
      continue;
    }
    // A keyword that is the last token has no path: "upkeeper update" gives kError with exit code
    // 2.
    if (i + 1 >= tokens.size()) {
      command.mode = Command::kError;
      command.exitCode = kExitNoHostPath;
      return command;
    }
    std::string path = tokens[i + 1];
    // Removes every double quote, not only the outer pair, so a token made only of quotes ends up
    // empty.
    path.erase(std::remove(path.begin(), path.end(), '"'), path.end());
    if (path.empty()) {
      LOG(ERROR) << "input host exe full path,use double quotation marks";
      command.mode = Command::kError;
      command.exitCode = kExitEmptyHostPath;
      return command;
    }
    command.mode = mode;
    command.hostPath = path;
    return command;
  }
  return command;
}

Command ParseCommandLine(const std::string& commandLine) {
  const std::wstring wide = velk::platform::Utf8ToWide(commandLine);
  nbase::CmdLineArgs args(wide.c_str());
  std::vector<std::string> tokens;
  for (wchar_t* token : args) tokens.push_back(velk::platform::WideToUtf8(token));
  return ParseCommand(tokens);
}

std::string InstanceName(Command::Mode mode, const std::string& upkeeperDir) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a: the same for every build
  for (unsigned char c : upkeeperDir) hash = (hash ^ c) * 1099511628211ull;
  char hex[17];
  snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(hash));
  // Only kBackground gets the background prefix; update, recover and error all share the install
  // prefix.
  return std::string(mode == Command::kBackground ? "Upkeeper_background_" : "Upkeeper_install_") + hex;
}

}  // namespace upkeeper
