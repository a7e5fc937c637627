// fs.protected_fifos set for a moment of a test, and the value found put
// back whatever becomes of the test. The setting is the whole system's, so
// the test keeps the moment short (set, the open under test, Restore). A
// process of its own, started before the value is changed, writes the
// saved value back as soon as the test's end of a pipe closes: at Restore,
// or when the test process ends in any way, a crash or SIGKILL included.
// Needs root. A process the test forks while the value is set holds the
// pipe too: the value is then put back once that process has ended as well.
//
// ReturnsWithoutTheFifo runs a step that opens a name where a FIFO lies and
// tells whether it returned by itself; one that waits in an open of the
// FIFO is let go (the test opens the FIFO's other end), so that a test of
// an open that waits fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace velk_test {

class ProtectedFifos {
 public:
  static constexpr const char* kPath = "/proc/sys/fs/protected_fifos";

  ProtectedFifos() {
    saved_ = Read();
    if (saved_ < 0) {
      error_ = std::string("cannot read ") + kPath;
      return;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      error_ = "no pipe";
      return;
    }
    guard_ = fork();
    if (guard_ == 0) {
      // System calls only (the test may have threads). The guard keeps
      // nothing of the test open but the pipe's reading end, and is not
      // ended by the signals that end a test run.
      sigset_t all;
      sigfillset(&all);
      sigprocmask(SIG_BLOCK, &all, nullptr);
      dup2(ends[0], 0);
      close_range(1, ~0U, 0);
      char c;
      while (read(0, &c, 1) > 0) {
      }
      const char value[2] = {static_cast<char>('0' + saved_), '\n'};
      const int fd = open(kPath, O_WRONLY | O_CLOEXEC);
      _exit(fd >= 0 && write(fd, value, sizeof value) == sizeof value ? 0 : 1);
    }
    close(ends[0]);
    hold_ = ends[1];
    if (guard_ < 0) {
      close(hold_);
      hold_ = -1;
      error_ = "no process to put the value back";
    }
  }
  ProtectedFifos(const ProtectedFifos&) = delete;
  ProtectedFifos& operator=(const ProtectedFifos&) = delete;
  ~ProtectedFifos() { Restore(); }

  // Empty when the value can be set and will be put back; else why not.
  const std::string& error() const { return error_; }
  int saved() const { return saved_; }

  bool Set(int value) {
    if (hold_ < 0 || value < 0 || value > 2) return false;
    const char text[2] = {static_cast<char>('0' + value), '\n'};
    const int fd = open(kPath, O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && write(fd, text, sizeof text) == sizeof text;
    if (fd >= 0) close(fd);
    if (written && Read() == value) return true;
    error_ = std::string("cannot write ") + kPath;
    return false;
  }

  // Puts the saved value back (once; later calls only look); true when the
  // system holds it again.
  bool Restore() {
    if (hold_ >= 0) {
      close(hold_);
      hold_ = -1;
      int status = 0;
      while (waitpid(guard_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return saved_ >= 0 && Read() == saved_;
  }

  static int Read() {
    const int fd = open(kPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char c = 0;
    const bool got = read(fd, &c, 1) == 1;
    close(fd);
    return got && c >= '0' && c <= '9' ? c - '0' : -1;
  }

 private:
  int saved_ = -1;
  pid_t guard_ = -1;
  int hold_ = -1;
  std::string error_;
};

// Runs `fn` in a thread of its own: true when it returned within
// `seconds`; otherwise the FIFO `fifo` is opened at both ends until `fn`
// has returned, and the answer is false.
inline bool ReturnsWithoutTheFifo(const std::string& fifo, const std::function<void()>& fn, int seconds = 10) {
  std::packaged_task<void()> task(fn);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  bool alone = done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
  while (!alone && done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
    if (reader >= 0) close(reader);
  }
  runner.join();
  return alone;
}

}  // namespace velk_test
