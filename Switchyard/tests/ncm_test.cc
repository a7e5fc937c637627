// The adapter script and the adapter choice; in a network namespace of the
// test's own (root only), the script configures and resets a real adapter
// whose name carries characters a shell would act on.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Switchyard/src/ncm_net_check.h"
#include "Switchyard/src/ncm_network_config.h"
#include "Switchyard/src/ncm_script.h"
#include "platform/net_adapters.h"
#include "platform/paths.h"
#include "tests/support/gtest_support.h"
#include "tests/support/other_user.h"

using velk::platform::NetAdapter;
using namespace switchyard;

using velk_test::RunCommand;

namespace {

// Set in main before any test runs; when it is non-empty, SKIP_WITHOUT_NETNS hands it to
// VELK_SKIP_OR_FAIL.
std::string g_no_netns;  // why the namespace tests skip, empty when they run

// The alias goes into description, and up and running are the two flags the adapter choice weighs:
// the "up but no carrier" case (up, not running) is not chosen.
NetAdapter Adapter(const char* name, const char* alias, bool up, bool running) {
  NetAdapter a;
  a.name = name;
  a.description = alias;
  a.up = up;
  a.running = running;
  return a;
}

std::vector<std::string> AddressesOf(const std::string& name) {
  std::vector<NetAdapter> list;
  std::vector<std::string> out;
  if (!velk::platform::ListNetAdapters(&list)) return out;
  for (const auto& a : list)
    if (a.name == name)
      for (const auto& ip : a.ipv4) out.push_back(ip.address + "/" + std::to_string(ip.prefix_length));
  return out;
}

}  // namespace

TEST(NcmScript, TextNeverCarriesTheInterfaceName) {
  for (ScriptKind kind : {ScriptKind::kConfigure, ScriptKind::kReset}) {
    const std::string t = ScriptText(kind);
    EXPECT_EQ(t.rfind("#!/bin/sh\n", 0), 0u);
    EXPECT_NE(t.find("dev \"$1\""), std::string::npos);
    EXPECT_NE(t.find("ip link set dev \"$1\" up"), std::string::npos);
    const bool reset = kind == ScriptKind::kReset;
    EXPECT_NE(t.find(reset ? "192.168.50.100/24" : "192.168.42.100/24"), std::string::npos);
    EXPECT_EQ(t.find(reset ? "192.168.42.100" : "192.168.50.100"), std::string::npos);
    EXPECT_NE(t.find(reset ? "Reset completed" : "Configuration completed"), std::string::npos);
  }
}

// Names with ; quotes or $( ) are accepted because they travel as an argument, not as shell text.
// Empty names, whitespace, '/', ':', "." and "..", a leading '-', and 16 characters (one past the
// kernel's 15 under IFNAMSIZ) are refused.
TEST(NcmScript, InterfaceNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"enx0a1b2c3d4e5f", true}, {"usb0", true},  {"a;b", true},   {"q\"x'", true},
      {"$(reboot)", true},       {"", false},     {"a b", false},  {"a\tb", false},
      {"a/b", false},            {"a:1", false},  {".", false},    {"..", false},
      {"-x", false},             {"sixteen_chars_xx", false},      {std::string("a\nb"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidInterfaceName(c.name), c.ok) << "[" << c.name << "]";
}

TEST(NcmScript, CommandIsAnArgumentVector) {
  using Argv = std::vector<std::string>;
  // With the third argument true, no elevation prefix is added; with it false, the elevate setting
  // is split on spaces and put in front, so "sudo -n" gives two words. An empty elevate gives an
  // empty vector.
  EXPECT_EQ(ScriptCommand("/opt/p/configure_ncm.sh", "a;b c", true, "pkexec"),
            (Argv{"/opt/p/configure_ncm.sh", "a;b c"}));
  EXPECT_EQ(ScriptCommand("/opt/p/configure_ncm.sh", "usb0", false, "pkexec"),
            (Argv{"pkexec", "/opt/p/configure_ncm.sh", "usb0"}));
  EXPECT_EQ(ScriptCommand("/s.sh", "usb0", false, "sudo -n"), (Argv{"sudo", "-n", "/s.sh", "usb0"}));
  EXPECT_TRUE(ScriptCommand("/s.sh", "usb0", false, "").empty());
  if (geteuid() == 0) {
    EXPECT_TRUE(MayChangeAddresses());
  }
}

TEST(NcmScript, WrittenWithMode0700AndReplaced) {
  velk_test::TempDir dir("switchyard_script");
  // WriteScript always writes the file kScriptName in the given folder and returns its path, or ""
  // when the folder does not exist.
  std::string path = WriteScript(dir.path(), ScriptText(ScriptKind::kConfigure));
  ASSERT_EQ(path, dir / kScriptName);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: mode 0700, readable and runnable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The reset overwrites the same file; a later configuration rewrites it.
  EXPECT_EQ(WriteScript(dir.path(), ScriptText(ScriptKind::kReset)), path);
  EXPECT_EQ(velk_test::ReadFile(path), ScriptText(ScriptKind::kReset));
  EXPECT_EQ(WriteScript(dir.path(), ScriptText(ScriptKind::kConfigure)), path);
  EXPECT_EQ(velk_test::ReadFile(path), ScriptText(ScriptKind::kConfigure));
  EXPECT_TRUE(WriteScript(dir / "missing", "x").empty());
}

// Below the state root the script's folder is reached without following a
// link: a link at its place or above it gets no script, and the folder it
// names keeps its mode and files.
TEST(NcmScript, NoScriptThroughALinkBelowTheStateRoot) {
  velk_test::TempDir dir("switchyard_script");
  const char* was = getenv("VELK_ROOT");
  const std::string old_root = was ? was : "";
  // The link is placed either at the script's folder itself or at its parent.
  const char* places[] = {"ProgramData/Switchyard", "ProgramData"};
  for (size_t i = 0; i < std::size(places); ++i) {
    SCOPED_TRACE(places[i]);
    const std::string root = dir / ("root" + std::to_string(i)), target = dir / ("target" + std::to_string(i));
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((target + "/Switchyard").c_str(), 0755), 0);
    std::filesystem::create_directories(root + "/ProgramData");
    // For the parent case this removes the empty ProgramData just made, so the link can take its
    // place; for the other case nothing is there to remove.
    std::filesystem::remove(root + "/" + places[i]);
    ASSERT_EQ(symlink(target.c_str(), (root + "/" + places[i]).c_str()), 0);
    setenv("VELK_ROOT", root.c_str(), 1);
    EXPECT_EQ(WriteScript(root + "/ProgramData/Switchyard", ScriptText(ScriptKind::kConfigure)), "");
    // The target still holds only its own empty Switchyard folder, so nothing was written through
    // the link.
    EXPECT_EQ(velk_test::SortedNames(target), std::vector<std::string>{"Switchyard"});
    EXPECT_EQ(velk_test::SortedNames(target + "/Switchyard"), std::vector<std::string>{});
    EXPECT_EQ(velk_test::ModeOf(target), 0755u);
  }
  // A real folder below the root gets it.
  const std::string root = dir / "real";
  setenv("VELK_ROOT", root.c_str(), 1);
  // The chain below the root must exist as real folders before the write can succeed.
  const int fd = platform::paths::OpenFolder(root + "/ProgramData/Switchyard", true);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(WriteScript(root + "/ProgramData/Switchyard", "x"), root + "/ProgramData/Switchyard/" + kScriptName);
  // Restores VELK_ROOT so later tests see the environment they started with.
  if (was) setenv("VELK_ROOT", old_root.c_str(), 1);
  else unsetenv("VELK_ROOT");
}

TEST(NcmScript, RunWaitsWithALimit) {
  // RunScript yields the exit code, or -1 for a timeout, a program that cannot be started, or an
  // empty vector, as with 60 s of sleep under a 200 ms limit.
  EXPECT_EQ(RunScript({"/bin/sh", "-c", "exit 0"}, 30000), 0);
  EXPECT_EQ(RunScript({"/bin/sh", "-c", "exit 3"}, 30000), 3);
  EXPECT_EQ(RunScript({"/bin/sleep", "60"}, 200), -1);
  EXPECT_EQ(RunScript({"/nonexistent/elevate"}, 1000), -1);
  EXPECT_EQ(RunScript({}, 1000), -1);
}

// A script that outlives its limit is ended with everything it started.
TEST(NcmScript, TimeOutEndsTheScriptsWholeGroup) {
  velk_test::TempDir dir("switchyard_group");
  const std::string pid_file = dir / "child.pid";
  // The word after the -c text becomes $0, so the backgrounded sleep's pid lands in pid_file
  // before the shell waits past the 3000 ms limit.
  EXPECT_EQ(RunScript({"/bin/sh", "-c", "sleep 600 & echo $! > \"$0\"; wait", pid_file}, 3000), -1);
  const std::string text = velk_test::ReadFile(pid_file);
  ASSERT_FALSE(text.empty());
  const pid_t child = std::stoi(text);
  // Gone, or at most a zombie waiting for its new parent to reap it.
  EXPECT_TRUE(velk_test::WaitUntil(
      [&] {
        const std::string stat = velk_test::ReadFile("/proc/" + std::to_string(child) + "/stat");
        // rfind finds the last ')' because the command name in parentheses may itself contain one;
        // the state letter follows it after a space.
        const size_t paren = stat.rfind(')');
        return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
      },
      30000, 20));
}

// IsRootOnly needs uid 0, no group or other write bit, and a type that matches the folder flag;
// links and the wrong type fail, and the sticky bit does not redeem a world-writable folder.
TEST(NcmInstalledScript, RootOnlyStatData) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t uid;
    bool folder;
    bool ok;
  } cases[] = {
      {"script 0755 root", S_IFREG | 0755, 0, false, true},
      {"script 0700 root", S_IFREG | 0700, 0, false, true},
      {"script group-writable", S_IFREG | 0775, 0, false, false},
      {"script world-writable", S_IFREG | 0757, 0, false, false},
      {"script of another user", S_IFREG | 0755, 1000, false, false},
      {"symbolic link", S_IFLNK | 0777, 0, false, false},
      {"folder where a script belongs", S_IFDIR | 0755, 0, false, false},
      {"folder 0755 root", S_IFDIR | 0755, 0, true, true},
      {"sticky world-writable folder (/tmp)", S_IFDIR | 01777, 0, true, false},
      {"group-writable folder", S_IFDIR | 0775, 0, true, false},
      {"folder of another user", S_IFDIR | 0755, 1000, true, false},
      {"symbolic link to a folder", S_IFLNK | 0777, 0, true, false},
      {"script where a folder belongs", S_IFREG | 0755, 0, true, false},
  };
  for (const auto& c : cases) {
    struct stat st{};
    st.st_mode = c.mode;
    st.st_uid = c.uid;
    EXPECT_EQ(IsRootOnly(st, c.folder), c.ok) << c.what;
  }
  std::string why;
  // A path that is empty, relative, "/" itself, or that holds ".." is refused, and each refusal
  // comes with a reason.
  for (const char* path : {"", "usr/bin/x", "/", "/usr/../usr/bin/env"}) {
    EXPECT_FALSE(IsSafeToRunElevated(path, &why)) << "[" << path << "]";
    EXPECT_FALSE(why.empty()) << "[" << path << "]";
  }
}

namespace {

// A folder that stands in for the folder of an installed Switchyard: beside
// this test's executable, or in the temporary folder when that is not
// writable. Its own folders up to / must be root-only for the installed
// script to be usable at all (WhyNotRootOnly says when they are not).
struct FakeInstall {
  std::string dir;
  explicit FakeInstall(const std::string& name, std::string base = {}) {
    if (base.empty()) base = platform::paths::ExecutableDir();
    // The executable's folder is used only if it is writable and searchable; otherwise TMPDIR is
    // used, or /tmp when TMPDIR is unset or empty.
    if (base.empty() || access(base.c_str(), W_OK | X_OK) != 0) {
      const char* t = getenv("TMPDIR");
      base = t && *t ? t : "/tmp";
    }
    // The pid suffix keeps concurrent runs of the test apart.
    dir = platform::paths::Join(base, name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    mkdir(dir.c_str(), 0755);
    // chmod follows mkdir because mkdir's mode is reduced by the umask.
    chmod(dir.c_str(), 0755);
  }
  ~FakeInstall() { std::filesystem::remove_all(dir); }
  std::string operator/(const std::string& rel) const { return dir + "/" + rel; }
  void Folder(const std::string& rel, mode_t mode) const {
    mkdir((*this / rel).c_str(), mode);
    chmod((*this / rel).c_str(), mode);
  }
  void Script(const std::string& rel, mode_t mode) const {
    velk_test::WriteFile(*this / rel, ScriptText(ScriptKind::kConfigure));
    chmod((*this / rel).c_str(), mode);
  }
  // The layout UsableInstalledScript looks in: libexec/velk/ncm-configure and ncm-reset, with
  // every folder and script at 0755.
  void Layout() const {
    Folder("libexec", 0755);
    Folder("libexec/velk", 0755);
    Script("libexec/velk/ncm-configure", 0755);
    Script("libexec/velk/ncm-reset", 0755);
  }
};

// Why a folder of root's own would not pass either; empty when it would.
std::string WhyNotRootOnly(const std::string& dir) {
  // Writes a 0755 probe file in dir and asks IsSafeToRunElevated about it, so every folder from
  // dir up to / is judged. A non-root user always gets a reason, since the probe is that user's
  // own file.
  std::string why;
  const std::string probe = dir + "/probe";
  velk_test::WriteFile(probe, "x");
  chmod(probe.c_str(), 0755);
  if (geteuid() != 0) why = "needs root: only root's own files are safe to run elevated";
  else if (!IsSafeToRunElevated(probe, &why) && why.empty()) why = "unknown";
  unlink(probe.c_str());
  return why;
}

}  // namespace

// Set in main; when non-empty, RootOnlyTmpfs reports it as its reason.
std::string g_no_mount_ns;  // why no private mount namespace, empty when there is one

// A root-only tmpfs of the test's own, mounted (in the test's private mount
// namespace) over a root-only folder near /, whatever folder the checkout
// lies in. Unmounted at the end.
struct RootOnlyTmpfs {
  std::string dir;
  std::string why_not;
  RootOnlyTmpfs() {
    if (geteuid() != 0) {
      why_not = "needs root: only root's own files are safe to run elevated";
      return;
    }
    if (!g_no_mount_ns.empty()) {
      why_not = g_no_mount_ns;
      return;
    }
    // lstat keeps a link at a candidate from counting, and the first root-only candidate gets the
    // tmpfs.
    for (const char* candidate : {"/mnt", "/media", "/srv", "/opt"}) {
      struct stat st{};
      if (lstat(candidate, &st) != 0 || !IsRootOnly(st, true)) continue;
      // mode=0755 gives the tmpfs root a root-owned folder that nobody else can write, which
      // IsRootOnly accepts.
      if (mount("tmpfs", candidate, "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0) {
        why_not = std::string("no tmpfs can be mounted on ") + candidate + ": " + std::strerror(errno);
        return;
      }
      dir = candidate;
      return;
    }
    why_not = "no root-only folder to mount a tmpfs on";
  }
  ~RootOnlyTmpfs() {
    // MNT_DETACH detaches the mount even while something still uses it.
    if (!dir.empty()) umount2(dir.c_str(), MNT_DETACH);
  }
};

// Inside the tmpfs every folder up to / is root-only, so both installed scripts come back as
// usable.
TEST(NcmInstalledScript, UsedWhenRootOnly) {
  RootOnlyTmpfs fs;
  if (!fs.why_not.empty()) VELK_SKIP_OR_FAIL(fs.why_not);
  FakeInstall inst("installed_ok", fs.dir);
  const std::string why_not = WhyNotRootOnly(inst.dir);
  ASSERT_TRUE(why_not.empty()) << inst.dir << " is not root-only: " << why_not;
  inst.Layout();
  std::string why;
  EXPECT_EQ(UsableInstalledScript(inst.dir, ScriptKind::kConfigure, &why), inst / "libexec/velk/ncm-configure")
      << why;
  EXPECT_EQ(UsableInstalledScript(inst.dir, ScriptKind::kReset, &why), inst / "libexec/velk/ncm-reset") << why;
}

namespace {

// The installed layout with one of its files or folders at another mode.
std::function<void(const FakeInstall&)> LayoutWithMode(const std::string& rel, mode_t mode) {
  // rel and mode are captured by value because the returned function runs after this call has
  // ended.
  return [rel, mode](const FakeInstall& i) {
    i.Layout();
    chmod((i / rel).c_str(), mode);
  };
}

}  // namespace

// Uses the default base, which may not be root-only; the reason's text is then checked only when
// WhyNotRootOnly found the folders root-only, and otherwise only that a reason exists.
TEST(NcmInstalledScript, GeneratedScriptOtherwise) {
  struct Case {
    const char* what;
    std::function<void(const FakeInstall&)> make;
    const char* why;  // part of the reason, checked when the folders above are root-only
  } cases[] = {
      {"missing", [](const FakeInstall&) {}, "No such file"},
      {"script group-writable", LayoutWithMode("libexec/velk/ncm-configure", 0775), "has mode 0775, which lets group or others write"},
      {"script world-writable", LayoutWithMode("libexec/velk/ncm-configure", 0757), "has mode 0757, which lets group or others write"},
      {"folder world-writable", LayoutWithMode("libexec/velk", 0777), "velk has mode 0777, which lets group or others write"},
      {"script of another user",
       [](const FakeInstall& i) {
         i.Layout();
         // Root hands it to nobody; anyone else owns it already.
         if (geteuid() == 0) {
           // A non-root run skips the chown, because its script already belongs to a uid other
           // than 0.
           EXPECT_EQ(chown((i / "libexec/velk/ncm-configure").c_str(), 65534, 65534), 0);
         }
       },
       "owned by uid 65534"},
      {"script is a symbolic link to a root-only script",
       [](const FakeInstall& i) {
         i.Layout();
         i.Script("real-configure", 0755);
         unlink((i / "libexec/velk/ncm-configure").c_str());
         EXPECT_EQ(symlink((i / "real-configure").c_str(), (i / "libexec/velk/ncm-configure").c_str()), 0);
       },
       "ncm-configure is a link"},
      {"folder is a symbolic link to a root-only folder",
       [](const FakeInstall& i) {
         i.Folder("real", 0755);
         i.Folder("real/velk", 0755);
         i.Script("real/velk/ncm-configure", 0755);
         // libexec itself is the link, pointing to a complete root-only layout under real.
         EXPECT_EQ(symlink((i / "real").c_str(), (i / "libexec").c_str()), 0);
       },
       "libexec is a link"},
      {"a folder in the script's place",
       [](const FakeInstall& i) {
         i.Folder("libexec", 0755);
         i.Folder("libexec/velk", 0755);
         i.Folder("libexec/velk/ncm-configure", 0755);
       },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    FakeInstall inst("installed_bad");
    const bool root_only = WhyNotRootOnly(inst.dir).empty();
    c.make(inst);
    std::string why;
    EXPECT_EQ(UsableInstalledScript(inst.dir, ScriptKind::kConfigure, &why), "") << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
    if (root_only) {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    }
  }
}

// The first adapter that is both up and running wins, when its alias's first line matches UsbNcm
// with case kept; a matching alias on a later line does not count.
TEST(NcmAdapter, Choice) {
  struct Case {
    const char* what;
    std::vector<NetAdapter> list;
    const char* chosen;
  } cases[] = {
      {"two adapters: the first that is up",
       {Adapter("eth0", "Intel", true, true), Adapter("usb0", "UsbNcm Host Device", true, true),
        Adapter("usb1", "UsbNcm Host Device #2", true, true)},
       "usb0"},
      {"first is down", {Adapter("usb0", "UsbNcm A", false, false), Adapter("usb1", "UsbNcm B", true, true)}, "usb1"},
      {"up but no carrier", {Adapter("usb0", "UsbNcm A", true, false)}, ""},
      {"lower case is not recognised", {Adapter("usb0", "usbncm host device", true, true)}, ""},
      {"no alias", {Adapter("usb0", "", true, true)}, ""},
      {"none", {}, ""},
      {"only the alias' first line counts",
       {Adapter("usb0", "Host\nUsbNcm Device", true, true), Adapter("usb1", "UsbNcm B\nx", true, true)},
       "usb1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseNcmAdapter(c.list), c.chosen) << c.what;
  std::vector<NetAdapter> list{Adapter("usb0", "UsbNcm", true, true)};
  list[0].ipv4.push_back({"192.168.42.100", 24});
  EXPECT_TRUE(AdapterHasAddress(list, "usb0", "192.168.42.100"));
  EXPECT_FALSE(AdapterHasAddress(list, "usb1", "192.168.42.100"));
  EXPECT_FALSE(AdapterHasAddress(list, "usb0", "192.168.42.10"));
}

TEST(NcmDevice, WatchedNames) {
  const std::string usb = "#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
  struct Case {
    std::string name;
    bool watched;
  } cases[] = {
      {"\\\\?\\USB#VID_351E&PID_026F#1-3" + usb, true},
      {"\\\\?\\USB#VID_351E&PID_0268#1-3" + usb, true},
      {"\\\\?\\usb#vid_351e&pid_026f#1-3" + usb, true},  // upper-cased first
      {"\\\\?\\USB#VID_351E&PID_026F&MI_00#1-3" + usb, false},  // a child interface
      {"\\\\?\\HID#VID_351E&PID_026F&MI_04#1-3#{4D1E55B2-F16F-11CF-88CB-001111000030}", false},
      {"\\\\?\\USB#VID_351E&PID_0260#1-3" + usb, false},
      {"", false},
  };
  // The name is upper-cased before matching. Only VID_351E with PID_026F or PID_0268 and no MI_
  // part is watched; the HID path, another PID and the empty name are not.
  for (const auto& c : cases) EXPECT_EQ(IsWatchedDeviceName(c.name), c.watched) << c.name;
}

// Used as the first statement of each namespace test, so the test stops before it touches any
// adapter.
#define SKIP_WITHOUT_NETNS() \
  if (!g_no_netns.empty()) VELK_SKIP_OR_FAIL(g_no_netns)

// The whole configuration path on a real adapter: the script runs, the
// address is read back, and the reset moves the adapter to its other address.
TEST(NcmNamespace, ConfigureAndResetAnAdapterWithAnAwkwardName) {
  SKIP_WITHOUT_NETNS();
  // Every shell-active character here passes IsValidInterfaceName and reaches the script only as
  // "$1".
  const std::string name = "n;\"x'$(y)";
  // veth pairs: an end is running once both ends are up.
  ASSERT_EQ(RunCommand({"ip", "link", "add", "other0", "type", "veth", "peer", "name", "other1"}), 0);
  ASSERT_EQ(RunCommand({"ip", "link", "add", name, "type", "veth", "peer", "name", "ncmpeer"}), 0);
  ASSERT_EQ(RunCommand({"ip", "link", "set", "dev", name, "alias", "UsbNcm Host Device"}), 0);
  for (const std::string& n : {name, std::string("ncmpeer"), std::string("other0"), std::string("other1")})
    ASSERT_EQ(RunCommand({"ip", "link", "set", "dev", n, "up"}), 0) << n;

  auto* config = NCMNetworkConfig::GetInstance();
  // In the test's own namespace only lo and these veths exist, so the aliased end is the only
  // candidate.
  EXPECT_EQ(config->GetNCMInterface(), name);
  EXPECT_FALSE(config->IsInterfaceConfigured(name));
  ASSERT_TRUE(config->ConfigureNCMDevices());
  EXPECT_EQ(AddressesOf(name), std::vector<std::string>{"192.168.42.100/24"});
  EXPECT_TRUE(AddressesOf("other0").empty());
  // Already configured: nothing runs, success at once.
  EXPECT_TRUE(config->ConfigureNCMInterface(name));

  config->ResetNCMDevices();
  EXPECT_EQ(AddressesOf(name), std::vector<std::string>{"192.168.50.100/24"});

  // A name that is no adapter of the list is never handed to the script.
  EXPECT_FALSE(config->ConfigureNCMInterface("no_such_if"));
  EXPECT_FALSE(config->ResetNCMInterface("no_such_if"));
  // Deleting one end of a veth pair removes its peer too, so each test leaves only lo behind.
  RunCommand({"ip", "link", "del", name});
  RunCommand({"ip", "link", "del", "other0"});
}

// The script accepts exactly the adapters the choice takes, whatever line
// breaks the alias holds.
TEST(NcmNamespace, ScriptReadsTheAliasAsTheChoiceDoes) {
  SKIP_WITHOUT_NETNS();
  velk_test::TempDir dir("switchyard_alias");
  const std::string script = WriteScript(dir.path(), ScriptText(ScriptKind::kConfigure));
  ASSERT_FALSE(script.empty());
  ASSERT_EQ(RunCommand({"ip", "link", "add", "aliasx", "type", "veth", "peer", "name", "aliasp"}), 0);
  for (const char* n : {"aliasx", "aliasp"}) ASSERT_EQ(RunCommand({"ip", "link", "set", "dev", n, "up"}), 0);
  // The last alias looks like the alias line that ip link show prints, so a script reading that
  // output line by line must still reject it.
  for (const std::string alias : {"UsbNcm Host Device", "Host\nUsbNcm Device", "UsbNcm Host\nDevice",
                                  "Host\n    alias UsbNcm"}) {
    ASSERT_EQ(RunCommand({"ip", "link", "set", "dev", "aliasx", "alias", alias}), 0);
    std::vector<NetAdapter> list;
    ASSERT_TRUE(velk::platform::ListNetAdapters(&list));
    const bool chosen = ChooseNcmAdapter(list) == "aliasx";
    EXPECT_EQ(RunScript({script, "aliasx"}, 30000) == 0, chosen) << "[" << alias << "]";
    // Only aliases that begin with the "Host" line are refused, since the choice reads the first
    // line alone.
    EXPECT_EQ(chosen, alias.find("Host\n") != 0) << "[" << alias << "]";
  }
  RunCommand({"ip", "link", "del", "aliasx"});
}

TEST(NcmNamespace, AdapterDownIsNotConfigured) {
  SKIP_WITHOUT_NETNS();
  // The pair is never set up, so the only aliased adapter is neither up nor running.
  ASSERT_EQ(RunCommand({"ip", "link", "add", "ncmdown", "type", "veth", "peer", "name", "ncmdownp"}), 0);
  ASSERT_EQ(RunCommand({"ip", "link", "set", "dev", "ncmdown", "alias", "UsbNcm Host Device"}), 0);
  EXPECT_EQ(NCMNetworkConfig::GetInstance()->GetNCMInterface(), "");
  EXPECT_FALSE(NCMNetworkConfig::GetInstance()->ConfigureNCMDevices());
  EXPECT_TRUE(AddressesOf("ncmdown").empty());
  RunCommand({"ip", "link", "del", "ncmdown"});
}

// Both namespaces are entered here, before any test runs, so every test sees them.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Every adapter these tests touch lives in a namespace of their own.
  if (geteuid() != 0)
    g_no_netns = "needs root for a network namespace of its own";
  else if (unshare(CLONE_NEWNET) != 0)
    g_no_netns = std::string("network namespaces unavailable: ") + std::strerror(errno);
  // A mount namespace of its own too, while the process has one thread.
  if (geteuid() != 0)
    g_no_mount_ns = "needs root for a mount namespace of its own";
  else if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    g_no_mount_ns = std::string("mount namespaces unavailable: ") + std::strerror(errno);
  // Making / recursively private in main keeps the tmpfs mounts made by RootOnlyTmpfs from
  // spreading back to the host's mount namespace.
  return velk_test::RunAllTests();
}
