// Starts and stops the local update service (update_service.py) from a test.
// Header-only so the HTTP client tests and the updater tests share it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

#ifndef VELK_UPDATE_PEER_SCRIPT
#error "VELK_UPDATE_PEER_SCRIPT must name update_service.py"
#endif

extern char** environ;

namespace velk_test {

// Deterministic bytes for package bodies.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

class UpdatePeer {
 public:
  // dir: a private folder of the test; certificates, config and request log go there.
  explicit UpdatePeer(const std::string& dir, bool plainHttp = false) : m_dir(dir) {
    WriteConfig("{}");
    const std::string portFile = dir + "/peer.port";
    ::unlink(portFile.c_str());
    // Isolated (-I): no module of the current folder or the environment's
    // module settings is imported.
    std::vector<std::string> args = {"python3", "-I", VELK_UPDATE_PEER_SCRIPT, "--dir", dir + "/certs",
                                     "--config", ConfigPath(), "--log", LogPath(),
                                     "--port-file", portFile};
    if (plainHttp) args.push_back("--http");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&m_pid, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the update service peer");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(portFile);
      if (in >> m_httpsPort >> m_httpPort) return;
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        throw std::runtime_error("update service peer ended early");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Stop();
    throw std::runtime_error("update service peer did not start");
  }

  ~UpdatePeer() { Stop(); }
  UpdatePeer(const UpdatePeer&) = delete;
  UpdatePeer& operator=(const UpdatePeer&) = delete;

  void Stop() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status = 0;
      waitpid(m_pid, &status, 0);
      m_pid = -1;
    }
  }

  int Port() const { return m_httpsPort; }
  int HttpPort() const { return m_httpPort; }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(m_httpsPort); }
  std::string HttpOrigin() const { return "http://127.0.0.1:" + std::to_string(m_httpPort); }
  std::string CaFile() const { return m_dir + "/certs/ca.pem"; }
  std::string ConfigPath() const { return m_dir + "/peer.json"; }
  std::string LogPath() const { return m_dir + "/peer.log"; }

  void WriteConfig(const std::string& json) const {
    const std::string tmp = ConfigPath() + ".tmp";
    { std::ofstream(tmp) << json; }
    ::rename(tmp.c_str(), ConfigPath().c_str());
  }

  // One JSON text per request received so far.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::ifstream in(LogPath());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void ClearRequests() const { std::ofstream(LogPath(), std::ios::trunc); }

 private:
  std::string m_dir;
  pid_t m_pid = -1;
  int m_httpsPort = 0;
  int m_httpPort = 0;
};

}  // namespace velk_test
