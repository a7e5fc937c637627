// The installed udev rule that names the USB network adapter of the Android
// device and the camera bar: its match keys are evaluated, the way udev
// evaluates them, against the sysfs tree of the simulated device, and the
// alias it sets is one Switchyard's adapter choice takes.
#include <fnmatch.h>
#include <gtest/gtest.h>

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
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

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
      const size_t end = line.find('"', quote + 1);
      k.value = line.substr(quote + 1, end - quote - 1);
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

// What the rules do to the device at `dir` (a folder of the sysfs tree
// under `root`): the attributes they write.
std::map<std::string, std::string> Apply(const std::vector<Rule>& rules, const std::string& root,
                                          const std::string& dir, const std::string& action) {
  std::map<std::string, std::string> written;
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
        written[k.name.substr(5, k.name.size() - 6)] = k.value;
      if (k.name == "TAG") written["TAG"] = k.value;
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

}  // namespace

TEST(UdevRule, NamesTheNetworkAdapterOfTheWatchedDevices) {
  ASSERT_FALSE(Rules().empty()) << UDEV_RULES_FILE;
  for (devsim::Kind kind : {devsim::Kind::kAndroid, devsim::Kind::kCameraBar}) {
    SCOPED_TRACE(devsim::Device::KindName(kind));
    SimulatedDevice sim(kind);
    const auto written = Apply(Rules(), sim.root / "sys", sim.net_dir, "add");
    ASSERT_EQ(written.count("ifalias"), 1u);
    const std::string alias = written.at("ifalias");
    // Switchyard takes an adapter with that alias (once it is up).
    velk::platform::NetAdapter a;
    a.name = sim.device->net_interface();
    a.description = alias;
    a.up = a.running = true;
    velk::platform::NetAdapter other;
    other.name = "eth0";
    other.up = other.running = true;
    EXPECT_EQ(switchyard::ChooseNcmAdapter({other, a}), a.name) << alias;
    // Also a change event (udevadm trigger) sets it; a removal does not.
    EXPECT_EQ(Apply(Rules(), sim.root / "sys", sim.net_dir, "change").count("ifalias"), 1u);
    EXPECT_EQ(Apply(Rules(), sim.root / "sys", sim.net_dir, "remove").count("ifalias"), 0u);
    // The hidraw node is still opened to the session user, and gets no alias.
    const std::string hidraw =
        fs::canonical(sim.root / ("sys/class/hidraw/hidraw" + std::to_string(kind == devsim::Kind::kAndroid ? 1 : 2)))
            .string();
    fs::create_symlink(sim.root / "sys/class/hidraw", hidraw + "/subsystem");
    const auto on_hidraw = Apply(Rules(), sim.root / "sys", hidraw, "add");
    EXPECT_EQ(on_hidraw.count("ifalias"), 0u);
    EXPECT_EQ(on_hidraw.count("TAG") ? on_hidraw.at("TAG") : "", "uaccess");
  }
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
    EXPECT_EQ(Apply(Rules(), sim.root / "sys", sim.net_dir, "add").count("ifalias"), 1u) << "before the change";
    c.change(sim);
    EXPECT_EQ(Apply(Rules(), sim.root / "sys", sim.net_dir, "add").count("ifalias"), 0u);
  }
}
