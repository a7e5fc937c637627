// Proxy auto-configuration scripts: FindProxyForURL evaluated by an embedded
// JavaScript engine (duktape) in a freshly executed helper program
// (UpkeeperPac, beside the executable; the setting VELK_PAC_HELPER names
// another), so that a script that loops or waits on name resolution is
// ended at the time limit.
#pragma once

#include <cstddef>
#include <string>

namespace VELK::sNetwork {

class PacScript {
 public:
  static constexpr const char* kHelperName = "UpkeeperPac";
  static constexpr size_t kMaxAnswerBytes = 65536;

  // The answer of FindProxyForURL(url, host), e.g. "PROXY h:3128; DIRECT";
  // empty when the script fails, answers no text or runs past timeoutMs.
  static std::string Evaluate(const std::string& script, const std::string& url, const std::string& host,
                              int timeoutMs);
  // "host:port" of the first entry when it names a proxy (PROXY, HTTP or
  // HTTPS); empty when the first entry is DIRECT or not understood.
  static std::string FirstProxy(const std::string& answer);
  // The helper program: the script on standard input, the URL and the host
  // as arguments, the answer on standard output; 0 when it answered text.
  static int RunHelper(int argc, char** argv);
  static std::string HelperPath();
};

}  // namespace VELK::sNetwork
