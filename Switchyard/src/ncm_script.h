// The adapter script: a small shell script of `ip` commands that gives the
// camera bar's USB network adapter its address. The interface name is the
// script's first argument; it is never written into the script's text.
// The script is run directly when this process may already change
// addresses (root or CAP_NET_ADMIN), else through the elevation command.
// An install carries the same texts as fixed, root-owned scripts (with a
// polkit action each); those are preferred when they are safe to run
// elevated, else the script is written at run time.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/net_adapters.h"

namespace switchyard {

constexpr const char kScriptName[] = "configure_ncm.sh";
constexpr const char kConfiguredAddress[] = "192.168.42.100";
constexpr const char kResetAddress[] = "192.168.50.100";

enum class ScriptKind { kConfigure, kReset };

// The whole text of the script. It refuses (exit 2, a line on stderr) any
// argument but the name of an existing adapter whose alias (its first line)
// contains "UsbNcm".
std::string ScriptText(ScriptKind kind);

// Where the install puts the script of `kind`: <exe_dir>/libexec/velk/
// ncm-configure or ncm-reset (the folder and names come from the build).
std::string InstalledScriptPath(const std::string& exe_dir, ScriptKind kind);

// True when lstat data shows something only root can change: owned by root,
// not writable by group or others, and a regular file (`folder` false) or a
// folder (`folder` true); a symbolic link is neither (platform::Untrusted).
bool IsRootOnly(const struct stat& st, bool folder);

// True when the absolute path `path` names a regular file that only root can
// change or replace: the file and every folder above it up to / pass
// IsRootOnly, each opened from the one above without following a link
// (platform::Walk), so no symbolic link, "." or ".." is on the way.
// Otherwise false with the reason, naming the path that failed, in *why.
bool IsSafeToRunElevated(const std::string& path, std::string* why);

// The installed script of `kind` beside the executable in `exe_dir` when it
// is there and safe to run elevated; else empty with the reason in *why.
std::string UsableInstalledScript(const std::string& exe_dir, ScriptKind kind, std::string* why);

// A name the kernel can give an interface and `ip` reads as one: 1 to 15
// bytes, no '/', ':' or white space, not "." or "..", not starting with '-'.
bool IsValidInterfaceName(const std::string& name);

// The part of a link alias that `ip link show` prints on its "alias" line
// and the script checks: the text before the first line break.
std::string AliasFirstLine(const std::string& alias);

// The adapter of the camera bar: the first adapter, in kernel order, that is
// up and running and whose description (link alias, its first line, as the
// script reads it) contains "UsbNcm" (case-sensitive). Empty when none.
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

// Runs argv in a process group of its own and waits up to timeout_ms.
// Returns the exit code; -1 when the program could not be started or did not
// end in time (its whole group then gets SIGTERM and, after a grace period,
// SIGKILL; processes of another user are beyond reach).
int RunScript(const std::vector<std::string>& argv, int timeout_ms);

// For a process about to end (removal of the device, SIGTERM, SIGINT):
// SIGKILL to the process group of the script RunScript is waiting for, if
// any, and no script starts after this, so nothing is left running behind.
void KillRunningScript();

}  // namespace switchyard
