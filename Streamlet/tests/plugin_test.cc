// The real plug-in library, loaded as its host loads it, with the device's
// stream coming from the stream sender and the pictures checked by the
// frame reader, both as separate programs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Streamlet/include/IAVStreamInterface.h"
#include "Streamlet/include/VFrameShm.h"
#include "Streamlet/tests/child_process.h"
#include "Streamlet/tests/test_streams.h"
#include "tests/peers/stream/stream_sender.h"
#include "tests/support/gtest_support.h"
#include "tests/support/other_user.h"

using streampeer::Codec;
using streamtest::ChildProcess;
using streamtest::StreamParams;

namespace {

std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

int FreeUdpPort() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

bool CanBindUdp(int port) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// The reference picture of the first picture the frame reader saw (a huge
// number for none). The reader may start after the stream's first picture, so a stream
// shown from its first key frame on has its first seen picture in the first
// group, not only after a key-frame request made the sender jump ahead.
int FirstRef(const std::string& readerOutput) {
  const auto ref = readerOutput.find(" ref=");
  return ref == std::string::npos ? std::numeric_limits<int>::max() : std::atoi(readerOutput.c_str() + ref + 5);
}

// The frame reader's arguments: `count` pictures of the block named in the
// environment, each checked against the reference pictures `ref`.
std::vector<std::string> ReaderArgs(long count, const std::string& ref, int width, int height) {
  return {Env("VFRAME_READER"), "--shm", Env("VELK_VFRAME_SHM_NAME", kVFrameShmName), "--event",
          Env("VELK_VFRAME_EVENT_NAME", kVFrameEventName), "--count", std::to_string(count), "--timeout-ms",
          "120000", "--ref", ref, "--width", std::to_string(width), "--height", std::to_string(height)};
}

// The stream sender's arguments: `stream` to the plug-in's port from access
// unit `startAu` on, numbered from `startIndex`; key-frame requests are taken
// on `control`.
std::vector<std::string> SenderArgs(const std::string& stream, Codec codec, int fps, int startAu,
                                    uint32_t startIndex, int control) {
  return {Env("STREAM_SENDER"), "--file", stream, "--codec", codec == Codec::kHevc ? "hevc" : "h264", "--port",
          Env("VELK_STREAM_PORT", "9111"), "--fps", std::to_string(fps), "--start-au", std::to_string(startAu),
          "--start-index", std::to_string(startIndex), "--control-port", std::to_string(control), "--udt", "ui"};
}

// The host's sender: a key-frame request goes to the stream sender's
// control port, as the device link would carry it.
class KeyRequestOper : public ITcpOper {
 public:
  int SendData(int code, const void* data, int length) override {
    if (code == 0 && data == nullptr && length == 0) ++keyRequests;
    else ++other;
    if (controlPort > 0) streampeer::SendKeyRequest(controlPort);
    return 0;
  }
  std::atomic<int> keyRequests{0};
  std::atomic<int> other{0};
  std::atomic<int> controlPort{0};
};

class PluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A port and block of this run's own: other runs of the test, or a
    // running system, may be using the system's.
    blockName_ = "velk_test_plugin_" + std::to_string(getpid());
    setenv("VELK_VFRAME_SHM_NAME", blockName_.c_str(), 1);
    setenv("VELK_VFRAME_EVENT_NAME", (blockName_ + "_ev").c_str(), 1);
    setenv("VELK_STREAM_PORT", std::to_string(FreeUdpPort()).c_str(), 1);
    handle_ = dlopen(Env("STREAMLET_SO").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    create_ = reinterpret_cast<CreatePlugInterfaceFn>(dlsym(handle_, "CreatePlugInterface"));
    ASSERT_NE(create_, nullptr);
  }
  // The library is never unloaded, as in its host; its block is removed.
  static void TearDownTestSuite() { shm_unlink(("/" + blockName_).c_str()); }

  struct Run {
    StreamParams params;
    int startAu = 0;
    uint32_t startIndex = 0;
    long count = 30;
    int fps = 30;
    std::vector<std::string> faults;  // stream_sender options
  };
  // The plug-in with the test's sender, its channel started.
  static bool StartPlugin() {
    IAVStreamInterface* plugin = create_();
    plugin->SetTcpOper(&oper_);
    return plugin->StartChan() == 1;
  }

  // Streams `run` through the plug-in and checks every picture the reader
  // sees against the ffmpeg CLI's decode. Returns the reader's output.
  std::string StreamAndCheck(const Run& run) {
    const std::string stream = streamtest::MakeStream(run.params);
    const std::string ref = streamtest::ReferenceNV12(stream);
    EXPECT_FALSE(stream.empty());
    EXPECT_FALSE(ref.empty());
    const std::string tmp = streamtest::TempDir();
    const int control = FreeUdpPort();
    oper_.controlPort = control;
    ChildProcess reader(ReaderArgs(run.count, ref, run.params.width, run.params.height), tmp + "/reader.out");
    std::vector<std::string> senderArgs =
        SenderArgs(stream, run.params.codec, run.fps, run.startAu, run.startIndex, control);
    senderArgs.insert(senderArgs.end(), run.faults.begin(), run.faults.end());
    ChildProcess sender(senderArgs, tmp + "/sender.out");
    EXPECT_TRUE(reader.Started());
    EXPECT_TRUE(sender.Started());
    EXPECT_EQ(reader.Wait(180), 0) << reader.Output() << "\nsender:\n" << sender.Output();
    sender.Wait(60);
    return reader.Output();
  }

  static std::string blockName_;
  static void* handle_;
  static CreatePlugInterfaceFn create_;
  static KeyRequestOper oper_;
};

std::string PluginTest::blockName_;
void* PluginTest::handle_ = nullptr;
CreatePlugInterfaceFn PluginTest::create_ = nullptr;
KeyRequestOper PluginTest::oper_;

TEST_F(PluginTest, CreateFromTwoThreadsGivesOneObject) {
  IAVStreamInterface* a = nullptr;
  IAVStreamInterface* b = nullptr;
  std::thread ta([&] { a = create_(); });
  std::thread tb([&] { b = create_(); });
  ta.join();
  tb.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(create_(), a);
  EXPECT_EQ(a->StartScrcpy(nullptr, 0), nullptr) << "no adb beside the test program: no mirror window";
  // Only the one export is visible; the plug-in's own copies of the
  // libraries it carries stay hidden.
  for (const char* hidden : {"_ZN9Streamlet11GetInstanceEv", "_ZN13MetaUdpServer11GetInstanceEv",
                             "_ZN4VELK8sNetwork10VelkNetUDT5StartERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEjj",
                             "_ZN5nbase15FrameworkThread4StopEv"})
    EXPECT_EQ(dlsym(handle_, hidden), nullptr) << hidden;
}

TEST_F(PluginTest, StreamsArriveBitExactTable) {
  IAVStreamInterface* plugin = create_();
  plugin->SetTcpOper(&oper_);
  ASSERT_EQ(plugin->StartChan(), 1);
  ASSERT_EQ(plugin->StartChan(), 1) << "running already";
  // Each stream is shown from its first group on, without a key-frame
  // request: switching codec costs the new stream nothing.
  StreamParams h264;
  h264.frames = 90;
  h264.gop = 30;
  StreamParams hevc = h264;
  hevc.codec = Codec::kHevc;
  uint32_t index = 0;
  for (const StreamParams& params : {h264, hevc}) {
    SCOPED_TRACE(params.codec == Codec::kHevc ? "hevc" : "h264");
    Run run;
    run.params = params;
    run.startIndex = index;
    run.count = 40;
    oper_.keyRequests = 0;
    const std::string out = StreamAndCheck(run);
    EXPECT_LT(FirstRef(out), 30) << out;
    EXPECT_EQ(oper_.keyRequests.load(), 0);
    index += 1000;
  }
}

TEST_F(PluginTest, ReorderedDuplicatedAndLostDatagrams) {
  ASSERT_TRUE(StartPlugin());
  oper_.keyRequests = 0;
  // Reordered and duplicated packets still make whole frames; the lost
  // frame 15 leaves a gap before a P-frame, which asks for a key frame, and
  // the pictures go on from the key frame the sender jumps to.
  Run run;
  run.params.frames = 90;
  run.params.gop = 30;
  run.startIndex = 9000;
  run.count = 25;
  run.faults = {"--packet-size", "300", "--reorder-frames", "9003,9007,9011", "--dup-frames", "9004,9008",
                "--drop-frames", "9015"};
  const std::string out = StreamAndCheck(run);
  EXPECT_GE(oper_.keyRequests.load(), 1);
  EXPECT_NE(out.find("idx=9014 "), std::string::npos) << "frames up to the loss are shown";
  EXPECT_EQ(out.find("idx=9016 "), std::string::npos) << "the P-frame after the gap is dropped";
}

TEST_F(PluginTest, NetworkStallsCostNoFrames) {
  ASSERT_TRUE(StartPlugin());
  // At 60 frames/s the network stalls for 280 ms twice; the 17 frames held
  // back each time arrive at once. They are all decoded: the pictures go on
  // bit-exact without a key-frame request.
  Run run;
  run.params.frames = 120;
  run.params.gop = 60;
  run.fps = 60;
  run.startIndex = 40000;
  run.count = 50;
  run.faults = {"--stall-every", "40", "--stall-ms", "280"};
  oper_.keyRequests = 0;
  StreamAndCheck(run);
  EXPECT_EQ(oper_.keyRequests.load(), 0);
}

TEST_F(PluginTest, SenderRestartingItsNumberingJustBelowIsShownFromItsKeyFrame) {
  ASSERT_TRUE(StartPlugin());
  // Sharing stops after frame 30089 and starts again with another picture,
  // numbered from 30080: its key frame is shown and every picture after it
  // is its own (a P-frame decoded on the old pictures would not match).
  Run first;
  first.params.frames = 90;
  first.params.gop = 30;
  first.startIndex = 30000;
  first.count = 20;
  StreamAndCheck(first);
  Run restarted = first;
  restarted.params.source = "testsrc";
  restarted.startIndex = 30080;
  const std::string out = StreamAndCheck(restarted);
  EXPECT_LT(FirstRef(out), 30) << "shown from its first key frame on\n" << out;
}

TEST_F(PluginTest, StopThenStartBindsAgainAndAsksForAKeyFrame) {
  IAVStreamInterface* plugin = create_();
  plugin->SetTcpOper(&oper_);
  const int port = std::atoi(Env("VELK_STREAM_PORT", "9111").c_str());
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(plugin->StartChan(), 1);
    plugin->StopChan();
    // The socket is closed once the receive loop has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!CanBindUdp(port) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(CanBindUdp(port)) << "round " << round;
  }
  ASSERT_EQ(plugin->StartChan(), 1);
  // The stream starts in the middle of a group: the decoder asks for a key
  // frame, the sender jumps to the next one, and pictures follow.
  oper_.keyRequests = 0;
  Run run;
  run.params.frames = 90;
  run.params.gop = 30;
  run.startAu = 5;
  run.startIndex = 5000;
  run.count = 15;
  StreamAndCheck(run);
  EXPECT_GE(oper_.keyRequests.load(), 1);
  EXPECT_EQ(oper_.other.load(), 0);
  plugin->StopChan();
}

// What this program does when started with kBuildPluginOnly: loads the
// plug-in and builds it as its host does first, nothing more.
constexpr char kBuildPluginOnly[] = "--build-plugin-only";

int BuildPluginOnly() {
  void* handle = dlopen(Env("STREAMLET_SO").c_str(), RTLD_NOW | RTLD_LOCAL);
  auto create = handle ? reinterpret_cast<CreatePlugInterfaceFn>(dlsym(handle, "CreatePlugInterface")) : nullptr;
  const bool built = create && create();
  _exit(built ? 0 : 1);  // the plug-in is never taken down, as in its host
}

// Runs `fn` in a child process as nobody (uid and gid 65534); its exit code.
int AsNobody(const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!velk_test::BecomeUser(65534)) _exit(120);
    _exit(fn());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The lines of the plug-in's log files under `dir` that hold `part`.
size_t PluginLogLines(const std::string& dir, const std::string& part) {
  size_t lines = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!it->is_regular_file() || file.rfind("Streamlet", 0) != 0 || it->path().extension() != ".log") continue;
    std::istringstream in(velk_test::ReadFile(it->path().string()));
    for (std::string line; std::getline(in, line);) lines += line.find(part) != std::string::npos;
  }
  return lines;
}

// The plug-in takes the stream only from the device's address, read from
// the config.ini of its current folder. With none there (the device at its
// default address, not on loopback), another user's (nobody's) stream on
// loopback is dropped: no picture is published, no key frame is asked for,
// and the drop lines in the plug-in's log are budgeted. With the device on
// loopback (the simulated device) every local user can send it: the same
// stream is published.
TEST_F(PluginTest, AnotherUsersStreamIsTakenOnlyWhereTheDeviceIsOnLoopback) {
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to act as another user (nobody)");
  StreamParams params;
  params.frames = 60;
  params.gop = 30;
  const std::vector<streampeer::AccessUnit> units = streamtest::LoadUnits(streamtest::MakeStream(params), params.codec);
  ASSERT_EQ(units.size(), 60u);
  const int port = std::atoi(Env("VELK_STREAM_PORT", "9111").c_str());
  // The stream at 30 frames/s, then 500 datagrams at once.
  auto sendAsNobody = [&](uint32_t firstIndex) {
    return AsNobody([&] {
      streampeer::StreamSender sender;
      if (!sender.Open("127.0.0.1", static_cast<uint16_t>(port), -1)) return 1;
      for (size_t i = 0; i < units.size(); ++i) {
        sender.SendFrame(firstIndex + static_cast<uint32_t>(i), units[i].bytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
      const std::string extra = streampeer::MakePacket(true, false, firstIndex + 100, 0, "x");
      for (int i = 0; i < 500; ++i) sender.SendRaw(extra);
      return sender.SendFailures() == 0 ? 0 : 2;
    });
  };
  IAVStreamInterface* plugin = create_();
  plugin->SetTcpOper(&oper_);
  oper_.controlPort = 0;
  const int fd = shm_open(("/" + blockName_).c_str(), O_RDONLY | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0) << "the plug-in's frame block";
  void* view = mmap(nullptr, kVFrameBlockSize, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(view, MAP_FAILED);
  const std::string root = Env("VELK_ROOT");
  const std::string dropped = "datagram dropped: from 127.0.0.1:";
  const std::string note = "such lines not logged)";
  const size_t linesBefore = PluginLogLines(root, dropped), notesBefore = PluginLogLines(root, note);

  plugin->StopChan();
  const velk_test::TempDir elsewhere("velk_plugin_device");
  char here[4096];
  ASSERT_TRUE(getcwd(here, sizeof here));
  ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
  const int started = plugin->StartChan();
  ASSERT_EQ(chdir(here), 0);
  ASSERT_EQ(started, 1);
  oper_.keyRequests = 0;
  const uint32_t seq = VFrameShmSeq(view).load();
  const auto sendStart = std::chrono::steady_clock::now();
  EXPECT_EQ(sendAsNobody(800000), 0);
  // 560 datagrams dropped in 2 s or more: 20 lines a second at most; the
  // last datagrams' turn is taken before the block is looked at.
  EXPECT_TRUE(velk_test::WaitUntil([&] { return PluginLogLines(root, dropped) >= linesBefore + 20; }, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t lines = PluginLogLines(root, dropped) - linesBefore;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sendStart);
  EXPECT_EQ(VFrameShmSeq(view).load(), seq) << "a picture of another user's stream was published";
  EXPECT_EQ(oper_.keyRequests.load(), 0);
  EXPECT_LE(lines, 20u * (seconds.count() + 1)) << "one line per datagram";
  EXPECT_GT(PluginLogLines(root, note), notesBefore) << "a later line tells how many were left out";

  // The device on loopback (the folder's config.ini): the stream is taken.
  plugin->StopChan();
  ASSERT_EQ(plugin->StartChan(), 1);
  EXPECT_EQ(sendAsNobody(900000), 0);
  EXPECT_TRUE(velk_test::WaitUntil([&] { return VFrameShmSeq(view).load() != seq; }, 20000))
      << "the simulated device's stream was not published";
  munmap(view, kVFrameBlockSize);
}

// The plug-in sets its frame block up when it is built, before a channel
// starts: what became of a block that could not be used as it was is in
// the plug-in's own log file, not only on standard error. Each case builds
// the plug-in in a program of its own, with a log folder of its own.
TEST(PluginLog, FrameBlockLinesReachThePluginsLog) {
  struct Case {
    const char* what;
    bool folder;  // a folder with a file in it, else a block open to every user
    const char* result;
  };
  const bool root = geteuid() == 0;
  const std::string name = "velk_test_pluginlog_" + std::to_string(getpid());
  const std::string shmPath = "/dev/shm/" + name;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  for (const Case& c : {Case{"a block open to every user", false, ", made anew"},
                        Case{"a folder at the block's name", true, ", cannot be made anew: "}}) {
    SCOPED_TRACE(c.what);
    // Another user's (nobody's) where the test may act as one.
    auto plant = [&] {
      if (c.folder)
        return mkdir(shmPath.c_str(), 0700) == 0 && close(creat((shmPath + "/x").c_str(), 0600)) == 0 ? 0 : 1;
      const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      const bool ok = fd >= 0 && fchmod(fd, 0666) == 0 && ftruncate(fd, kVFrameBlockSize) == 0;
      if (fd >= 0) close(fd);
      return ok ? 0 : 1;
    };
    ASSERT_EQ(root ? AsNobody(plant) : plant(), 0);
    const velk_test::TempDir temp("velk_pluginlog");
    const std::string dir = temp.path();
    const std::string runtime = dir + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ChildProcess child({self, kBuildPluginOnly}, dir + "/child.out",
                       {"VELK_ROOT=" + dir, "XDG_RUNTIME_DIR=" + runtime, "VELK_VFRAME_SHM_NAME=" + name,
                        "VELK_VFRAME_EVENT_NAME=" + name + "_ev", "GLOG_encrypt=0"});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(60), 0);

    std::string log;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      const std::string file = entry.path().filename().string();
      if (entry.is_regular_file() && file.rfind("Streamlet", 0) == 0 && entry.path().extension() == ".log")
        log += velk_test::ReadFile(entry.path().string());
    }
    const std::string owner = std::to_string(root ? 65534 : geteuid());
    const std::string found = "block /" + name + " " +
                              (c.folder ? "a folder, not a file, owned by uid " + owner
                                        : root ? "owned by uid " + owner : std::string());
    size_t lines = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
      lines += line.find("memory ") != std::string::npos && line.find(found) != std::string::npos &&
               line.find(c.result) != std::string::npos;
    EXPECT_EQ(lines, 1u) << "the plug-in's log:\n" << log;
    shm_unlink(("/" + name).c_str());
    std::error_code ec;
    std::filesystem::remove_all(shmPath, ec);
  }
  if (!root) VELK_SKIP_OR_FAIL("the block and folder of another user need root to act as that user (nobody)");
}

// What this program does when started with kFullShmFolder (arguments: the
// stream, its reference pictures, width, height, and where the named
// objects live: kObjectsInShm or kObjectsApart): in a mount namespace of its
// own with a 16 MiB /dev/shm, which another user (nobody) fills and empties,
// it hosts the plug-in and streams through it, as its host would. With
// kObjectsInShm the runtime folder of the named objects lies in that
// /dev/shm too, so the frame event cannot be made either before there is
// room. The reader takes a picture only when the frame event woke it:
//   1. /dev/shm full before the plug-in is built: the stream is sent, no
//      picture can be published, and nothing ends;
//   2. the space freed: the next stream's pictures are published;
//   3. /dev/shm full again, the block made: the pictures go on.
// Exit 0 when every step held; its lines say what failed; a process ended by
// a signal shows as 128 + the signal.
constexpr char kFullShmFolder[] = "--full-shm-folder";
constexpr char kObjectsInShm[] = "objects-in-shm";
constexpr char kObjectsApart[] = "objects-apart";
constexpr int kNoNamespace = 77;

int FullShmFolder(char** argv) {
  const std::string stream = argv[2], ref = argv[3];
  const int width = std::atoi(argv[4]), height = std::atoi(argv[5]);
  const bool objectsInShm = std::strcmp(argv[6], kObjectsInShm) == 0;
  auto fail = [](const std::string& what) {
    std::printf("%s\n", what.c_str());
    std::fflush(stdout);
    return 1;
  };
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("velk-test", "/dev/shm", "tmpfs", 0, "size=16m,mode=1777") != 0) {
    fail(std::string("no mount namespace of its own: ") + std::strerror(errno));
    return kNoNamespace;
  }
  if (objectsInShm) {
    const std::string runtime = "/dev/shm/velk-test-run";
    if (mkdir(runtime.c_str(), 0700) != 0)
      return fail(std::string("no runtime folder in /dev/shm: ") + std::strerror(errno));
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);  // the reader's too
  }
  // Each poke fills /dev/shm with a file of nobody's, or removes it again.
  constexpr char kFill[] = "velk_test_fill";
  velk_test::OtherUser nobody("/dev/shm", [](int) { return true; }, [&kFill](int dir) {
    if (unlinkat(dir, kFill, 0) == 0) return true;
    const int fd = openat(dir, kFill, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    static const std::vector<char> chunk(1 << 16, 'x');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
  });
  auto blockBytes = [] {
    struct stat st {};
    return stat(("/dev/shm/" + Env("VELK_VFRAME_SHM_NAME")).c_str(), &st) == 0 ? st.st_blocks * 512 : -1;
  };
  if (!nobody.ok() || !nobody.Poke()) return fail("nobody could not fill /dev/shm");

  void* handle = dlopen(Env("STREAMLET_SO").c_str(), RTLD_NOW | RTLD_LOCAL);
  auto create = handle ? reinterpret_cast<CreatePlugInterfaceFn>(dlsym(handle, "CreatePlugInterface")) : nullptr;
  IAVStreamInterface* plugin = create ? create() : nullptr;
  if (!plugin) return fail("the plug-in was not built");
  static KeyRequestOper oper;  // the plug-in is never taken down, as in its host
  plugin->SetTcpOper(&oper);
  if (plugin->StartChan() != 1) return fail("the channel did not start");
  // Streams from a key frame, numbered from `startIndex`; with `pictures`,
  // the reader's exit code once it saw that many, else the sender's.
  auto send = [&](uint32_t startIndex, long pictures) {
    const std::string dir = Env("VELK_ROOT");
    const int control = FreeUdpPort();
    oper.controlPort = control;
    std::unique_ptr<ChildProcess> reader;
    if (pictures) {
      std::vector<std::string> args = ReaderArgs(pictures, ref, width, height);
      args.insert(args.end(), {"--event-only", "1"});
      reader = std::make_unique<ChildProcess>(args, dir + "/reader.out");
    }
    ChildProcess sender(SenderArgs(stream, Codec::kH264, 30, 0, startIndex, control), dir + "/sender.out");
    const int sent = sender.Wait(120);
    if (!reader) return sent;
    const int read = reader->Wait(120);
    if (read != 0) std::printf("reader:\n%s", reader->Output().c_str());
    return read;
  };

  if (send(0, 0) != 0) return fail("full before the plug-in was built: the stream was not sent");
  if (blockBytes() != 0) return fail("full: the block holds " + std::to_string(blockBytes()) + " bytes");
  if (!nobody.Poke()) return fail("nobody could not empty /dev/shm");
  if (send(1000, 10) != 0) return fail("space freed: the pictures were not published");
  if (!nobody.Poke()) return fail("nobody could not fill /dev/shm again");
  if (send(2000, 10) != 0) return fail("full again with the block made: the pictures were not published");
  std::fflush(stdout);
  _exit(0);  // the plug-in is never taken down, as in its host
}

// Any user can fill /dev/shm. The frame block's pages are all taken when it
// is made, so a full /dev/shm costs pictures, never the host: before the
// plug-in is built no block can be made (one line says why), and it is made
// with a later picture once there is room; a block made before /dev/shm
// fills keeps taking pictures. Where the named objects live in that
// /dev/shm too, the frame event cannot be made at first either: it is made
// again with the block, so the pictures are announced and the reader wakes.
TEST(PluginFullShm, FullShmFolderCostsPicturesNotTheHost) {
  if (geteuid() != 0)
    VELK_SKIP_OR_FAIL("needs root for a mount namespace with a /dev/shm of its own and to act as another user (nobody)");
  StreamParams params;
  params.frames = 90;
  params.gop = 30;
  const std::string stream = streamtest::MakeStream(params);
  const std::string ref = streamtest::ReferenceNV12(stream);
  ASSERT_FALSE(stream.empty());
  ASSERT_FALSE(ref.empty());
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  for (const char* objects : {kObjectsApart, kObjectsInShm}) {
    SCOPED_TRACE(objects);
    const bool inShm = std::strcmp(objects, kObjectsInShm) == 0;
    const velk_test::TempDir temp("velk_fullshm");
    const std::string dir = temp.path();
    const std::string runtime = dir + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    const std::string name = "velk_test_fullshm_" + std::to_string(getpid());
    ChildProcess child({self, kFullShmFolder, stream, ref, std::to_string(params.width), std::to_string(params.height),
                        objects},
                       dir + "/child.out",
                       {"VELK_ROOT=" + dir, "XDG_RUNTIME_DIR=" + runtime, "VELK_VFRAME_SHM_NAME=" + name,
                        "VELK_VFRAME_EVENT_NAME=" + name + "_ev", "VELK_STREAM_PORT=" + std::to_string(FreeUdpPort()),
                        "GLOG_encrypt=0"});
    ASSERT_TRUE(child.Started());
    const int code = child.Wait(600);
    if (code == kNoNamespace) VELK_SKIP_OR_FAIL(child.Output());
    EXPECT_EQ(code, 0) << "135: ended by SIGBUS\n" << child.Output();

    std::string log;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      const std::string file = entry.path().filename().string();
      if (entry.is_regular_file() && file.rfind("Streamlet", 0) == 0 && entry.path().extension() == ".log")
        log += velk_test::ReadFile(entry.path().string());
    }
    auto count = [&log](const std::string& part) {
      size_t lines = 0;
      std::istringstream in(log);
      for (std::string line; std::getline(in, line);) lines += line.find(part) != std::string::npos;
      return lines;
    };
    SCOPED_TRACE("the plug-in's log:\n" + log);
    // One line, however often the block was tried again while there was no room.
    EXPECT_EQ(count("memory create fail:" + std::to_string(ENOSPC) + " name:" + name + ", block /" + name +
                    " cannot be made: its " + std::to_string(kVFrameBlockSize) +
                    " bytes could not be reserved: " + std::strerror(ENOSPC) + "; no picture is published"),
              1u);
    EXPECT_EQ(count("memory create fail:"), 1u);
    EXPECT_EQ(count("memory " + name + ": block made, pictures are published"), 1u);
    // So is the event: one line for all the tries, one when it is made.
    EXPECT_EQ(count("memory event create fail name:" + name + "_ev; no picture is announced"), inShm ? 1u : 0u);
    EXPECT_EQ(count("event " + name + "_ev not available: named object file /dev/shm/velk-test-run/velk-objects/" +
                    name + "_ev.state cannot be made: " + std::strerror(ENOSPC)),
              inShm ? 1u : 0u);
    EXPECT_EQ(count("memory event " + name + "_ev made, pictures are announced"), inShm ? 1u : 0u);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kBuildPluginOnly) == 0) return BuildPluginOnly();
  if (argc == 7 && std::strcmp(argv[1], kFullShmFolder) == 0) return FullShmFolder(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return velk_test::RunAllTests();
}
