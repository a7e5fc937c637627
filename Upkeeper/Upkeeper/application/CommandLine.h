// Upkeeper's command line: "update <host path>", "recover <host path>", or
// neither keyword for the background mode.
#pragma once

#include <string>
#include <vector>

namespace upkeeper {

// Exit codes of the process.
enum ExitCode : int {
  kExitSuccess = 0,        // operation done, or the background loop ended
  kExitFailed = 1,         // the update or recover operation failed
  kExitNoHostPath = 2,     // the keyword is the last token
  kExitEmptyHostPath = 3,  // the token after the keyword is empty without its quotes
  kExitAnotherInstance = 4,  // another Upkeeper of this folder runs in this mode; nothing done
};

struct Command {
  enum Mode { kBackground, kUpdate, kRecover, kError } mode = kBackground;
  std::string hostPath;  // quotes removed
  int exitCode = kExitSuccess;  // for kError
};

// Picks the mode from the command line's tokens (program path first): the
// first token equal to a keyword ("recover", "update"; exact case) decides.
Command ParseCommand(const std::vector<std::string>& tokens);
// Splits a command line the way the system does and parses it.
Command ParseCommandLine(const std::string& commandLine);

// Name of the single-instance object of a mode for one Upkeeper folder: one
// background instance, and one installation (update or recover) at a time.
std::string InstanceName(Command::Mode mode, const std::string& upkeeperDir);

}  // namespace upkeeper
