// Shared pieces of the channel tests: a private folder for the fake sysfs,
// device nodes, uevent socket and VELK_ROOT; a host callback that records
// what it receives; a log sink that records the library's log lines.
#pragma once

#include <fcntl.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Wirehub.h"
#include "tests/peers/device/device_sim.h"
#include "tests/support/test_support.h"

namespace wirehub_test {

inline std::string& StderrFile();

// Sets the environment once per process, before the library reads it.
// Timings are shortened unless the test asked for the real ones.
inline std::string SetUpEnvironment(bool fast_timings = true) {
  static std::string root;
  if (!root.empty()) return root;
  root = velk_test::MakeTempDir("wirehub_test");
  devsim::PointSeamsAt(root);
  setenv("VELK_WIREHUB_SWITCHYARD_NAME", "wirehub_test_switchyard", 0);
  setenv("GLOG_encrypt", "0", 1);
  // the library's log lines are read back from standard error
  StderrFile() = root + "/stderr.log";
  int fd = open(StderrFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    dup2(fd, 2);
    close(fd);
  }
  struct Cleanup : ::testing::Environment {
    void TearDown() override {
      if (getenv("WIREHUB_TEST_KEEP")) return;  // for looking at a failed run
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  };
  ::testing::AddGlobalTestEnvironment(new Cleanup);
  if (fast_timings) {
    setenv("VELK_WIREHUB_OPEN_RETRY_PAUSE_MS", "50", 0);
    setenv("VELK_WIREHUB_OPEN_ATTEMPTS", "3", 0);
    setenv("VELK_WIREHUB_CH567_READ_TIMEOUT_MS", "200", 0);
    setenv("VELK_WIREHUB_NOT_OPEN_PAUSE_MS", "50", 0);
    setenv("VELK_WIREHUB_CH567_WRITE_RETRY_PAUSE_MS", "50", 0);
    setenv("VELK_WIREHUB_COMMAND_IO_TIMEOUT_MS", "300", 0);
    setenv("VELK_WIREHUB_COMMAND_RETRY_PAUSE_MS", "20", 0);
    setenv("VELK_WIREHUB_PLUG_DELAY_MS", "20", 0);
    setenv("VELK_WIREHUB_OOBE_PERIOD_MS", "100", 0);
  }
  return root;
}

// Waits for a condition, polling; false when it did not come true in time.
inline bool WaitUntil(const std::function<bool()>& cond, int timeout_ms = 15000) {
  return velk_test::WaitUntil(cond, timeout_ms, 5);
}

struct Message {
  int id;
  std::string json;
  bool operator==(const Message& o) const { return id == o.id && json == o.json; }
};

// The host's callback.
class Host {
 public:
  std::function<int(int, const std::string&)> Callback() {
    return [this](int id, const std::string& json) {
      std::lock_guard<std::mutex> lk(mu_);
      messages_.push_back({id, json});
      thread_names_.push_back(ThreadName());
      return 0;
    };
  }
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> lk(mu_);
    return messages_;
  }
  std::vector<std::string> ThreadNames() {
    std::lock_guard<std::mutex> lk(mu_);
    return thread_names_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    messages_.clear();
    thread_names_.clear();
  }
  bool Has(int id, const std::string& json) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& m : messages_)
      if (m.id == id && m.json == json) return true;
    return false;
  }
  bool WaitFor(int id, const std::string& json, int timeout_ms = 15000) {
    return WaitUntil([&] { return Has(id, json); }, timeout_ms);
  }
  size_t Count(int id, const std::string& json) {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (auto& m : messages_) n += (m.id == id && m.json == json);
    return n;
  }

 private:
  static std::string ThreadName() {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
  }
  std::mutex mu_;
  std::vector<Message> messages_;
  std::vector<std::string> thread_names_;
};

inline std::string& StderrFile() {
  static std::string path;
  return path;
}

// Reads the library's log lines ("[L] [date] [thread] [function:line]text"),
// which also go to standard error, captured into a file of the test.
class LogCapture {
 public:
  LogCapture() { Clear(); }
  // Lines of that severity (after the last Clear) containing the text.
  size_t Count(google::LogSeverity severity, const std::string& text) {
    static const char kLetters[] = "IWEF";
    std::ifstream in(StderrFile(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
      n += line.size() > 2 && line[0] == '[' && line[1] == kLetters[severity] && line.find(text) != std::string::npos;
    return n;
  }
  bool WaitFor(google::LogSeverity severity, const std::string& text, int timeout_ms = 15000) {
    return WaitUntil([&] { return Count(severity, text) > 0; }, timeout_ms);
  }
  void FromStart() { offset_ = 0; }
  void Clear() {
    std::error_code ec;
    offset_ = std::filesystem::file_size(StderrFile(), ec);
    if (ec) offset_ = 0;
  }

 private:
  uintmax_t offset_ = 0;
};

// Waits until the library's device watch listens for plug events.
inline bool WaitForDeviceWatch() {
  LogCapture all;
  all.FromStart();
  return all.WaitFor(google::GLOG_INFO, "device watch ready");
}

// Plugs a simulated device in and, when the device watch already runs,
// waits until it has seen the device's hidraw arrival (so that the arrival
// is not mistaken for a later one).
template <typename Device>
bool Plug(Device& dev) {
  LogCapture log;
  if (!dev.Plug()) return false;
  LogCapture all;
  all.FromStart();
  if (all.Count(google::GLOG_INFO, "device watch ready") == 0) return true;
  return log.WaitFor(google::GLOG_INFO, "type:0x8000, name:\\\\?\\" + dev.hid_interface_fragment());
}

// Starts the channel and waits until its device check has finished its
// opening and plug events are handled (events during the opening are not
// seen, by design).
inline bool StartChannel(std::function<int(int, const std::string&)> callback) {
  LogCapture log;
  if (Wirehub::Instance().InitChannel(std::move(callback)) != ChannelManager::kSuccess) return false;
  return log.WaitFor(google::GLOG_INFO, "Ch567ChangeDetect start!", 60000) && WaitForDeviceWatch();
}

}  // namespace wirehub_test
