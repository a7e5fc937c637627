// The installed udev rule for the USB network adapter of the Android device
// and the camera bar: its match keys are evaluated, the way udev evaluates
// them, against the sysfs tree of the simulated device. The alias it sets is
// one Switchyard's adapter choice takes, NetworkManager is told to leave the
// adapter alone, and the command it runs on arrival, run the way udev runs
// it, brings a renamed link up (in a network namespace of the test's own),
// wherever the system keeps ip.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Switchyard/src/ncm_script.h"
#include "platform/net_adapters.h"
#include "tests/peers/device/device_sim.h"
#include "tests/support/gtest_support.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using velk_test::RunCommand;
using velk_test::WaitUntil;

namespace {

struct Key {
  std::string name;  // "SUBSYSTEM", "ATTRS{idVendor}", "GOTO", ...
  std::string op;    // "==", "!=", "=", "+="
  std::string value;
};
using Rule = std::vector<Key>;

// The rules of a file, one per line; comments and blank lines dropped.
std::vector<Rule> ParseRules(const std::string& text) {
  std::vector<Rule> rules;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t p = line.find_first_not_of(" \t");
    if (p == std::string::npos || line[p] == '#') continue;
    Rule rule;
    while (p < line.size()) {
      const size_t op_at = line.find_first_of("=!+", p);
      if (op_at == std::string::npos) break;
      Key k;
      k.name = line.substr(p, op_at - p);
      const size_t quote = line.find('"', op_at);
      k.op = line.substr(op_at, quote - op_at);
      // The value ends at the first double quote without a backslash
      // before it; udev reads \" inside it as ".
      size_t end = quote + 1;
      for (; end < line.size() && line[end] != '"'; ++end) {
        if (line[end] == '\\' && end + 1 < line.size() && line[end + 1] == '"') ++end;
        k.value += line[end];
      }
      rule.push_back(k);
      p = line.find_first_not_of(", \t", end + 1);
    }
    rules.push_back(rule);
  }
  return rules;
}

bool GlobMatches(const std::string& pattern, const std::string& value) {
  std::istringstream alternatives(pattern);
  std::string one;
  while (std::getline(alternatives, one, '|'))
    if (fnmatch(one.c_str(), value.c_str(), 0) == 0) return true;
  return false;
}

std::string LinkName(const std::string& path) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(path, ec);
  return ec ? std::string() : target.filename().string();
}

std::optional<std::string> Attribute(const std::string& dir, const std::string& name) {
  if (!fs::is_regular_file(dir + "/" + name)) return std::nullopt;
  std::string v = velk_test::ReadFile(dir + "/" + name);
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

// A key on the device or (for the keys ending in S) on one of its parents.
bool KeyMatchesAt(const Key& k, const std::string& dir, const std::string& action) {
  std::optional<std::string> value;
  if (k.name == "ACTION") value = action;
  else if (k.name == "SUBSYSTEM" || k.name == "SUBSYSTEMS") value = LinkName(dir + "/subsystem");
  else if (k.name == "DRIVERS") value = LinkName(dir + "/driver");
  else if (k.name.rfind("ATTR{", 0) == 0 || k.name.rfind("ATTRS{", 0) == 0)
    value = Attribute(dir, k.name.substr(k.name.find('{') + 1, k.name.size() - k.name.find('{') - 2));
  const bool matches = value && GlobMatches(k.value, *value);
  return k.op == "==" ? matches : !matches;
}

bool IsParentKey(const std::string& name) {
  return name == "DRIVERS" || name == "SUBSYSTEMS" || name.rfind("ATTRS{", 0) == 0;
}

// What the rules do to a device: the attributes they write, the properties
// they set, the programs they run, its tag.
struct Outcome {
  std::map<std::string, std::string> attributes;
  std::map<std::string, std::string> properties;
  std::vector<std::string> run;
  std::string tag;
};

// What the rules do to the device at `dir` (a folder of the sysfs tree
// under `root`).
Outcome Apply(const std::vector<Rule>& rules, const std::string& root, const std::string& dir,
              const std::string& action) {
  Outcome written;
  std::string skip_to;
  for (const Rule& rule : rules) {
    if (!skip_to.empty()) {
      if (rule.size() == 1 && rule[0].name == "LABEL" && rule[0].value == skip_to) skip_to.clear();
      continue;
    }
    bool matches = true;
    for (const Key& k : rule)
      if ((k.op == "==" || k.op == "!=") && !IsParentKey(k.name)) matches = matches && KeyMatchesAt(k, dir, action);
    // Every parent key on one and the same device: the device or a parent.
    bool parents_needed = false, parents_match = false;
    for (const Key& k : rule) parents_needed = parents_needed || IsParentKey(k.name);
    for (fs::path at = dir; parents_needed && !parents_match && at.string().size() > root.size();
         at = at.parent_path()) {
      bool all = true;
      for (const Key& k : rule)
        if (IsParentKey(k.name)) all = all && KeyMatchesAt(k, at.string(), action);
      parents_match = all;
    }
    if (!matches || (parents_needed && !parents_match)) continue;
    for (const Key& k : rule) {
      if (k.name == "GOTO") skip_to = k.value;
      if (k.name.rfind("ATTR{", 0) == 0 && k.op == "=")
        written.attributes[k.name.substr(5, k.name.size() - 6)] = k.value;
      if (k.name.rfind("ENV{", 0) == 0 && k.op == "=")
        written.properties[k.name.substr(4, k.name.size() - 5)] = k.value;
      if (k.name == "RUN" && k.op == "+=") written.run.push_back(k.value);
      if (k.name == "RUN" && k.op == "=") written.run = {k.value};
      if (k.name == "TAG") written.tag = k.value;
    }
  }
  return written;
}

const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = ParseRules(velk_test::ReadFile(UDEV_RULES_FILE));
  return rules;
}

struct SimulatedDevice {
  velk_test::TempDir root{"switchyard_udev"};
  std::unique_ptr<devsim::Device> device;
  std::string net_dir;
  explicit SimulatedDevice(devsim::Kind kind) {
    devsim::Options o;
    o.kind = kind;
    o.sysfs_root = root / "sys";
    o.dev_root = root / "dev";
    o.node = false;
    device = std::make_unique<devsim::Device>(o);
    EXPECT_TRUE(device->Plug());
    net_dir = fs::canonical(root / ("sys/class/net/" + device->net_interface())).string();
  }
  std::string usb_device_dir() const { return fs::path(net_dir).parent_path().parent_path().parent_path().string(); }
  std::string interface_dir() const { return fs::path(net_dir).parent_path().parent_path().string(); }
};

std::string g_no_netns;  // why the namespace test skips, empty when it runs

// udev's substitutions in a RUN value: "$$" is "$" and "%%" is "%"; any other
// one ("$name", "%k", "$env{...}") is filled in when the rule is read, before
// a network interface gets its final name, so the command must not need one.
std::optional<std::string> FormatWithoutSubstitutions(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '$' && c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= value.size() || value[i + 1] != c) return std::nullopt;
    out += c;
    ++i;
  }
  return out;
}

// udev's split of a command into arguments: blanks separate, single or
// double quotes group (and are dropped).
std::vector<std::string> SplitCommand(const std::string& command) {
  std::vector<std::string> args;
  std::string arg;
  bool in_arg = false;
  char quote = 0;
  for (char c : command) {
    if (quote) {
      if (c == quote) quote = 0;
      else arg += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_arg = true;
    } else if (c == ' ' || c == '\t') {
      if (in_arg) args.push_back(arg);
      arg.clear();
      in_arg = false;
    } else {
      arg += c;
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(arg);
  return args;
}

// Runs argv as udev runs a rule's program: by its path, with the device's
// properties as the whole environment (no PATH). Returns the exit code.
int RunAsUdev(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (argv.empty() || posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a command in a root of its own whose /sbin is a folder of its own,
// not a link to /usr/sbin, with ip in only one of them ("usr-sbin" or
// "sbin"), /bin holding only sh, with one variable as its whole
// environment, as udev runs it (no PATH):
//   sh -c kSplitLayout layout <empty folder> <usr-sbin|sbin> <NAME=value> <argv...>
// Runs in a mount namespace of its own (unshare --mount).
constexpr const char* kSplitLayout = R"sh(set -e
root=$1 where=$2 var=$3
shift 3
mount -t tmpfs layout "$root"
mkdir -p "$root/bin" "$root/sbin" "$root/usr/bin" "$root/usr/sbin" "$root/usr/lib" "$root/usr/lib64"
mount --bind /usr/lib "$root/usr/lib"
mount --bind /usr/lib64 "$root/usr/lib64"
ln -s usr/lib "$root/lib"
ln -s usr/lib64 "$root/lib64"
touch "$root/bin/sh"
mount --bind "$(readlink -f /bin/sh)" "$root/bin/sh"
case $where in
  usr-sbin) ip_at=$root/usr/sbin/ip ;;
  sbin) ip_at=$root/sbin/ip ;;
esac
touch "$ip_at"
mount --bind "$(readlink -f "$(command -v ip)")" "$ip_at"
exec env -i "$var" "$(command -v chroot)" "$root" "$@"
)sh";

std::optional<velk::platform::NetAdapter> AdapterNamed(const std::string& name) {
  std::vector<velk::platform::NetAdapter> list;
  velk::platform::ListNetAdapters(&list);
  for (const auto& a : list)
    if (a.name == name) return a;
  return std::nullopt;
}

}  // namespace

TEST(UdevRule, NamesTheNetworkAdapterOfTheWatchedDevices) {
  ASSERT_FALSE(Rules().empty()) << UDEV_RULES_FILE;
  for (devsim::Kind kind : {devsim::Kind::kAndroid, devsim::Kind::kCameraBar}) {
    SCOPED_TRACE(devsim::Device::KindName(kind));
    SimulatedDevice sim(kind);
    const Outcome added = Apply(Rules(), sim.root / "sys", sim.net_dir, "add");
    ASSERT_EQ(added.attributes.count("ifalias"), 1u);
    const std::string alias = added.attributes.at("ifalias");
    // Switchyard takes an adapter with that alias (once it is up).
    velk::platform::NetAdapter a;
    a.name = sim.device->net_interface();
    a.description = alias;
    a.up = a.running = true;
    velk::platform::NetAdapter other;
    other.name = "eth0";
    other.up = other.running = true;
    EXPECT_EQ(switchyard::ChooseNcmAdapter({other, a}), a.name) << alias;
    // NetworkManager leaves it alone, and its link is brought up once, when
    // it appears.
    EXPECT_EQ(added.properties, (std::map<std::string, std::string>{{"NM_UNMANAGED", "1"}}));
    EXPECT_EQ(added.run.size(), 1u);
    // A change event (udevadm trigger) sets the alias and keeps the
    // property in udev's record, but leaves the link as it is; a removal
    // does nothing.
    const Outcome changed = Apply(Rules(), sim.root / "sys", sim.net_dir, "change");
    EXPECT_EQ(changed.attributes.count("ifalias"), 1u);
    EXPECT_EQ(changed.properties, added.properties);
    EXPECT_TRUE(changed.run.empty());
    const Outcome removed = Apply(Rules(), sim.root / "sys", sim.net_dir, "remove");
    EXPECT_TRUE(removed.attributes.empty() && removed.properties.empty() && removed.run.empty());
    // The hidraw node is still opened to the session user, and gets no alias.
    const std::string hidraw =
        fs::canonical(sim.root / ("sys/class/hidraw/hidraw" + std::to_string(kind == devsim::Kind::kAndroid ? 1 : 2)))
            .string();
    fs::create_symlink(sim.root / "sys/class/hidraw", hidraw + "/subsystem");
    const Outcome on_hidraw = Apply(Rules(), sim.root / "sys", hidraw, "add");
    EXPECT_TRUE(on_hidraw.attributes.empty() && on_hidraw.properties.empty() && on_hidraw.run.empty());
    EXPECT_EQ(on_hidraw.tag, "uaccess");
  }
}

// The command of an arrival, run as udev runs it once the rules are done:
// after the interface got its final name, with only the device's properties
// as its environment. It brings that link up.
TEST(UdevRule, ArrivalBringsTheRenamedLinkUp) {
  SimulatedDevice sim(devsim::Kind::kCameraBar);
  const Outcome added = Apply(Rules(), sim.root / "sys", sim.net_dir, "add");
  ASSERT_EQ(added.run.size(), 1u);
  const std::optional<std::string> command = FormatWithoutSubstitutions(added.run[0]);
  ASSERT_TRUE(command) << "the command is filled in before the interface is renamed: " << added.run[0];
  const std::vector<std::string> argv = SplitCommand(*command);
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv[0][0], '/') << "udev runs a program by its path: " << argv[0];

  if (!g_no_netns.empty()) VELK_SKIP_OR_FAIL(g_no_netns);
  // The kernel's name, then the final one, as udev renames it; down, with
  // its peer up, so that it runs once it is up.
  const std::string kernel_name = "usb0", final_name = "enxvelk0";
  ASSERT_EQ(RunCommand({"ip", "link", "add", kernel_name, "type", "veth", "peer", "name", "velkpeer0"}), 0);
  ASSERT_EQ(RunCommand({"ip", "link", "set", "dev", kernel_name, "name", final_name}), 0);
  ASSERT_EQ(RunCommand({"ip", "link", "set", "dev", "velkpeer0", "up"}), 0);
  ASSERT_TRUE(AdapterNamed(final_name));
  EXPECT_FALSE(AdapterNamed(final_name)->up);
  EXPECT_EQ(RunAsUdev(argv, {"ACTION=add", "SUBSYSTEM=net", "INTERFACE=" + final_name,
                             "INTERFACE_OLD=" + kernel_name, "NM_UNMANAGED=1"}),
            0)
      << *command;
  const auto after = AdapterNamed(final_name);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->up);
  EXPECT_TRUE(WaitUntil([&] { return AdapterNamed(final_name)->running; }, 30000, 20));

  // udev gives the command no PATH, and systems keep ip in different
  // folders: the command finds it where /sbin is not /usr/sbin and ip is
  // in only one of them (a root of those folders, in a mount namespace).
  for (const char* layout : {"usr-sbin", "sbin"}) {
    SCOPED_TRACE(layout);
    ASSERT_EQ(RunCommand({"ip", "link", "set", "dev", final_name, "down"}), 0);
    ASSERT_FALSE(AdapterNamed(final_name)->up);
    velk_test::TempDir root("switchyard_udev_layout");
    std::vector<std::string> in_layout = {"unshare", "--mount", "--propagation", "private",
                                          "/bin/sh", "-c", kSplitLayout, "layout", root.path(), layout,
                                          "INTERFACE=" + final_name};
    in_layout.insert(in_layout.end(), argv.begin(), argv.end());
    EXPECT_EQ(RunCommand(in_layout), 0) << *command;
    EXPECT_TRUE(AdapterNamed(final_name)->up);
  }
  RunCommand({"ip", "link", "del", final_name});
}

TEST(UdevRule, OtherAdaptersKeepTheirAlias) {
  struct Case {
    const char* what;
    std::function<void(const SimulatedDevice&)> change;
  } cases[] = {
      {"another product of the vendor",
       [](const SimulatedDevice& s) { velk_test::WriteFile(s.usb_device_dir() + "/idProduct", "0260\n"); }},
      {"another vendor", [](const SimulatedDevice& s) { velk_test::WriteFile(s.usb_device_dir() + "/idVendor", "1a86\n"); }},
      {"another driver (rndis_host)",
       [](const SimulatedDevice& s) {
         fs::create_directories(fs::path(s.root / "sys/bus/usb/drivers/rndis_host"));
         fs::remove(s.interface_dir() + "/driver");
         fs::create_symlink(s.root / "sys/bus/usb/drivers/rndis_host", s.interface_dir() + "/driver");
       }},
      {"not a network interface",
       [](const SimulatedDevice& s) {
         fs::remove(s.net_dir + "/subsystem");
         fs::create_symlink(s.root / "sys/class/video4linux", s.net_dir + "/subsystem");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatedDevice sim(devsim::Kind::kCameraBar);
    EXPECT_EQ(Apply(Rules(), sim.root / "sys", sim.net_dir, "add").attributes.count("ifalias"), 1u)
        << "before the change";
    c.change(sim);
    // No alias, NetworkManager's as before, and its link left as it is.
    const Outcome added = Apply(Rules(), sim.root / "sys", sim.net_dir, "add");
    EXPECT_TRUE(added.attributes.empty() && added.properties.empty() && added.run.empty());
  }
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The links the test makes live in a network namespace of its own, made
  // while the process has one thread.
  if (geteuid() != 0)
    g_no_netns = "needs root for a network namespace of its own";
  else if (unshare(CLONE_NEWNET) != 0)
    g_no_netns = std::string("network namespaces unavailable: ") + std::strerror(errno);
  return velk_test::RunAllTests();
}
