// The adapter script: a small shell script of `ip` commands that gives the
// camera bar's USB network adapter its address. The interface name is the
// script's first argument; it is never written into the script's text.
// The script is run directly when this process may already change
// addresses (root or CAP_NET_ADMIN), else through the elevation command.
#pragma once

#include <string>
#include <vector>

#include "platform/net_adapters.h"

namespace switchyard {

constexpr const char kScriptName[] = "configure_ncm.sh";
constexpr const char kConfiguredAddress[] = "192.168.42.100";
constexpr const char kResetAddress[] = "192.168.50.100";

enum class ScriptKind { kConfigure, kReset };

// The whole text of the script.
std::string ScriptText(ScriptKind kind);

// A name the kernel can give an interface and `ip` reads as one: 1 to 15
// bytes, no '/', ':' or white space, not "." or "..", not starting with '-'.
bool IsValidInterfaceName(const std::string& name);

// The adapter of the camera bar: the first adapter, in kernel order, that is
// up and running and whose description (link alias) contains "UsbNcm"
// (case-sensitive). Empty when none.
std::string ChooseNcmAdapter(const std::vector<velk::platform::NetAdapter>& adapters);

// True when `name` is an adapter of the list carrying `address`.
bool AdapterHasAddress(const std::vector<velk::platform::NetAdapter>& adapters,
                       const std::string& name, const std::string& address);

// True when this process may change addresses itself (effective uid 0, or
// CAP_NET_ADMIN in its effective set).
bool MayChangeAddresses();

// The argument vector that runs the script for `ifname`: the script itself
// when `direct`, else the elevation command (split by blanks, quotes group)
// followed by the script. Empty when the elevation command is empty.
std::vector<std::string> ScriptCommand(const std::string& script, const std::string& ifname,
                                       bool direct, const std::string& elevate);

// Where the script is written: the executable's folder when this process
// may write there, else <ProgramData>/Switchyard (created 0700).
std::string ScriptFolder();

// Writes `text` as <folder>/configure_ncm.sh, mode 0700, replacing the file
// at once (temporary file + rename). Returns the path; empty on failure
// (errno kept).
std::string WriteScript(const std::string& folder, const std::string& text);

// Runs argv and waits up to timeout_ms. Returns the exit code; -1 when the
// program could not be started or did not end in time (it is then killed
// when it is ours to kill).
int RunScript(const std::vector<std::string>& argv, int timeout_ms);

}  // namespace switchyard
