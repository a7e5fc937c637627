#include "ROVAREV/src/network/proxy/PacScript.h"

#include <arpa/inet.h>
#include <duktape.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

namespace VELK::sNetwork {

namespace {

// The helper functions that auto-configuration scripts may call.
constexpr const char* kPrelude = R"JS(
function isPlainHostName(host) { return host.indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  return host.length >= domain.length && host.substring(host.length - domain.length) == domain;
}
function localHostOrDomainIs(host, hostdom) {
  return host == hostdom || (host.indexOf('.') < 0 && hostdom.indexOf(host + '.') == 0);
}
function isResolvable(host) { return dnsResolve(host) != null; }
function dnsDomainLevels(host) { return host.split('.').length - 1; }
function velkAddr(ip) {
  var p = String(ip).split('.');
  if (p.length != 4) return null;
  var n = 0;
  for (var i = 0; i < 4; i++) {
    if (!/^\d+$/.test(p[i])) return null;
    var v = parseInt(p[i], 10);
    if (v > 255) return null;
    n = n * 256 + v;
  }
  return n;
}
function isInNet(host, pattern, mask) {
  var a = velkAddr(host) != null ? host : dnsResolve(host);
  if (a == null) return false;
  var h = velkAddr(a), p = velkAddr(pattern), m = velkAddr(mask);
  if (h == null || p == null || m == null) return false;
  return ((h & m) >>> 0) == ((p & m) >>> 0);
}
function shExpMatch(str, shexp) {
  var re = '^' + String(shexp).replace(/[.+^${}()|\[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.') + '$';
  return new RegExp(re).test(str);
}
function weekdayRange() { return true; }
function dateRange() { return true; }
function timeRange() { return true; }
)JS";

duk_ret_t DnsResolve(duk_context* ctx) {
  const char* host = duk_safe_to_string(ctx, 0);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || !result) {
    duk_push_null(ctx);
    return 1;
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, text, sizeof(text));
  freeaddrinfo(result);
  duk_push_string(ctx, text);
  return 1;
}

duk_ret_t MyIpAddress(duk_context* ctx) {
  std::string address = "127.0.0.1";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
      address = text;
      break;
    }
    freeifaddrs(list);
  }
  duk_push_string(ctx, address.c_str());
  return 1;
}

// In the child: evaluates and writes the answer to `fd`.
[[noreturn]] void RunChild(int fd, const std::string& script, const std::string& url, const std::string& host) {
  duk_context* ctx = duk_create_heap_default();
  if (!ctx) _exit(1);
  duk_push_c_function(ctx, DnsResolve, 1);
  duk_put_global_string(ctx, "dnsResolve");
  duk_push_c_function(ctx, MyIpAddress, 0);
  duk_put_global_string(ctx, "myIpAddress");
  if (duk_peval_string(ctx, kPrelude) != 0) _exit(2);
  duk_pop(ctx);
  duk_push_lstring(ctx, script.data(), script.size());
  if (duk_peval(ctx) != 0) _exit(3);
  duk_pop(ctx);
  if (!duk_get_global_string(ctx, "FindProxyForURL")) _exit(4);
  duk_push_string(ctx, url.c_str());
  duk_push_string(ctx, host.c_str());
  if (duk_pcall(ctx, 2) != 0 || !duk_is_string(ctx, -1)) _exit(5);
  duk_size_t length = 0;
  const char* answer = duk_get_lstring(ctx, -1, &length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = write(fd, answer + done, length - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  _exit(0);
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

std::string PacScript::Evaluate(const std::string& script, const std::string& url, const std::string& host,
                                int timeoutMs) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    RunChild(fds[1], script, url, host);
  }
  close(fds[1]);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool finished = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      finished = true;
      break;
    }
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (!finished) kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return answer;
}

std::string PacScript::FirstProxy(const std::string& answer) {
  std::stringstream ss(answer);
  std::string entry;
  std::getline(ss, entry, ';');
  entry = Trim(entry);
  const auto blank = entry.find_first_of(" \t");
  if (blank == std::string::npos) return {};
  std::string kind = entry.substr(0, blank);
  for (auto& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (kind != "PROXY" && kind != "HTTP" && kind != "HTTPS") return {};
  return Trim(entry.substr(blank + 1));
}

}  // namespace VELK::sNetwork
