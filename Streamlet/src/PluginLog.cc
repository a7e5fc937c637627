/*
 * Sets up the plug-in's log. The log takes its program name from the file name of the library that
 * holds SetUpPluginLog, and falls back to "Streamlet" when no name is left.
 */
#include "Streamlet/src/PluginLog.h"

#include <string>

#include "ROVAREV/src/log/LogInit.h"
#include "platform/paths.h"

namespace {

// The plug-in's own file name without its extension ("Streamlet").
std::string ModuleName() {
  std::string path = platform::paths::ModulePathOf(reinterpret_cast<const void*>(&SetUpPluginLog));
  const auto slash = path.rfind('/');
  if (slash != std::string::npos) path = path.substr(slash + 1);
  // Cutting at the first dot, not the last, drops every extension: "libStreamlet.so.1" becomes
  // "libStreamlet".
  const auto dot = path.find('.');
  if (dot != std::string::npos) path = path.substr(0, dot);
  // A path that ends in a slash leaves an empty name, which falls back to "Streamlet".
  return path.empty() ? std::string("Streamlet") : path;
}

}  // namespace

void SetUpPluginLog() {
  VELK::sLog::LogInit::SetLogPrefix(true, "", ModuleName(), 5, platform::paths::FromWindows("C:\\ProgramData/Panelhost"));
}
