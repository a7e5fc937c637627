// The camera bar's set-up path end to end, with the real binaries, in two
// network namespaces of the test's own: "pc" holds the bar's USB network
// adapter (one end of a veth pair, alias "UsbNcm Host Device"), the host
// with libWirehub.so and the Switchyard that Wirehub starts; "dev" holds the
// bar's side at 192.168.42.11 with the bridge peer and the stream sender.
// The simulated camera bar (HID side) runs in the test's own folders. No
// packet leaves these namespaces.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QVideoFrame>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PANELHOST/src/VFrameReader.h"
#include "platform/named_event.h"
#include "platform/net_adapters.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using velk_test::RunCommand;
using velk_test::WaitUntil;

namespace {

constexpr int kLongWaitMs = 120000;  // generous: the machine may be busy
constexpr size_t kFrameBytes = 1920 * 1080 * 3 / 2;

// A program of the test, with its standard input held open by the test and
// its output collected in a file.
struct Proc {
  pid_t pid = 0;
  int in = -1;  // write end of its standard input
  std::string out_path;

  std::string Output() const { return velk_test::ReadFile(out_path); }
  bool Saw(const std::string& text) const { return Output().find(text) != std::string::npos; }
  bool WaitFor(const std::string& text, int ms = kLongWaitMs) const {
    return WaitUntil([&] { return Saw(text); }, ms, 50);
  }
  void Send(const std::string& line) const {
    std::string l = line + "\n";
    (void)!write(in, l.data(), l.size());
  }
  // Closes its input, waits a while, then kills it; returns the exit code.
  int End(int ms = 20000) {
    if (pid == 0) return -1;
    if (in >= 0) close(in);
    in = -1;
    int code = -1;
    if (velk::platform::WaitChild(pid, ms, &code) != velk::platform::ChildWait::kExited) {
      velk::platform::KillOwnProcess(pid);
      velk::platform::WaitChild(pid, 20000, &code);
    }
    pid = 0;
    return code;
  }
  int Wait(int ms) {
    int code = -1;
    if (velk::platform::WaitChild(pid, ms, &code) == velk::platform::ChildWait::kExited) pid = 0;
    return code;
  }
  ~Proc() { End(2000); }
};

std::unique_ptr<Proc> Start(const std::string& dir, const std::string& tag, const std::string& ns,
                            std::vector<std::string> argv) {
  auto p = std::make_unique<Proc>();
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return nullptr;
  p->out_path = dir + "/" + tag + ".out";
  int out = open(p->out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  velk::platform::SpawnOptions o;
  if (!ns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  o.argv = argv;
  o.stdin_fd = pipefd[0];
  o.stdout_fd = out;
  o.stderr_fd = out;
  p->pid = velk::platform::SpawnProcess(o);
  close(pipefd[0]);
  close(out);
  p->in = pipefd[1];
  if (p->pid == 0) return nullptr;
  return p;
}

// Runs fn on a thread that has entered the named network namespace.
void InNamespace(const std::string& ns, const std::function<void()>& fn) {
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter namespace " << ns << ": " << std::strerror(errno);
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    fn();
  });
  t.join();
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

std::vector<std::vector<std::string>> LinesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) out.push_back(Words(line));
  return out;
}

// Learns the exit code of a process that is not our child (Wirehub's
// reaper collects it): the test attaches as a tracer without stopping it
// and reads the code at its exit stop.
class ExitWatch {
 public:
  explicit ExitWatch(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~ExitWatch() { thread_.join(); }
  pid_t pid() const { return pid_; }
  // The exit code once known; kUnknown before, kUntraceable when tracing
  // was refused.
  static constexpr int kUnknown = -1000, kUntraceable = -1001;
  int code() const { return code_.load(); }

 private:
  void Run() {
    if (ptrace(PTRACE_SEIZE, pid_, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)) != 0) {
      code_ = kUntraceable;
      return;
    }
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, __WALL) < 0) {
        if (errno == EINTR) continue;
        code_ = kUntraceable;
        return;
      }
      if (!WIFSTOPPED(status)) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return;
      }
      if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
        unsigned long msg = 0;
        ptrace(PTRACE_GETEVENTMSG, pid_, nullptr, &msg);
        const int st = static_cast<int>(msg);
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
        return;
      }
      // A signal on its way to the process: hand it on unchanged.
      const int sig = WSTOPSIG(status);
      ptrace(PTRACE_CONT, pid_, nullptr, reinterpret_cast<void*>(static_cast<long>(sig == SIGTRAP ? 0 : sig)));
    }
  }

  pid_t pid_;
  std::atomic<int> code_{kUnknown};
  std::thread thread_;
};

// Processes with this executable name whose parent is `parent`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  std::vector<velk::platform::ProcessEntry> list;
  velk::platform::ListProcesses(&list);
  for (const auto& p : list) {
    if (!velk::platform::ProcessNameMatches(p.exe_name, name)) continue;
    const std::string stat = velk_test::ReadFile("/proc/" + std::to_string(p.pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    const std::vector<std::string> w = Words(stat.substr(paren + 1));
    if (w.size() > 1 && std::stoi(w[1]) == parent) out.push_back(p.pid);
  }
  return out;
}

class SwitchyardSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skip_ = "needs root (network namespaces and address changes)";
      return;
    }
    dir_ = std::make_unique<velk_test::TempDir>("switchyard_system");
    const std::string d = dir_->path();
    pc_ = "velk-sw-pc-" + std::to_string(getpid());
    dev_ = "velk-sw-dev-" + std::to_string(getpid());
    if (RunCommand({"ip", "netns", "add", pc_}) != 0) {
      skip_ = "network namespaces unavailable (ip netns add)";
      return;
    }
    RunCommand({"ip", "netns", "add", dev_});
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "-n", pc_, "link", "set", "lo", "up"},
        {"ip", "-n", dev_, "link", "set", "lo", "up"},
        {"ip", "-n", pc_, "link", "add", "ncm0", "type", "veth", "peer", "name", "bar0", "netns", dev_},
        {"ip", "-n", pc_, "link", "set", "ncm0", "alias", "UsbNcm Host Device"},
        {"ip", "-n", dev_, "address", "add", "192.168.42.11/24", "dev", "bar0"},
        {"ip", "-n", dev_, "link", "set", "bar0", "up"},
        {"ip", "-n", pc_, "link", "set", "ncm0", "up"},
    };
    for (const auto& c : setup) {
      if (RunCommand(c) != 0) {
        skip_ = "namespace set-up failed at: " + c[4];
        return;
      }
    }
    for (const char* sub : {"sys", "dev", "global", "run", "root", "work"}) fs::create_directories(d + "/" + sub);
    chmod((d + "/run").c_str(), 0700);
    const std::map<std::string, std::string> env = {
        {"VELK_ROOT", d + "/root"},
        {"XDG_RUNTIME_DIR", d + "/run"},
        {"VELK_GLOBAL_RUNTIME_DIR", d + "/global"},
        {"VELK_SYSFS_ROOT", d + "/sys"},
        {"VELK_DEV_ROOT", d + "/dev"},
        {"VELK_UEVENT_SOCKET", d + "/uevent.sock"},
        {"VELK_VFRAME_SHM_NAME", "velk_vframe_sw_" + std::to_string(getpid())},
        {"VELK_VFRAME_EVENT_NAME", "velk_vframe_event_sw_" + std::to_string(getpid())},
        {"VELK_WIREHUB_SWITCHYARD_NAME", std::string(DELIVERABLES_DIR) + "/Switchyard"},
        {"VELK_WIREHUB_OOBE_PERIOD_MS", "200"},
        {"GLOG_encrypt", "0"},
    };
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);

    // A 1080p stream of 10 frames, a key frame first, and its NV12 decode.
    stream_ = d + "/bar.h264";
    ref_ = d + "/bar.nv12";
    if (RunCommand({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-frames:v",
                    "10", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-bf",
                    "0", "-g", "10", "-x264-params", "repeat-headers=1", "-f", "h264", stream_}) != 0 ||
        RunCommand({"ffmpeg", "-v", "error", "-y", "-i", stream_, "-f", "rawvideo", "-pix_fmt", "nv12", ref_}) != 0) {
      skip_ = "the ffmpeg command line could not make the test stream";
      return;
    }
    bridge_ = Start(d, "bridge", dev_, {BRIDGE_PEER_EXE, "--listen", "192.168.42.11", "--port", "9211"});
    if (!bridge_ || !bridge_->WaitFor("LISTEN 9211", 60000)) skip_ = "bridge peer did not start";
  }

  static void TearDownTestSuite() {
    for (const auto& w : watches_)
      if (kill(w->pid(), 0) == 0) velk::platform::KillOwnProcess(w->pid());
    watches_.clear();
    sender_.reset();
    host_.reset();
    sim_.reset();
    bridge_.reset();
    if (!pc_.empty()) RunCommand({"ip", "netns", "del", pc_});
    if (!dev_.empty()) RunCommand({"ip", "netns", "del", dev_});
    dir_.reset();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static std::vector<std::string> AddressesOfAdapter() {
    std::vector<std::string> out;
    InNamespace(pc_, [&] {
      std::vector<velk::platform::NetAdapter> list;
      velk::platform::ListNetAdapters(&list);
      for (const auto& a : list)
        if (a.name == "ncm0")
          for (const auto& ip : a.ipv4) out.push_back(ip.address + "/" + std::to_string(ip.prefix_length));
    });
    return out;
  }
  static bool AdapterAt(const std::string& address) {
    return WaitUntil([&] { return AddressesOfAdapter() == std::vector<std::string>{address}; }, kLongWaitMs, 100);
  }
  // Bridge peer messages of one type received so far.
  static size_t BridgeMessages(const std::string& type) {
    size_t n = 0;
    for (const auto& w : LinesStarting(bridge_->Output(), "MSG "))
      if (w.size() > 3 && w[3] == type) ++n;
    return n;
  }
  // Waits for a Switchyard started by the host that is not watched yet
  // and starts watching it.
  static ExitWatch* NextSwitchyard() {
    pid_t found = 0;
    WaitUntil(
        [&] {
          for (pid_t pid : ChildrenNamed(host_->pid, "Switchyard")) {
            bool known = false;
            for (const auto& w : watches_) known = known || w->pid() == pid;
            if (!known) found = pid;
          }
          return found != 0;
        },
        kLongWaitMs, 50);
    if (found == 0) return nullptr;
    watches_.push_back(std::make_unique<ExitWatch>(found));
    return watches_.back().get();
  }
  // Waits for its exit code ("untraceable" when it cannot be had; then the
  // process is only seen to end).
  static std::string ExitCode(ExitWatch* w) {
    WaitUntil([&] { return w->code() != ExitWatch::kUnknown && (w->code() != ExitWatch::kUntraceable || kill(w->pid(), 0) != 0); },
              kLongWaitMs, 50);
    if (w->code() == ExitWatch::kUntraceable) return kill(w->pid(), 0) != 0 ? "ended (code untraceable)" : "running";
    return w->code() == ExitWatch::kUnknown ? "running" : std::to_string(w->code());
  }
  static bool StartSimulator(const char* tag) {
    sim_ = Start(dir_->path(), tag, "", {DEVICE_SIM_EXE, "--kind", "camerabar", "--oobe"});
    return sim_ && sim_->WaitFor("ready");
  }
  static bool StartHost() {
    host_ = Start(dir_->path(), "host", pc_, {WIREHUB_HOST_EXE});
    return host_ && host_->WaitFor("ready");
  }

  static std::string skip_, pc_, dev_, stream_, ref_;
  static std::unique_ptr<velk_test::TempDir> dir_;
  static std::unique_ptr<Proc> bridge_, sim_, host_, sender_;
  static std::vector<std::unique_ptr<ExitWatch>> watches_;
};

std::string SwitchyardSystem::skip_, SwitchyardSystem::pc_, SwitchyardSystem::dev_, SwitchyardSystem::stream_,
    SwitchyardSystem::ref_;
std::unique_ptr<velk_test::TempDir> SwitchyardSystem::dir_;
std::unique_ptr<Proc> SwitchyardSystem::bridge_, SwitchyardSystem::sim_, SwitchyardSystem::host_,
    SwitchyardSystem::sender_;
std::vector<std::unique_ptr<ExitWatch>> SwitchyardSystem::watches_;

}  // namespace

// 1-5: one set-up from the bar's arrival to its end.
TEST_F(SwitchyardSystem, SetUpPathFromArrivalToTheEndOfTheSetUp) {
  ASSERT_TRUE(StartSimulator("sim1"));
  ASSERT_TRUE(StartHost());

  // 1. Wirehub starts Switchyard; its script gives the adapter its address.
  ExitWatch* first = NextSwitchyard();
  ASSERT_TRUE(first) << host_->Output();
  ASSERT_TRUE(AdapterAt("192.168.42.100/24")) << host_->Output();
  EXPECT_TRUE(host_->WaitFor("NCM interface configuration completed successfully"));
  EXPECT_TRUE(fs::exists(std::string(DELIVERABLES_DIR) + "/configure_ncm.sh"));

  // 2. Ferrylink connects and says hello; a pointer datagram on the PC's
  // loopback reaches the bar as a type-0 message.
  ASSERT_TRUE(bridge_->WaitFor("ACCEPT 192.168.42.100")) << bridge_->Output();
  ASSERT_TRUE(WaitUntil([] { return BridgeMessages("1") > 0; }, kLongWaitMs)) << bridge_->Output();
  const uint8_t body[] = {0x11, 0x22, 0x33, 0x44};
  // The 20-byte pointer datagram: "VELK", type at byte 6, body length at
  // bytes 7-8, the body from byte 9.
  std::vector<uint8_t> datagram(20, 0);
  std::memcpy(datagram.data(), "VELK", 4);
  datagram[7] = sizeof body;
  std::memcpy(datagram.data() + 9, body, sizeof body);
  ASSERT_TRUE(WaitUntil(
      [&] {
        InNamespace(pc_, [&] {
          int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(49176);
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
          close(s);
        });
        for (const auto& w : LinesStarting(bridge_->Output(), "MSG "))
          if (w.size() > 6 && w[3] == "0" && w[6] == "11223344") return true;
        return false;
      },
      kLongWaitMs, 500))
      << bridge_->Output();

  // 3. The bar's stream reaches the shared-memory block; Panelhost's frame
  // reader reads correct 1080p NV12 pictures with a rising frame index.
  sender_ = Start(dir_->path(), "sender1", dev_,
                  {STREAM_SENDER_EXE, "--file", stream_, "--host", "192.168.42.100", "--port", "9111", "--fps",
                   "30", "--loop"});
  ASSERT_TRUE(sender_);
  const std::string reference = velk_test::ReadFile(ref_);
  ASSERT_EQ(reference.size(), 10 * kFrameBytes);
  VFrameReader reader(getenv("VELK_VFRAME_SHM_NAME"), getenv("VELK_VFRAME_EVENT_NAME"));
  ASSERT_TRUE(WaitUntil([&] { return reader.connect(); }, kLongWaitMs, 100));
  uint32_t last_index = 0;
  int good = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (reader.wait(1000) != VFrameReader::Wait::kSignalled) return false;
        QVideoFrame frame;
        VFrameReader::Info info;
        if (reader.read(frame, info) != VFrameReader::Read::kOk) return false;
        EXPECT_EQ(info.width, 1920);
        EXPECT_EQ(info.height, 1080);
        if (good > 0) {
          EXPECT_GT(info.frameIdx, last_index);
        }
        last_index = info.frameIdx;
        EXPECT_TRUE(frame.map(QVideoFrame::ReadOnly));
        std::string picture;
        for (int row = 0; row < 1080; ++row)
          picture.append(reinterpret_cast<const char*>(frame.bits(0) + row * frame.bytesPerLine(0)), 1920);
        for (int row = 0; row < 540; ++row)
          picture.append(reinterpret_cast<const char*>(frame.bits(1) + row * frame.bytesPerLine(1)), 1920);
        frame.unmap();
        bool matches = false;
        for (size_t i = 0; i < 10 && !matches; ++i)
          matches = reference.compare(i * kFrameBytes, kFrameBytes, picture) == 0;
        EXPECT_TRUE(matches) << "frame " << info.frameIdx << " differs from every reference picture";
        return ++good >= 5;
      },
      kLongWaitMs, 1));
  sender_->End(0);

  // 4. A lost frame: the plug-in asks for a key frame through Switchyard's
  // sender, and the bar receives a type-2 message.
  const size_t requests_before = BridgeMessages("2");
  sender_ = Start(dir_->path(), "sender2", dev_,
                  {STREAM_SENDER_EXE, "--file", stream_, "--host", "192.168.42.100", "--port", "9111", "--fps",
                   "30", "--loop", "--start-index", "100000", "--drop-frames", "100005,100015,100025"});
  ASSERT_TRUE(WaitUntil([&] { return BridgeMessages("2") > requests_before; }, kLongWaitMs)) << bridge_->Output();
  EXPECT_TRUE(host_->Saw("send tcp data, ret:0"));
  sender_->End(0);

  // 5. The set-up ends: the reset script moves the adapter, Switchyard ends
  // with 200, and Wirehub does not start it again.
  sim_->Send("oobe off");
  EXPECT_EQ(ExitCode(first), "200") << host_->Output();
  EXPECT_TRUE(host_->Saw("Handling oobe finish!"));
  EXPECT_EQ(AddressesOfAdapter(), std::vector<std::string>{"192.168.50.100/24"});
  // Ten supervision periods later there is still no new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_TRUE(ChildrenNamed(host_->pid, "Switchyard").empty()) << host_->Output();
}

// 6-7: a second set-up; a second Switchyard is refused; unplugging ends it.
TEST_F(SwitchyardSystem, SecondInstanceRefusedAndRemovalEndsWithoutReset) {
  ASSERT_TRUE(host_ && sim_) << "runs after the first set-up";
  sim_->Send("oobe on");
  ExitWatch* second = NextSwitchyard();
  ASSERT_TRUE(second) << host_->Output();
  ASSERT_TRUE(AdapterAt("192.168.42.100/24")) << host_->Output();

  // 7. Another Switchyard started now ends with 1 and leaves the first alone.
  auto other = Start(dir_->path(), "second_instance", pc_, {std::string(DELIVERABLES_DIR) + "/Switchyard"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Wait(kLongWaitMs), 1) << other->Output();
  EXPECT_EQ(second->code(), ExitWatch::kUnknown);
  EXPECT_EQ(kill(second->pid(), 0), 0);

  // 6. The bar is unplugged: Switchyard ends with 200 without the reset.
  // (Its device watch and task thread run once the start-up configuration
  // is over; a removal before that is not seen.)
  ASSERT_TRUE(WaitUntil(
      [] {
        const std::string out = host_->Output();
        const size_t at = out.rfind("Configure NCM interface: ncm0");
        return at != std::string::npos && out.find("check net config, bStart:1", at) != std::string::npos &&
               out.find("name[GUID_USB] success", at) != std::string::npos;
      },
      kLongWaitMs))
      << host_->Output();
  sim_->Send("unplug");
  EXPECT_EQ(ExitCode(second), "200") << host_->Output();
  EXPECT_TRUE(host_->Saw("Handling device disconnect"));
  EXPECT_EQ(AddressesOfAdapter(), std::vector<std::string>{"192.168.42.100/24"});
  host_->End();
  sim_->Send("quit");
  sim_->End();
}

// 8. Without Ferrylink.so both watches still start, the stream starts, the
// bridge cannot, and nothing crashes.
TEST_F(SwitchyardSystem, MissingBridgeLibrary) {
  const std::string d = dir_->path() + "/nobridge";
  fs::create_directories(d + "/NetworkChannel");
  fs::copy_file(std::string(DELIVERABLES_DIR) + "/Switchyard", d + "/Switchyard");
  fs::copy_file(std::string(DELIVERABLES_DIR) + "/NetworkChannel/Streamlet.so", d + "/NetworkChannel/Streamlet.so");
  ASSERT_EQ(RunCommand({"ip", "-n", pc_, "address", "flush", "dev", "ncm0"}), 0);
  ASSERT_TRUE(AddressesOfAdapter().empty());
  // The Switchyards of the earlier tests have let go of the single-instance
  // object (an ending process holds it until its files are closed).
  ASSERT_TRUE(WaitUntil([] { return !platform::NamedEvent::Exists("_PanelhostSwitchyard_20250725_"); }, kLongWaitMs));
  auto p = Start(dir_->path(), "nobridge", pc_, {d + "/Switchyard"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->WaitFor("tcp start func is null!")) << p->Output();
  EXPECT_TRUE(p->Saw("load Ferrylink.dll, err:"));
  EXPECT_TRUE(p->Saw("OOBE monitor thread run!"));
  EXPECT_TRUE(p->Saw("NCMNetCheck start!"));
  EXPECT_TRUE(p->Saw("start av stream, ret:1"));
  EXPECT_TRUE(fs::exists(d + "/configure_ncm.sh")) << p->Output();
  EXPECT_EQ(AddressesOfAdapter(), std::vector<std::string>{"192.168.42.100/24"});
  EXPECT_EQ(p->Wait(500), -1) << "ended by itself:\n" << p->Output();
  ASSERT_TRUE(velk::platform::KillOwnProcess(p->pid, SIGTERM));
  int code = p->Wait(kLongWaitMs);
  EXPECT_EQ(code, 128 + SIGTERM) << p->Output();
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
