// The real Switchyard, in a network namespace of the test's own with the
// camera bar's adapter, started in a folder whose `config.ini` is anything
// but a plain settings file of root's: a FIFO nobody writes, a /dev/zero
// node, a link to /dev/zero, a file past the size bound, a folder, another
// user's file in a sticky folder open to all. Its adapter is configured
// and both network channels start all the same: the stream port and the
// pointer relay's port are bound, Ferrylink and Streamlet each log once
// why the file was not used and take the default device, nothing hangs
// and nothing grows, and SIGTERM ends Switchyard with exit code 0. A
// plain file of root's in root's folder is used, without that line.
// The default device is dialled only inside the namespace, where nothing
// answers for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/deliverable_run.h"
#include "tests/support/gtest_support.h"
#include "tests/support/other_user.h"
#include "tests/support/spawn_output.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Ports other than the defaults, so that what is seen bound is what the
// settings asked for.
constexpr int kStreamPort = 39111;  // VELK_STREAM_PORT
constexpr int kRelayPort = 39176;   // VELK_FERRYLINK_UDP_PORT
// Far beyond what Switchyard holds while it runs normally; a reader that
// reads an endless file passes it within moments.
constexpr long kMemoryLimitKb = 1024 * 1024;
constexpr int kLongWaitMs = 120000;  // generous: the machine may be busy

constexpr char kNotUsed[] = "config.ini not used: ";
constexpr char kDefaultDevice[] = "192.168.42.11";
// The address in the files that must not be used.
constexpr char kPlantedDevice[] = "127.0.0.2";
constexpr char kPlantedText[] = "[config]\nip=127.0.0.2\nport=9411\n";

struct Row {
  const char* name;
  // Puts what stands at `file` (config.ini in the current folder `cwd`,
  // root's 0755 folder); false when that failed.
  bool (*place)(const std::string& cwd, const std::string& file);
  // The distinctive part of the reason for refusing it; null: it is used.
  const char* refused;
};

// gtest names the row in its messages by this.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

bool PlainFile(const std::string& file, const std::string& text, uid_t owner, mode_t mode) {
  velk_test::WriteFile(file, text);
  return velk_test::ReadFile(file) == text && chown(file.c_str(), owner, owner) == 0 && chmod(file.c_str(), mode) == 0;
}

const Row kRows[] = {
    {"FifoWithoutWriter", [](const std::string&, const std::string& f) { return mkfifo(f.c_str(), 0644) == 0; },
     "is not a regular file"},
    {"DevZeroNode",
     [](const std::string&, const std::string& f) { return mknod(f.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0; },
     "is not a regular file"},
    {"LinkToDevZero", [](const std::string&, const std::string& f) { return symlink("/dev/zero", f.c_str()) == 0; },
     "is a link"},
    // A valid address at its start, then a comment line that takes it one
    // byte past the bound.
    {"PastTheBound",
     [](const std::string&, const std::string& f) {
       std::string text = std::string(kPlantedText) + ";";
       text.append(65537 - text.size() - 1, 'x');
       return PlainFile(f, text + "\n", 0, 0644);
     },
     "is larger than 65536 bytes"},
    {"Folder", [](const std::string&, const std::string& f) { return mkdir(f.c_str(), 0755) == 0; },
     "is not a regular file"},
    // nobody's file, which only nobody can write, in root's sticky folder
    // open to all (as /tmp is).
    {"OtherUsersFileInStickyFolder",
     [](const std::string& cwd, const std::string& f) {
       return chmod(cwd.c_str(), 01777) == 0 && PlainFile(f, kPlantedText, 65534, 0644);
     },
     "is owned by uid 65534"},
    {"RootsOwnFile",
     [](const std::string&, const std::string& f) {
       return PlainFile(f, "[config]\nip=127.0.0.3\nport=9311\n", 0, 0644);
     },
     nullptr},
};

// The text of every log file below `root` whose name starts with `prefix`
// (plain text: the run has GLOG_encrypt=0).
std::string Logs(const std::string& root, const std::string& prefix) {
  std::string text;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0 &&
        it->is_regular_file(ec))
      text += velk_test::ReadFile(it->path().string());
  }
  return text;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

bool Has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The local ports of the UDP sockets in the network namespace of `pid`.
std::set<int> BoundUdpPorts(pid_t pid) {
  std::set<int> ports;
  std::istringstream in(velk_test::ReadFile("/proc/" + std::to_string(pid) + "/net/udp"));
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    if (!(fields >> slot >> local)) continue;
    const size_t colon = local.find(':');
    if (colon != std::string::npos) ports.insert(static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
  return ports;
}

// The resident memory of `pid` in kB; 0 when it cannot be read.
long ResidentKb(pid_t pid) {
  for (const std::string& line : LinesWith(velk_test::ReadFile("/proc/" + std::to_string(pid) + "/status"), "VmRSS:"))
    return std::atol(line.c_str() + std::strlen("VmRSS:"));
  return 0;
}

std::string Tail(const std::string& text, size_t n = 3000) { return text.substr(text.size() > n ? text.size() - n : 0); }

// Kills and reaps a child of the test that is still there when the test
// returns early.
struct KillOnReturn {
  pid_t pid;
  ~KillOnReturn() {
    if (pid <= 0) return;
    velk::platform::KillOwnProcess(pid);
    int code = -1;
    velk::platform::WaitChild(pid, 60000, &code);
  }
};

class SettingsFileOfSwitchyard : public ::testing::TestWithParam<Row> {};

}  // namespace

const auto* const kBlockName =
    ::testing::AddGlobalTestEnvironment(new velk_test::OwnFrameBlockName("velk_test_cfg"));

TEST_P(SettingsFileOfSwitchyard, ChannelsStartWithTheRightDeviceAndSigtermEndsIt) {
  const Row& row = GetParam();
  const std::string ip = velk::platform::ResolveProgram("ip");
  if (geteuid() != 0 || velk::platform::ResolveProgram("unshare").empty() || ip.empty())
    VELK_SKIP_OR_FAIL("needs root, unshare and ip: an adapter in a network namespace of its own, chown and mknod");

  velk_test::TempDir dir("velk_cfg_file");
  ASSERT_FALSE(dir.path().empty());
  const std::string home = dir / "home", cwd = dir / "cwd";
  fs::create_directories(home);
  ASSERT_TRUE(velk_test::MakeFolderOf(cwd, 0755)) << cwd << ": " << strerror(errno);
  const std::string file = fs::canonical(cwd).string() + "/config.ini";
  ASSERT_TRUE(row.place(cwd, file)) << file << ": " << strerror(errno);

  std::map<std::string, std::string> env = velk_test::RunEnvironment(dir);
  env["VELK_STREAM_PORT"] = std::to_string(kStreamPort);
  env["VELK_FERRYLINK_UDP_PORT"] = std::to_string(kRelayPort);
  std::vector<std::string> argv = velk_test::InNamespaceWithAdapter(ip);
  argv.push_back("env");
  for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
  argv.push_back(velk_test::CopySwitchyard(SWITCHYARD_EXE, home));
  const std::string out_path = dir / "out.txt";
  const pid_t pid = velk_test::SpawnWithOutput(argv, cwd, out_path);
  ASSERT_NE(pid, 0);
  KillOnReturn guard{pid};

  // What each module must show: the reason (or nothing) and the device it
  // took. The bridge dials it; the stream plug-in takes datagrams only
  // from it.
  const std::string device = row.refused ? kDefaultDevice : "127.0.0.3";
  const std::string bridge_dials = "ConnectToServer " + device + (row.refused ? " 9211" : " 9311");
  const std::string stream_takes = "only from the device " + device;
  const std::string root = env["VELK_ROOT"];
  std::string bridge, stream;
  long peak_kb = 0;
  auto ready = [&] {
    bridge = Logs(root, "bridge");
    stream = Logs(root, "Streamlet");
    const std::set<int> ports = BoundUdpPorts(pid);
    const bool told = !row.refused || (Has(bridge, kNotUsed) && Has(stream, kNotUsed));
    return ports.count(kStreamPort) && ports.count(kRelayPort) && told && Has(bridge, bridge_dials) &&
           Has(stream, stream_takes);
  };
  // Until then the process must stay alive and its memory bounded.
  bool exited = false;
  int exit_code = -1;
  const bool up = velk_test::WaitUntil(
      [&] {
        if (velk::platform::WaitChild(pid, 0, &exit_code) == velk::platform::ChildWait::kExited) {
          exited = true;
          guard.pid = 0;
        }
        peak_kb = std::max(peak_kb, ResidentKb(pid));
        return exited || peak_kb > kMemoryLimitKb || ready();
      },
      kLongWaitMs, 100);
  if (!up || exited || peak_kb > kMemoryLimitKb) {
    const std::set<int> ports = BoundUdpPorts(pid);
    FAIL() << (exited                   ? "Switchyard ended on its own, code " + std::to_string(exit_code)
               : peak_kb > kMemoryLimitKb ? "memory grew past the limit: " + std::to_string(peak_kb) + " kB"
                                        : std::string("not ready within the wait"))
           << "\nstream port bound: " << ports.count(kStreamPort) << ", relay port bound: " << ports.count(kRelayPort)
           << "\n\"" << kNotUsed << "\" in the bridge log: " << Has(bridge, kNotUsed)
           << ", in Streamlet's: " << Has(stream, kNotUsed) << "\n\"" << bridge_dials
           << "\" in the bridge log: " << Has(bridge, bridge_dials) << "\n\"" << stream_takes
           << "\" in Streamlet's: " << Has(stream, stream_takes) << "\n--- output\n"
           << Tail(velk_test::ReadFile(out_path)) << "\n--- bridge log\n" << Tail(bridge) << "\n--- Streamlet log\n"
           << Tail(stream);
  }

  // One line each, naming the file by its absolute path and why; the
  // address in a refused file is not taken.
  for (const auto& [module, log] : {std::pair{"bridge", &bridge}, std::pair{"Streamlet", &stream}}) {
    SCOPED_TRACE(module);
    const std::vector<std::string> lines = LinesWith(*log, kNotUsed);
    if (!row.refused) {
      EXPECT_EQ(lines, std::vector<std::string>{});
      EXPECT_FALSE(Has(*log, kDefaultDevice)) << Tail(*log);
      continue;
    }
    if (lines.size() != 1) {
      ADD_FAILURE() << lines.size() << " lines with \"" << kNotUsed << "\":\n" << Tail(*log);
      continue;
    }
    EXPECT_TRUE(Has(lines[0], file)) << lines[0];
    EXPECT_TRUE(Has(lines[0], row.refused)) << lines[0];
    EXPECT_TRUE(Has(lines[0], kDefaultDevice)) << lines[0];
    EXPECT_FALSE(Has(*log, kPlantedDevice)) << Tail(*log);
  }

  ASSERT_TRUE(velk::platform::KillOwnProcess(pid, SIGTERM));
  const int code = velk_test::WaitForEnd(pid);
  guard.pid = 0;
  EXPECT_EQ(code, 0) << Tail(velk_test::ReadFile(out_path)) << "\n--- bridge log\n"
                     << Tail(Logs(root, "bridge"));
}

INSTANTIATE_TEST_SUITE_P(Rows, SettingsFileOfSwitchyard, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
