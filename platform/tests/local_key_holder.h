// A process of a test's own that holds a local key (local_key_holder.cc):
// started, read, and ended either normally or with SIGKILL.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/process.h"

namespace velk_test {

class LocalKeyHolder {
 public:
  LocalKeyHolder() = default;
  LocalKeyHolder(const LocalKeyHolder&) = delete;
  LocalKeyHolder& operator=(const LocalKeyHolder&) = delete;
  ~LocalKeyHolder() { Kill(); }

  // Starts `exe` for the key `name` and waits (up to `timeout_ms`) for its
  // key; false when it did not come (the output read so far is in key()).
  bool Start(const std::string& exe, const std::string& name, int timeout_ms = 20000) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    velk::platform::SpawnOptions o;
    o.argv = {exe, name};
    o.stdin_fd = in[0];
    o.stdout_fd = out[1];
    pid_ = velk::platform::SpawnProcess(o);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string text;
    while (pid_ != 0 && text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[128];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    key_ = text;
    if (text.rfind("held ", 0) != 0 || text.find('\n') == std::string::npos) return false;
    key_ = text.substr(5, text.find('\n') - 5);
    return true;
  }
  // The key it holds, in hex.
  const std::string& key() const { return key_; }

  // Ends it with SIGKILL (its key file stays, unheld) and reaps it.
  void Kill() { Stop(true); }
  // Closes its input: it removes its key file and ends; its exit code.
  int End() { return Stop(false); }

 private:
  int Stop(bool kill) {
    if (to_ >= 0) {
      if (kill && pid_ != 0) velk::platform::KillOwnProcess(pid_, SIGKILL);
      close(to_);
      to_ = -1;
    }
    int code = -1;
    if (pid_ != 0 && velk::platform::WaitChild(pid_, 20000, &code) != velk::platform::ChildWait::kExited) {
      velk::platform::KillOwnProcess(pid_, SIGKILL);
      velk::platform::WaitChild(pid_, 20000, &code);
    }
    pid_ = 0;
    return code;
  }

  pid_t pid_ = 0;
  int to_ = -1;
  std::string key_;
};

}  // namespace velk_test
