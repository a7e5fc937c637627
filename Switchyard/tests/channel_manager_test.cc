// ChannelManager against stand-in libraries: which libraries load, which
// exports are required, when the plug-in gets its sender, and the exit code
// of the stop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Switchyard/src/channel_manager.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

struct ProbeRun {
  int code = -1;
  std::string out;  // standard output and error together
};

// Lays out <dir>/channel_probe and <dir>/NetworkChannel/{Ferrylink,Streamlet}.so
// from the chosen builds (empty: left out) and runs the probe there.
ProbeRun RunProbe(const velk_test::TempDir& dir, const std::string& bridge, const std::string& stream,
             const std::string& arg = "") {
  fs::create_directories(dir / "NetworkChannel");
  fs::copy_file(PROBE_EXE, dir / "channel_probe", fs::copy_options::overwrite_existing);
  if (!bridge.empty()) fs::copy_file(bridge, dir / "NetworkChannel/Ferrylink.so");
  if (!stream.empty()) fs::copy_file(stream, dir / "NetworkChannel/Streamlet.so");
  const std::string out_path = dir / "out.txt";
  int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  velk::platform::SpawnOptions o;
  o.argv = {dir / "channel_probe"};
  if (!arg.empty()) o.argv.push_back(arg);
  o.stdout_fd = fd;
  o.stderr_fd = fd;
  pid_t pid = velk::platform::SpawnProcess(o);
  close(fd);
  ProbeRun r;
  EXPECT_NE(pid, 0);
  if (pid != 0) velk::platform::WaitChild(pid, 120000, &r.code);
  r.out = velk_test::ReadFile(out_path);
  return r;
}

bool Has(const ProbeRun& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

// A copy of `from` holding only its first `bytes` bytes.
std::string CutCopy(const std::string& from, const std::string& to, size_t bytes) {
  const std::string whole = velk_test::ReadFile(from);
  EXPECT_GT(whole.size(), bytes);
  velk_test::WriteFile(to, whole.substr(0, bytes));
  return to;
}

}  // namespace

TEST(ChannelManager, LibrariesExportsAndSender) {
  struct Case {
    const char* what;
    const char* bridge;  // "" : no Ferrylink.so
    const char* stream;  // "" : no Streamlet.so
    const char* arg;
    int code;
    std::vector<std::string> seen;
    std::vector<std::string> not_seen;
  };
  velk_test::TempDir cut("switchyard_cut");
  const std::string cut_bridge = CutCopy(FAKE_BRIDGE_FULL, cut / "bridge.so", 4096);
  const std::string cut_stream = CutCopy(FAKE_STREAM, cut / "stream.so", 4096);
  const Case cases[] = {
      {"both libraries: the plug-in's key-frame request reaches Bridge_SendMsg unchanged",
       FAKE_BRIDGE_FULL, FAKE_STREAM, "", 0,
       {"load Ferrylink.dll success!", "fake SetTcpOper set", "component init finish!", "init done sender=set",
        "fake StartChan sender=set", "fake Bridge_SendMsg type=0 data=null length=0", "send tcp data, ret:0",
        "start av stream, ret:1", "fake Bridge_Init", "Tcp channel start, ret:7", "start ret=1"},
       {"error"}},
      // Rejected as a whole; the plug-in, loaded only by the start, is still
      // given the sender before its stream starts, and Bridge_Init (found)
      // still starts the bridge.
      {"bridge without Bridge_UnInit", FAKE_BRIDGE_NO_UNINIT, FAKE_STREAM, "", 0,
       {"load Ferrylink.dll, err:", "init tcp channel error:", "init done sender=none", "fake SetTcpOper set",
        "fake StartChan sender=set", "fake Bridge_SendMsg type=0", "Tcp channel start, ret:7"},
       {}},
      {"bridge missing", "", FAKE_STREAM, "", 0,
       {"load Ferrylink.dll, err:", "fake StartChan sender=none", "start av stream, ret:1", "tcp start func is null!",
        "start ret=0 sender=none"},
       {"fake SetTcpOper"}},
      {"plug-in missing", FAKE_BRIDGE_FULL, "", "", 0,
       {"load Ferrylink.dll success!", "get av stream error:", "start av stream, ret:0", "Tcp channel start, ret:7"},
       {}},
      // A library cut short would fault inside the loader: it counts as
      // missing, and says why.
      {"bridge cut short", cut_bridge.c_str(), FAKE_STREAM, "", 0,
       {"library file cut short, not loaded: ", "load Ferrylink.dll, err:", "fake StartChan sender=none",
        "tcp start func is null!", "start ret=0 sender=none"},
       {"fake SetTcpOper"}},
      {"plug-in cut short", FAKE_BRIDGE_FULL, cut_stream.c_str(), "", 0,
       {"library file cut short, not loaded: ", "load Ferrylink.dll success!", "get av stream error:",
        "start av stream, ret:0", "Tcp channel start, ret:7"},
       {}},
      // Every end of the process stops a started bridge first (its relay's
      // key file goes with it), and only a started one.
      {"stop ends the process with 200 after stopping the bridge", FAKE_BRIDGE_FULL, FAKE_STREAM, "stop", 200,
       {"start ret=1", "fake Bridge_UnInit", "Tcp channel stop, ret:0"}, {}},
      {"quit ends the process with 0 after stopping the bridge", FAKE_BRIDGE_FULL, FAKE_STREAM, "quit", 0,
       {"start ret=1", "fake Bridge_UnInit", "Tcp channel stop, ret:0"}, {}},
      {"quit before the bridge started leaves it alone", FAKE_BRIDGE_FULL, FAKE_STREAM, "quit first", 0,
       {"init done sender=set"}, {"fake Bridge_Init", "fake Bridge_UnInit"}},
      {"no start after the stop", FAKE_BRIDGE_FULL, FAKE_STREAM, "stop bridge", 0,
       {"fake Bridge_UnInit", "process ending, tcp channel not started", "start after stop ret=0"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velk_test::TempDir dir("switchyard_cm");
    ProbeRun r = RunProbe(dir, c.bridge, c.stream, c.arg);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_TRUE(Has(r, "network channel dll path:" + dir.path() + "/NetworkChannel")) << r.out;
    for (const auto& text : c.seen) EXPECT_TRUE(Has(r, text)) << text << "\n" << r.out;
    for (const auto& text : c.not_seen) EXPECT_FALSE(Has(r, text)) << text << "\n" << r.out;
    // The bridge is started at most once, and stopped only after it.
    const size_t init = r.out.find("fake Bridge_Init"), uninit = r.out.find("fake Bridge_UnInit");
    if (init != std::string::npos) {
      EXPECT_EQ(r.out.find("fake Bridge_Init", init + 1), std::string::npos) << r.out;
    }
    if (uninit != std::string::npos) {
      EXPECT_LT(init, uninit) << r.out;
    }
  }
}

TEST(ChannelManager, LibraryFileCompleteness) {
  velk_test::TempDir dir("switchyard_elf");
  const std::string whole = velk_test::ReadFile(FAKE_BRIDGE_FULL);
  struct Case {
    const char* what;
    std::string content;  // "-" : no file
    bool complete;
  } cases[] = {
      {"the whole library", whole, true},
      {"first 4096 bytes", whole.substr(0, 4096), false},
      {"ELF header cut", whole.substr(0, 40), false},
      {"ident only", whole.substr(0, 16), false},
      {"not an ELF file", "random text, not a library", true},
      {"empty", "", true},
      {"missing", "-", true},
  };
  for (const auto& c : cases) {
    const std::string path = dir / "lib.so";
    std::filesystem::remove(path);
    if (c.content != "-") velk_test::WriteFile(path, c.content);
    std::string why;
    EXPECT_EQ(switchyard::LibraryFileComplete(path, &why), c.complete) << c.what << ": " << why;
    EXPECT_EQ(why.empty(), c.complete) << c.what;
  }
}
