// Small helpers shared by the test programs and benchmarks: private
// temporary folders, whole-file reads and writes, and waiting for a
// condition without assuming how fast the machine is.
// Header-only; needs nothing beyond the standard library and POSIX.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velk_test {

// The folder for temporary files: $TMPDIR, else /tmp.
inline std::string TempRoot() {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Creates a fresh folder <TempRoot()>/<prefix>_XXXXXX; empty when that
// failed.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = TempRoot() + "/" + prefix + "_XXXXXX";
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// A fresh folder under TempRoot(), removed with its contents.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velk_test") {
    std::string tmpl = TempRoot() + "/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the content of a file with data.
inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Polls done() every poll_ms until it holds or timeout_ms passed; true when
// it held.
inline bool WaitUntil(const std::function<bool()>& done, int timeout_ms, int poll_ms = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return true;
}

// Runs a program (looked up on PATH) with the given arguments and waits for
// it; returns its exit code, -1 when it could not run or a signal ended it.
inline int RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A loopback port that was free a moment ago (type: SOCK_STREAM or
// SOCK_DGRAM); 0 when none could be had.
inline uint16_t FreeLoopbackPort(int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

// Lower-case hexadecimal text of bytes, two digits each, no separators.
inline std::string Hex(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

inline std::string Hex(const std::vector<uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }

// True where the tests run as CI runs them: as root with CI=true. CI has
// everything a test needs (namespaces, tmpfs mounts, an X server, the peers'
// programs), so there a test whose environment fails fails instead of
// skipping; elsewhere (a developer's machine without root) it skips with its
// reason.
inline bool OnCi() {
  const char* ci = getenv("CI");
  return geteuid() == 0 && ci && std::strcmp(ci, "true") == 0;
}

// True inside the PID namespace tests/support/own_pid_ns.sh made for this
// test: a kill of every process of a name reaches only the test's own.
inline bool InOwnPidNamespace() {
  const char* outer = getenv("VELK_OUTER_PID_NS");
  if (!outer || !*outer) return false;
  char own[128];
  const ssize_t n = readlink("/proc/self/ns/pid", own, sizeof(own) - 1);
  return n > 0 && std::string(own, static_cast<size_t>(n)) != outer;
}

// Ends (SIGKILL) every process whose executable lies in `folder`, a private
// folder of the test's: only the test's own processes run from there. This
// is how a test outside a PID namespace of its own ends what it started,
// never by name. Returns how many processes it signalled.
inline int EndProcessesIn(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string prefix = fs::weakly_canonical(folder, ec).string() + "/";
  if (ec || prefix.size() < 2) return 0;
  int ended = 0;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const std::string exe = fs::read_symlink(entry.path() / "exe", link_ec).string();
    if (!link_ec && exe.compare(0, prefix.size(), prefix) == 0 && kill(std::stoi(pid), SIGKILL) == 0) ++ended;
  }
  return ended;
}

// Why a test that ends processes by name does not run outside such a
// namespace.
inline const char* const kNeedsOwnPidNamespace =
    "ends processes by name: runs only in a PID namespace of its own (tests/support/own_pid_ns.sh as root), "
    "so that it cannot end programs it did not start";

}  // namespace velk_test
