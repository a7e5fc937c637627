/*
 * Builds, locates, writes and runs the adapter script and tracks the script being waited for.
 * ScriptText produces the shell text. UsableInstalledScript prefers an installed copy whose whole
 * path only root can change, else ScriptFolder and WriteScript write the generated text.
 * ScriptCommand puts the elevation command in front unless MayChangeAddresses holds, and RunScript
 * spawns the result in its own process group. g_script_lock guards the state RunScript and
 * KillRunningScript share, so a kill either reaches the recorded group or prevents the spawn.
 */
#include "Switchyard/src/ncm_script.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "VELKLog/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/trusted_folder.h"

namespace switchyard {

namespace {
// Between SIGTERM and SIGKILL for a script that outlived its time limit.
constexpr int kScriptStopGraceMs = 2000;
// The script RunScript waits for: its process group, 0 when none; and
// whether the process is ending, so that no script starts any more.
std::mutex g_script_lock;
// The spawned script's pid, which leads its own group, so kill(-pid) reaches everything it
// started.
pid_t g_running_group = 0;
// Set by KillRunningScript and never cleared: afterwards no script runs again in this process.
bool g_ending = false;
}  // namespace

std::string ScriptText(ScriptKind kind) {
  const bool reset = kind == ScriptKind::kReset;
  // Only the address differs between kinds; both use a /24 prefix.
  const std::string address = reset ? kResetAddress : kConfiguredAddress;
  std::string t;
  t += "#!/bin/sh\n";
  t += reset ? "# Adapter script of Switchyard: resets the camera bar's USB network adapter.\n"
             : "# Adapter script of Switchyard: configures the camera bar's USB network adapter.\n";
  t += "# Usage: <script> <interface>. It refuses any interface but an existing one\n";
  t += "# whose alias contains \"UsbNcm\"; the name is only ever used quoted.\n";
  t += "refuse() { printf '%s: %s\\n' \"$0\" \"$1\" >&2; exit 2; }\n";
  t += "[ $# -eq 1 ] || refuse \"usage: $0 <interface>\"\n";
  t += "case \"$1\" in\n";
  // Rejects empty, "." and "..", a leading '-' that ip would read as an option, and '/', ':',
  // white space or control characters, as IsValidInterfaceName does.
  t += "  \"\"|.|..|-*|*/*|*:*|*[[:space:]]*|*[[:cntrl:]]*) refuse \"not an interface name\" ;;\n";
  t += "esac\n";
  // Counts bytes, not characters, against the 15-byte limit.
  t += "[ \"$(printf '%s' \"$1\" | wc -c)\" -le 15 ] || refuse \"interface name longer than 15 bytes\"\n";
  t += "ip link show dev \"$1\" >/dev/null 2>&1 || refuse \"no interface named $1\"\n";
  // sed prints the text after the "    alias " prefix of the first such line and quits, so only
  // the alias's first line is tested, as AliasFirstLine does.
  t += "case \"$(ip link show dev \"$1\" | sed -n '/^    alias /{s///p;q;}')\" in\n";
  t += "  *UsbNcm*) ;;\n";
  t += "  *) refuse \"$1 is not a UsbNcm adapter\" ;;\n";
  t += "esac\n";
  // Enabled only after the checks, so a refusal still exits 2, while any failing ip command below
  // ends the script non-zero.
  t += "set -e\n";
  t += reset ? "echo \"Reset NCM interface...\"\n" : "echo \"Configuring NCM interface...\"\n";
  // Every IPv4 address is removed first, so after success the adapter carries only this one.
  t += "ip -4 address flush dev \"$1\"\n";
  t += "ip -4 address add " + address + "/24 dev \"$1\"\n";
  t += "ip link set dev \"$1\" up\n";
  t += reset ? "echo \"Reset completed\"\n" : "echo \"Configuration completed\"\n";
  return t;
}

std::string InstalledScriptPath(const std::string& exe_dir, ScriptKind kind) {
  const char* name = kind == ScriptKind::kReset ? SWITCHYARD_RESET_SCRIPT : SWITCHYARD_CONFIGURE_SCRIPT;
  return platform::paths::Join(platform::paths::Join(exe_dir, SWITCHYARD_SCRIPT_DIR), name);
}

bool IsRootOnly(const struct stat& st, bool folder) {
  return platform::Untrusted(st, {platform::Owners::kRoot, 022, static_cast<mode_t>(folder ? S_IFDIR : S_IFREG)}).empty();
}

bool IsSafeToRunElevated(const std::string& path, std::string* why) {
  // Every folder from "/" root's and closed to others (a sticky one too),
  // no link, "." or ".." on the way, the file itself root's and regular.
  platform::WalkRules rules;
  rules.holders = platform::Owners::kRoot;
  rules.sticky = false;
  rules.links = false;
  rules.last = {platform::Owners::kRoot, 022, S_IFREG};
  rules.name_last = true;
  platform::Reached reached = platform::Walk(path, rules);
  *why = reached.why;
  // Success rests on an empty reason, so a refusal by Walk must always come with a text.
  return why->empty();
}

std::string UsableInstalledScript(const std::string& exe_dir, ScriptKind kind, std::string* why) {
  if (exe_dir.empty()) {
    *why = "the executable's folder is unknown";
    return {};
  }
  const std::string path = InstalledScriptPath(exe_dir, kind);
  return IsSafeToRunElevated(path, why) ? path : std::string();
}

bool IsValidInterfaceName(const std::string& name) {
  // Example: "usb0" passes, while "eth:1", "-x" or a 16-byte name fail. The loop tests single
  // bytes, so tab and newline fail and bytes above 0x7f pass.
  if (name.empty() || name.size() > 15 || name == "." || name == ".." || name[0] == '-') return false;
  for (unsigned char c : name) {
    if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

std::string AliasFirstLine(const std::string& alias) { return alias.substr(0, alias.find('\n')); }

std::string ChooseNcmAdapter(const std::vector<velk::platform::NetAdapter>& adapters) {
  for (const auto& a : adapters) {
    if (!a.up || !a.running || a.description.empty()) continue;
    // The first match in list order wins; an adapter with an empty name is skipped and the search
    // goes on.
    if (AliasFirstLine(a.description).find("UsbNcm") != std::string::npos && !a.name.empty()) return a.name;
  }
  return {};
}

bool AdapterHasAddress(const std::vector<velk::platform::NetAdapter>& adapters,
                       const std::string& name, const std::string& address) {
  for (const auto& a : adapters) {
    if (a.name != name) continue;
    for (const auto& ip : a.ipv4) {
      if (ip.address == address) return true;
    }
  }
  return false;
}

bool MayChangeAddresses() {
  if (geteuid() == 0) return true;
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[2]{};
  // A failed capget counts as no permission; the bit sits in word CAP_NET_ADMIN / 32 of the two
  // 32-bit words of version 3.
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

std::vector<std::string> ScriptCommand(const std::string& script, const std::string& ifname,
                                       bool direct, const std::string& elevate) {
  std::vector<std::string> argv;
  if (!direct) {
    argv = velk::platform::SplitCommandLine(elevate);
    // An elevation command that splits to nothing gives an empty vector instead of running the
    // script unelevated.
    if (argv.empty()) return {};
  }
  argv.push_back(script);
  argv.push_back(ifname);
  return argv;
}

std::string ScriptFolder() {
  const std::string exe_dir = platform::paths::ExecutableDir();
  // The executable's folder is used only when this process can write and search it. The fallback
  // folder is returned even when OpenFolder failed, and WriteScript then fails on it.
  if (!exe_dir.empty() && access(exe_dir.c_str(), W_OK | X_OK) == 0) return exe_dir;
  const std::string dir = platform::paths::Join(platform::paths::ProgramData(), "Switchyard");
  // Made from the checked state root through real folders only.
  const int fd = platform::paths::OpenFolder(dir, true);
  if (fd >= 0) close(fd);
  return dir;
}

std::string WriteScript(const std::string& folder, const std::string& text) {
  const std::string path = platform::paths::Join(folder, kScriptName);
  // The pid in the temporary name keeps two processes writing into one folder from sharing a
  // temporary file.
  const std::string tmp = std::string(kScriptName) + ".tmp" + std::to_string(getpid());
  // Below the state root the folder is reached without following a link.
  const int dir = platform::paths::OpenFolder(folder, false);
  if (dir < 0) return {};
  // O_NOFOLLOW refuses a link at the temporary name; the fchmod below sets 0700 exactly, since the
  // create mode is reduced by the umask.
  int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) {
    const int saved = errno;
    close(dir);
    errno = saved;
    return {};
  }
  bool ok = fchmod(fd, 0700) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried and a short write continues from done; any other zero or
    // negative result fails.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  // renameat replaces the old script in one step, so a reader sees a whole file. On failure the
  // temporary file is removed and the first errno restored for the caller's log.
  if (!ok || renameat(dir, tmp.c_str(), dir, kScriptName) != 0) {
    int saved = errno;
    unlinkat(dir, tmp.c_str(), 0);
    close(dir);
    errno = saved;
    return {};
  }
  close(dir);
  return path;
}

int RunScript(const std::vector<std::string>& argv, int timeout_ms) {
  if (argv.empty()) return -1;
  velk::platform::SpawnOptions options;
  options.argv = argv;
  // Whatever the script starts (`ip`, the elevation command) is ended with it.
  options.new_process_group = true;
  pid_t pid = 0;
  {
    // Started and recorded in one step, so that an ending process never
    // leaves a script behind that it did not know of.
    std::lock_guard<std::mutex> lk(g_script_lock);
    // Checked under the lock KillRunningScript takes, so a script is either refused here or
    // recorded before the kill looks.
    if (g_ending) {
      LOG(INFO) << "process ending, script not started: " << argv[0];
      return -1;
    }
    int error = 0;
    pid = velk::platform::SpawnProcess(options, &error);
    // SpawnProcess reports a failed start as pid 0.
    if (pid == 0) {
      LOG(ERROR) << "start script failed: " << argv[0] << ", err:" << error;
      return -1;
    }
    g_running_group = pid;
  }
  int code = -1;
  // Any wait result other than kExited stops the whole group and gives -1.
  const bool ended = velk::platform::WaitChild(pid, timeout_ms, &code) == velk::platform::ChildWait::kExited;
  if (!ended) {
    LOG(ERROR) << "script did not end within " << timeout_ms << " ms, stopping its process group " << pid;
    velk::platform::StopProcessGroup(pid, kScriptStopGraceMs);
  }
  std::lock_guard<std::mutex> lk(g_script_lock);
  g_running_group = 0;
  return ended ? code : -1;
}

void KillRunningScript() {
  std::lock_guard<std::mutex> lk(g_script_lock);
  g_ending = true;
  // With no script recorded only the flag is set; otherwise the negative pid sends SIGKILL to the
  // whole group, with no grace period.
  if (g_running_group <= 0) return;
  LOG(INFO) << "ending the running adapter script, process group " << g_running_group;
  kill(-g_running_group, SIGKILL);
}

}  // namespace switchyard
