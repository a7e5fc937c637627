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

#include "Ferrylink/src/relay_key.h"
#include "PANELHOST/src/VFrameReader.h"
#include "platform/local_key.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "tests/support/gtest_support.h"
#include "tests/system/switchyard/switchyard_rig.h"

namespace fs = std::filesystem;

namespace {

using namespace switchyard_rig;
constexpr size_t kFrameBytes = 1920 * 1080 * 3 / 2;

class SwitchyardSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only its own processes may be seen by a lookup by name or ended.
    if (!velk_test::InOwnPidNamespace()) {
      skip_ = velk_test::kNeedsOwnPidNamespace;
      return;
    }
    rig_ = std::make_unique<switchyard_rig::Rig>();
    skip_ = rig_->SetUp(DELIVERABLES_DIR);
    if (!skip_.empty()) return;
    pc_ = rig_->pc();
    dev_ = rig_->dev();
    stream_ = rig_->stream();
    ref_ = rig_->ref();
    dir_ = rig_->dir();
    bridge_ = Start(dir_, "bridge", dev_, {BRIDGE_PEER_EXE, "--listen", "192.168.42.11", "--port", "9211"});
    if (!bridge_ || !bridge_->WaitFor("LISTEN 9211", 60000)) skip_ = "bridge peer did not start";
  }

  static void TearDownTestSuite() {
    bridge_.reset();
    rig_.reset();
  }

  // Each case starts from an adapter without address and no Switchyard,
  // and starts the simulator and the host it needs itself.
  void SetUp() override {
    if (!skip_.empty()) VELK_SKIP_OR_FAIL(skip_);
    ASSERT_EQ(RunCommand({"ip", "-n", pc_, "address", "flush", "dev", "ncm0"}), 0);
    // (An ending process holds the single-instance object until its files
    // are closed.)
    ASSERT_TRUE(WaitUntil([] { return !platform::NamedEvent::Exists("_PanelhostSwitchyard_20250725_"); }, kLongWaitMs));
  }

  void TearDown() override {
    sender_.reset();
    for (const auto& w : watches_)
      if (kill(w->pid(), 0) == 0) velk::platform::KillOwnProcess(w->pid());
    watches_.clear();
    host_.reset();
    if (sim_) sim_->Send("quit");
    sim_.reset();
  }

  static std::vector<std::string> AddressesOfAdapter() { return rig_->AdapterAddresses(); }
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
    sim_ = Start(dir_, tag, "", {DEVICE_SIM_EXE, "--kind", "camerabar", "--oobe"});
    return sim_ && sim_->WaitFor("ready");
  }
  // The relay's key file in the private runtime folder of the run.
  static std::string KeyFile() { return dir_ + "/run/velk-objects/" + ferrylink::RelayKeyName(49176); }
  static bool KeyFileThere() { return fs::exists(fs::symlink_status(KeyFile())); }
  static bool StartHost() {
    host_ = Start(dir_, "host", pc_, {WIREHUB_HOST_EXE});
    return host_ && host_->WaitFor("ready");
  }

  static std::string skip_, pc_, dev_, stream_, ref_, dir_;
  static std::unique_ptr<switchyard_rig::Rig> rig_;
  static std::unique_ptr<Proc> bridge_, sim_, host_, sender_;
  static std::vector<std::unique_ptr<ExitWatch>> watches_;
};

std::string SwitchyardSystem::skip_, SwitchyardSystem::pc_, SwitchyardSystem::dev_, SwitchyardSystem::stream_,
    SwitchyardSystem::ref_, SwitchyardSystem::dir_;
std::unique_ptr<switchyard_rig::Rig> SwitchyardSystem::rig_;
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
  // A pointer datagram: "VELK", type at byte 6, body length at bytes 7-8,
  // the body from byte 9, then the relay's key (read from the relay's key
  // file at each try, as Panelhost does).
  const std::vector<uint8_t> datagram = {'V', 'E', 'L', 'K', 0, 2, 0, 4, 0, 0x11, 0x22, 0x33, 0x44};
  int s = -1;
  InNamespace(pc_, [&] { s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(s, 0);
  std::string key_error;
  const bool relayed = WaitUntil(
      [&] {
        platform::LocalKey key;
        if (!platform::ReadLocalKey(ferrylink::RelayKeyName(49176), &key, &key_error)) return false;
        std::vector<uint8_t> keyed = datagram;
        keyed.insert(keyed.end(), key.begin(), key.end());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(49176);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(s, keyed.data(), keyed.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        for (const auto& w : LinesStarting(bridge_->Output(), "MSG "))
          if (w.size() > 6 && w[3] == "0" && w[6] == "11223344") return true;
        return false;
      },
      kLongWaitMs, 500);
  close(s);
  ASSERT_TRUE(relayed) << key_error << "\n" << bridge_->Output();
  EXPECT_TRUE(KeyFileThere()) << KeyFile();

  // 3. The bar's stream reaches the shared-memory block; Panelhost's frame
  // reader reads correct 1080p NV12 pictures with a rising frame index.
  sender_ = Start(dir_, "sender1", dev_,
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
  sender_ = Start(dir_, "sender2", dev_,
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
  // The relay's key went with it.
  EXPECT_FALSE(KeyFileThere()) << host_->Output();
  EXPECT_EQ(AddressesOfAdapter(), std::vector<std::string>{"192.168.50.100/24"});
  // Ten supervision periods later there is still no new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_TRUE(ChildrenNamed(host_->pid, "Switchyard").empty()) << host_->Output();
}

// 6-7: a set-up; a second Switchyard is refused; unplugging ends it.
TEST_F(SwitchyardSystem, SecondInstanceRefusedAndRemovalEndsWithoutReset) {
  ASSERT_TRUE(StartSimulator("sim2"));
  ASSERT_TRUE(StartHost());
  ExitWatch* second = NextSwitchyard();
  ASSERT_TRUE(second) << host_->Output();
  ASSERT_TRUE(AdapterAt("192.168.42.100/24")) << host_->Output();

  // 7. Another Switchyard started now ends with 1 and leaves the first alone.
  auto other = Start(dir_, "second_instance", pc_, {std::string(DELIVERABLES_DIR) + "/Switchyard"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Wait(kLongWaitMs), 1) << other->Output();
  EXPECT_EQ(second->code(), ExitWatch::kUnknown);
  EXPECT_EQ(kill(second->pid(), 0), 0);

  // 6. The bar is unplugged once its start-up configuration is over:
  // Switchyard ends with 200 without the reset.
  ASSERT_TRUE(WaitUntil(
      [] {
        const std::string out = host_->Output();
        return out.find("check net config, bStart:1") != std::string::npos &&
               out.find("name[GUID_USB] success") != std::string::npos;
      },
      kLongWaitMs))
      << host_->Output();
  ASSERT_TRUE(WaitUntil(KeyFileThere, kLongWaitMs)) << KeyFile() << "\n" << host_->Output();
  sim_->Send("unplug");
  EXPECT_EQ(ExitCode(second), "200") << host_->Output();
  EXPECT_TRUE(host_->Saw("Handling device disconnect"));
  EXPECT_FALSE(KeyFileThere()) << host_->Output();
  EXPECT_EQ(AddressesOfAdapter(), std::vector<std::string>{"192.168.42.100/24"});
}

// A removal while a configuration attempt waits for its script (here an
// `ip` that never ends) ends Switchyard at once with 200, and the script
// with it.
TEST_F(SwitchyardSystem, RemovalEndsAHangingConfiguration) {
  const std::string bin = dir_ + "/hanging_ip";
  fs::create_directories(bin);
  const std::string real_ip = velk::platform::ResolveProgram("ip");
  ASSERT_FALSE(real_ip.empty());
  velk_test::WriteFile(bin + "/ip", "#!/bin/sh\ncase \"$*\" in *\"address add\"*) echo \"ip hangs: $$\" >&2; exec sleep 600 ;; esac\nexec \"" +
                                        real_ip + "\" \"$@\"\n");
  chmod((bin + "/ip").c_str(), 0755);
  ASSERT_TRUE(StartSimulator("sim_hang"));
  auto p = Start(dir_, "hanging", pc_,
                 {"env", "PATH=" + bin + ":" + getenv("PATH"), "VELK_SWITCHYARD_SCRIPT_TIMEOUT_MS=600000",
                  std::string(DELIVERABLES_DIR) + "/Switchyard"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor("ip hangs: ")) << p->Output();
  ASSERT_TRUE(p->WaitFor("name[GUID_USB] success")) << p->Output();
  const std::string out = p->Output();
  const size_t at = out.find("ip hangs: ") + 10;
  const pid_t hanging = std::stoi(out.substr(at));
  sim_->Send("unplug");
  EXPECT_EQ(p->Wait(kLongWaitMs), 200) << p->Output();
  EXPECT_TRUE(p->Saw("Handling device disconnect"));
  EXPECT_TRUE(p->Saw("ending the running adapter script"));
  // The hanging `ip` went with it (gone, or a zombie of its new parent).
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string stat = velk_test::ReadFile("/proc/" + std::to_string(hanging) + "/stat");
        const size_t paren = stat.rfind(')');
        return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
      },
      kLongWaitMs))
      << "pid " << hanging;
}

// SIGTERM, a normal stop, stops the bridge before the process ends: the
// relay's key file goes with it.
TEST_F(SwitchyardSystem, QuitOnSignalRemovesTheRelayKey) {
  auto p = Start(dir_, "quit_key", pc_, {std::string(DELIVERABLES_DIR) + "/Switchyard"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitFor("Tcp channel start, ret:0")) << p->Output();
  ASSERT_TRUE(WaitUntil(KeyFileThere, kLongWaitMs)) << KeyFile() << "\n" << p->Output();
  ASSERT_TRUE(velk::platform::KillOwnProcess(p->pid, SIGTERM));
  EXPECT_EQ(p->Wait(kLongWaitMs), 0) << p->Output();
  EXPECT_TRUE(p->Saw("quit on signal 15"));
  EXPECT_TRUE(p->Saw("Tcp channel stop, ret:0")) << p->Output();
  EXPECT_FALSE(KeyFileThere()) << p->Output();
}

// 8. Without Ferrylink.so both watches still start, the stream starts, the
// bridge cannot, and nothing crashes.
TEST_F(SwitchyardSystem, MissingBridgeLibrary) {
  const std::string d = dir_ + "/nobridge";
  fs::create_directories(d + "/NetworkChannel");
  fs::copy_file(std::string(DELIVERABLES_DIR) + "/Switchyard", d + "/Switchyard");
  fs::copy_file(std::string(DELIVERABLES_DIR) + "/NetworkChannel/Streamlet.so", d + "/NetworkChannel/Streamlet.so");
  ASSERT_TRUE(AddressesOfAdapter().empty());
  auto p = Start(dir_, "nobridge", pc_, {d + "/Switchyard"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->WaitFor("tcp start func is null!")) << p->Output();
  EXPECT_TRUE(p->Saw("load Ferrylink.dll, err:"));
  EXPECT_TRUE(p->Saw("OOBE monitor thread run!"));
  EXPECT_TRUE(p->Saw("NCMNetCheck start!"));
  EXPECT_TRUE(p->Saw("start av stream, ret:1"));
  EXPECT_TRUE(fs::exists(d + "/configure_ncm.sh")) << p->Output();
  EXPECT_EQ(AddressesOfAdapter(), std::vector<std::string>{"192.168.42.100/24"});
  EXPECT_EQ(p->Wait(500), -1) << "ended by itself:\n" << p->Output();
  // SIGTERM is a normal stop.
  ASSERT_TRUE(velk::platform::KillOwnProcess(p->pid, SIGTERM));
  int code = p->Wait(kLongWaitMs);
  EXPECT_EQ(code, 0) << p->Output();
  EXPECT_TRUE(p->Saw("quit on signal 15"));
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return velk_test::RunAllTests();
}
