// The mirror window: adb is connected, scrcpy started, its window found by
// class, title and owning process, made a hidden child of the host window,
// shown and hidden; its end reaches the host once; Stop ends only the scrcpy
// that was started here. Runs against the stand-ins fake_adb and
// fake_scrcpy under an X server of its own (Xvfb).
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "Streamlet/LibAdb/src/AdbConnector.h"
#include "Streamlet/LibAdb/src/AdbScrcpy.h"
#include "Streamlet/LibAdb/src/X11Windows.h"
#include "Streamlet/src/Streamlet.h"
#include "platform/thread_message_queue.h"
#include "tests/support/gtest_support.h"

extern char** environ;

namespace {

using platform::ThreadMessageQueue;
using velk_test::ReadFile;
using velk_test::WaitUntil;

constexpr UINT kNotifyMsg = WM_USER + 5;
constexpr int kWaitMs = 20000;

// Starts a program with the current environment plus `extra` ("K=V"
// entries replace the variables they name); 0 on failure.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra)
      if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) == 0 ? pid : 0;
}

// A process is alive while it exists and is not a zombie.
bool Alive(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

void KillAndReap(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Xvfb on a display number of its own choosing; ready once a client can
// connect.
class XServer {
 public:
  XServer() {
    if (access(kXvfb, X_OK) != 0) {
      why_ = "Xvfb is not installed";
      return;
    }
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // -noreset: the server would otherwise reset, and refuse connections for a
    // moment, each time its last client goes. -nolisten unix: it listens on
    // its abstract socket only and never makes /tmp/.X11-unix.
    const std::vector<std::string> argv = {kXvfb,      "-displayfd", std::to_string(fds[1]), "-noreset",
                                           "-nolisten", "tcp",       "-nolisten",            "unix",
                                           "-screen",   "0",         "640x480x24"};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, kXvfb, &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    const std::string display = ":" + number;
    const bool ready = !number.empty() && WaitUntil([&] {
      Display* d = XOpenDisplay(display.c_str());
      if (d) XCloseDisplay(d);
      return d != nullptr;
    }, kWaitMs);
    if (ready) {
      display_ = display;
    } else {
      why_ = "Xvfb did not start: " + ReadFile(log_);
    }
  }
  ~XServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);  // lets it remove its socket and lock file
    if (!WaitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, kWaitMs)) KillAndReap(pid_);
  }

  const std::string& display() const { return display_; }
  const std::string& why() const { return why_; }

 private:
  static constexpr const char* kXvfb = "/usr/bin/Xvfb";
  velk_test::TempDir dir_{"mirror_xvfb"};
  const std::string log_ = dir_ / "xvfb.log";
  pid_t pid_ = 0;
  std::string display_;
  std::string why_;
};

// The host: a mapped X window whose id is also a window of the thread
// message queues, pumped on a thread of its own, recording what reaches it.
class HostWindow {
 public:
  struct Message {
    UINT message;
    WPARAM w;
    LPARAM l;
    bool operator==(const Message&) const = default;
  };

  HostWindow() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 320, 240, 0, 0, 0);
    XMapWindow(display_, window_);
    XSync(display_, False);
    std::promise<bool> registered;
    auto done = registered.get_future();
    pump_ = std::thread([this, &registered] {
      const auto handle = static_cast<platform::WindowHandle>(window_);
      registered.set_value(ThreadMessageQueue::RegisterWindowAt(
          handle,
          [this](platform::WindowHandle, std::uint32_t m, std::uintptr_t w, std::intptr_t l) {
            std::lock_guard<std::mutex> lock(mutex_);
            got_.push_back({m, w, l});
            return std::intptr_t{0};
          },
          false));
      ThreadMessageQueue* q = ThreadMessageQueue::Current();
      platform::ThreadMessage m;
      while (!stop_) {
        q->Wait(20);
        while (q->Peek(&m, true)) q->Dispatch(m);
      }
      ThreadMessageQueue::DestroyWindow(handle);
    });
    registered_ = done.get();
  }
  ~HostWindow() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    if (display_) XCloseDisplay(display_);
  }

  bool ok() const { return display_ && registered_; }
  HWND hwnd() const { return HwndOfX11Window(window_); }
  std::vector<Message> Got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }

  // What the X server says about another window.
  Window ParentOf(HWND hwnd) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display_, X11WindowId(hwnd), &root, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    return parent;
  }
  XWindowAttributes Attributes(HWND hwnd) {
    XWindowAttributes a{};
    XGetWindowAttributes(display_, X11WindowId(hwnd), &a);
    return a;
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  bool registered_ = false;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Message> got_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The window of process `pid` with the scrcpy class and title word.
HWND WindowOf(pid_t pid) {
  for (HWND w : FindWindows({AdbScrcpy::kClassWord}, {AdbScrcpy::kTitleWord}))
    if (X11WindowProcessId(w) == static_cast<uint32_t>(pid)) return w;
  return nullptr;
}

const auto* const kBlockName =
    ::testing::AddGlobalTestEnvironment(new velk_test::OwnFrameBlockName("velk_test_mirror"));

class MirrorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new XServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (server_->display().empty()) VELK_SKIP_OR_FAIL("no X server can start here: " + server_->why());
    setenv("DISPLAY", server_->display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    setenv("VELK_ADB_PROGRAM", getenv("FAKE_ADB"), 1);
    setenv("VELK_SCRCPY_PROGRAM", getenv("FAKE_SCRCPY"), 1);
    // Not the device's address: the stand-in adb only prints it.
    setenv("VELK_MIRROR_DEVICE_ADDRESS", "127.0.0.1", 1);
    setenv("VELK_MIRROR_FIND_TRIES", "80", 1);
    setenv("VELK_MIRROR_FIND_INTERVAL_MS", "250", 1);
    setenv("FAKE_ADB_LOG", adbLog_.c_str(), 1);
    setenv("FAKE_SCRCPY_LOG", scrcpyLog_.c_str(), 1);
    setenv("FAKE_SCRCPY_EXIT_FILE", exitFile_.c_str(), 1);
    setenv("FAKE_ADB_RESULT", "ok", 1);
    unsetenv("FAKE_SCRCPY_TITLE");
  }

  // Process ids of the scrcpy stand-ins started by the code under test.
  std::vector<pid_t> StartedScrcpy() {
    std::vector<pid_t> pids;
    for (const auto& line : Lines(ReadFile(scrcpyLog_))) pids.push_back(std::stoi(line));
    return pids;
  }

  static XServer* server_;
  velk_test::TempDir dir_{"mirror_test"};
  const std::string adbLog_ = dir_ / "adb.log";
  const std::string scrcpyLog_ = dir_ / "scrcpy.log";
  const std::string exitFile_ = dir_ / "exit";
};

XServer* MirrorTest::server_ = nullptr;

// Through the plug-in's slots: start, a second start, show, hide, stop. A
// scrcpy of another session, with a window of the same title, is neither
// taken nor ended.
TEST_F(MirrorTest, PluginSlotsEmbedShowAndStopOnlyOurScrcpy) {
  const pid_t other = Spawn({getenv("FAKE_SCRCPY")}, {"FAKE_SCRCPY_LOG=", "FAKE_SCRCPY_EXIT_FILE="});
  ASSERT_GT(other, 0);
  struct Reap {
    pid_t pid;
    ~Reap() { KillAndReap(pid); }
  } reapOther{other};
  ASSERT_TRUE(WaitUntil([&] { return WindowOf(other) != nullptr; }, kWaitMs));
  HostWindow host;
  ASSERT_TRUE(host.ok());

  IAVStreamInterface* plugin = Streamlet::GetInstance();
  const HWND mirror = plugin->StartScrcpy(host.hwnd(), kNotifyMsg);
  ASSERT_NE(mirror, nullptr);
  const std::vector<pid_t> started = StartedScrcpy();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(X11WindowProcessId(mirror), static_cast<uint32_t>(started[0]));
  EXPECT_EQ(Lines(ReadFile(adbLog_)), std::vector<std::string>{"connect 127.0.0.1:5555"});
  EXPECT_EQ(Lines(ReadFile(scrcpyLog_))[0], std::to_string(started[0]) +
            " --no-clean --force-adb-forward --tunnel-host=127.0.0.1 --tunnel-port=16923");

  // A hidden child of the host window, covering it.
  EXPECT_EQ(host.ParentOf(mirror), X11WindowId(host.hwnd()));
  XWindowAttributes a = host.Attributes(mirror);
  EXPECT_EQ(a.map_state, IsUnmapped);
  EXPECT_EQ(a.x, 0);
  EXPECT_EQ(a.y, 0);
  EXPECT_EQ(a.width, 320);
  EXPECT_EQ(a.height, 240);

  plugin->ShowScrcpy(true);
  EXPECT_EQ(host.Attributes(mirror).map_state, IsViewable);
  plugin->ShowScrcpy(false);
  EXPECT_EQ(host.Attributes(mirror).map_state, IsUnmapped);

  // A second start hands out the same window and starts nothing.
  EXPECT_EQ(plugin->StartScrcpy(host.hwnd(), kNotifyMsg), mirror);
  EXPECT_EQ(Lines(ReadFile(adbLog_)).size(), 1u);
  EXPECT_EQ(StartedScrcpy().size(), 1u);

  plugin->StopScrcpy();
  EXPECT_TRUE(WaitUntil([&] { return !Alive(started[0]); }, kWaitMs));
  EXPECT_TRUE(Alive(other));
  // The handle stays stored: a later start returns it and starts nothing.
  EXPECT_EQ(plugin->StartScrcpy(host.hwnd(), kNotifyMsg), mirror);
  EXPECT_EQ(StartedScrcpy().size(), 1u);
  // However the monitor saw the kill, the host heard of it once at most.
  EXPECT_LE(host.Got().size(), 1u);
}

// scrcpy ending by itself reaches the host exactly once, as its notify
// message with WPARAM 1 and LPARAM 0; a number below WM_USER is not posted.
TEST_F(MirrorTest, EndOfScrcpyReachesTheHostOnce) {
  struct Case {
    UINT notifyMsg;
    std::vector<HostWindow::Message> expected;
  };
  const Case cases[] = {{kNotifyMsg, {{kNotifyMsg, 1, 0}}}, {0x200, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notifyMsg);
    unlink(exitFile_.c_str());
    HostWindow host;
    ASSERT_TRUE(host.ok());
    AdbScrcpy mirror;
    ASSERT_NE(mirror.Start(host.hwnd(), c.notifyMsg), nullptr);
    const pid_t pid = StartedScrcpy().back();
    velk_test::WriteFile(exitFile_, "");
    ASSERT_TRUE(WaitUntil([&] { return !Alive(pid); }, kWaitMs));
    // The end travels monitor -> mirror thread -> host; then a while for a
    // message that must not come.
    if (!c.expected.empty()) WaitUntil([&] { return !host.Got().empty(); }, kWaitMs);
    WaitUntil([&] { return host.Got().size() > c.expected.size(); }, 1500);
    EXPECT_EQ(host.Got(), c.expected);
    mirror.Stop();
  }
}

// adb's answer decides whether scrcpy is started at all.
TEST_F(MirrorTest, AdbOutputRule) {
  struct Case {
    const char* result;
    bool connected;
  };
  for (const Case& c : {Case{"ok", true}, Case{"already", true}, Case{"fail", false}}) {
    SCOPED_TRACE(c.result);
    setenv("FAKE_ADB_RESULT", c.result, 1);
    EXPECT_EQ(AdbConnector().Connect("127.0.0.1"), c.connected);
  }
  setenv("VELK_ADB_PROGRAM", (dir_ / "no-such-adb").c_str(), 1);
  EXPECT_FALSE(AdbConnector().Connect("127.0.0.1"));
}

TEST_F(MirrorTest, AdbFailureStartsNothing) {
  setenv("FAKE_ADB_RESULT", "fail", 1);
  HostWindow host;
  ASSERT_TRUE(host.ok());
  AdbScrcpy mirror;
  EXPECT_EQ(mirror.Start(host.hwnd(), kNotifyMsg), nullptr);
  EXPECT_EQ(Lines(ReadFile(adbLog_)).size(), 1u);
  EXPECT_TRUE(StartedScrcpy().empty());
}

// A window of the right class whose title lacks the word is not taken;
// scrcpy is left running then, and Stop ends it.
TEST_F(MirrorTest, WindowWithAnotherTitleIsNotTaken) {
  setenv("FAKE_SCRCPY_TITLE", "SM-X200", 1);
  setenv("VELK_MIRROR_FIND_TRIES", "3", 1);
  setenv("VELK_MIRROR_FIND_INTERVAL_MS", "500", 1);
  HostWindow host;
  ASSERT_TRUE(host.ok());
  AdbScrcpy mirror;
  EXPECT_EQ(mirror.Start(host.hwnd(), kNotifyMsg), nullptr);
  const std::vector<pid_t> started = StartedScrcpy();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(Alive(started[0]));
  mirror.Stop();
  EXPECT_TRUE(WaitUntil([&] { return !Alive(started[0]); }, kWaitMs));
}

// Without an X11 session nothing is run.
TEST_F(MirrorTest, NoEmbeddingWithoutX11) {
  struct Case {
    const char* variable;
    const char* value;
  };
  for (const Case& c : {Case{"WAYLAND_DISPLAY", "wayland-0"}, Case{"XDG_SESSION_TYPE", "wayland"},
                        Case{"DISPLAY", ":9999"}}) {
    SCOPED_TRACE(c.variable);
    const std::string display = getenv("DISPLAY");
    setenv(c.variable, c.value, 1);
    AdbScrcpy mirror;
    EXPECT_EQ(mirror.Start(HwndOfX11Window(0x400001), kNotifyMsg), nullptr);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    setenv("DISPLAY", display.c_str(), 1);
  }
  EXPECT_EQ(ReadFile(adbLog_), "");
  EXPECT_TRUE(StartedScrcpy().empty());
}

}  // namespace
