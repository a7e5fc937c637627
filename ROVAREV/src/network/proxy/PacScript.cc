/*
 * Runs a proxy auto-configuration script in a separate helper process and reads back its answer.
 * Evaluate puts the script in an in-memory file, starts the helper with the URL and host as
 * arguments, and collects its standard output until end of file or a deadline, killing the helper
 * at the deadline. RunHelper is the helper's body: it loads duktape with two native functions and
 * a JavaScript prelude of the standard helpers, evaluates the script and prints what
 * FindProxyForURL returns. FirstProxy reduces that answer to one host:port.
 */
#include "ROVAREV/src/network/proxy/PacScript.h"

#include <arpa/inet.h>
#include <duktape.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "VELKLog/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/settings.h"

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

// Native dnsResolve returns the first IPv4 address from getaddrinfo as dotted text, or null when
// resolution fails; isResolvable and isInNet in the prelude test for that null.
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
      // The top octet of the host-order address is 127 for every loopback address.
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

// Unlike the proxy file's Trim, this one also strips CR and LF, so a trailing line break does not
// survive into the answer.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// The VELK_PAC_HELPER setting, when present, replaces the default path of kHelperName beside the
// executable.
std::string PacScript::HelperPath() {
  return velk::platform::SettingString("VELK_PAC_HELPER", platform::paths::Join(platform::paths::ExecutableDir(), kHelperName));
}

// The script runs in a freshly executed helper, never in a bare fork of
// this (multi-threaded) process, where a lock another thread held at the
// fork could hang it. The script reaches the helper through a sealed memory
// file on its standard input; the answer comes back on a pipe.
std::string PacScript::Evaluate(const std::string& script, const std::string& url, const std::string& host,
                                int timeoutMs) {
  // Close-on-exec, like the pipe below, so other programs this process executes do not inherit the
  // descriptor.
  const int input = memfd_create("velk-pac", MFD_CLOEXEC);
  if (input < 0) return {};
  size_t done = 0;
  while (done < script.size()) {
    const ssize_t n = write(input, script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write or a real error abandons the evaluation; EINTR only retries.
    if (n <= 0) {
      close(input);
      return {};
    }
    done += static_cast<size_t>(n);
  }
  // The writes left the file offset at the end; rewinding lets the helper read the script from its
  // start.
  lseek(input, 0, SEEK_SET);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(input);
    return {};
  }
  velk::platform::SpawnOptions options;
  options.program = HelperPath();
  options.argv = {kHelperName, url, host};
  options.stdin_fd = input;
  options.stdout_fd = out[1];
  int error = 0;
  const pid_t pid = velk::platform::SpawnProcess(options, &error);
  // The parent drops its copies at once, because while it held the pipe's write end the read below
  // would never see end of file.
  close(input);
  close(out[1]);
  if (pid <= 0) {
    close(out[0]);
    LOG(ERROR) << "auto-config helper not started: " << options.program << " " << std::strerror(error);
    return {};
  }
  // A reference that cannot hit another process once this one is gone.
  const int pidfd = velk::platform::OpenProcessFd(pid);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool finished = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // poll waits at most the time left; a timeout (0) or an error ends the loop with finished
    // still false.
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // End of file: the helper has closed its output.
    if (n <= 0) {
      finished = true;
      break;
    }
    // Past kMaxAnswerBytes, further chunks are read and dropped, so the loop still reaches end of
    // file.
    if (answer.size() < kMaxAnswerBytes) answer.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  if (!finished) {
    LOG(INFO) << "auto-config script ended at the time limit of " << timeoutMs << " ms";
    if (pidfd >= 0) velk::platform::KillOwnProcessFd(pidfd, pid, SIGKILL);
  }
  int code = -1;
  // After end of file the helper gets up to timeoutMs more to exit. After a kill the wait is
  // unbounded, so the child is reaped.
  const auto waited = velk::platform::WaitChild(pid, finished ? timeoutMs : -1, &code);
  if (waited == velk::platform::ChildWait::kTimeout) {
    // Closed its output but still runs.
    if (pidfd >= 0) velk::platform::KillOwnProcessFd(pidfd, pid, SIGKILL);
    velk::platform::WaitChild(pid, -1, &code);
  }
  if (pidfd >= 0) close(pidfd);
  // Only a helper that reached end of file and exited with 0 counts; a partial answer is
  // discarded.
  if (!finished || code != 0) return {};
  return answer;
}

int PacScript::RunHelper(int argc, char** argv) {
  // Each failure stage has its own nonzero exit status; Evaluate treats every nonzero status the
  // same, as no answer.
  if (argc < 3) return 6;
  std::string script;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(0, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 6;
    if (n == 0) break;
    script.append(buffer, static_cast<size_t>(n));
  }
  duk_context* ctx = duk_create_heap_default();
  if (!ctx) return 1;
  // The natives become globals before the prelude and the script are evaluated, so any code they
  // define, FindProxyForURL included, can call them.
  duk_push_c_function(ctx, DnsResolve, 1);
  duk_put_global_string(ctx, "dnsResolve");
  duk_push_c_function(ctx, MyIpAddress, 0);
  duk_put_global_string(ctx, "myIpAddress");
  if (duk_peval_string(ctx, kPrelude) != 0) return 2;
  // Each evaluation leaves its result on the stack; popping it keeps only what the call below
  // pushes.
  duk_pop(ctx);
  duk_push_lstring(ctx, script.data(), script.size());
  if (duk_peval(ctx) != 0) return 3;
  duk_pop(ctx);
  // Pushes the global and returns false when the script defined no FindProxyForURL.
  if (!duk_get_global_string(ctx, "FindProxyForURL")) return 4;
  duk_push_string(ctx, argv[1]);
  duk_push_string(ctx, argv[2]);
  // Calls FindProxyForURL(url, host) with argv[1] and argv[2]; a thrown error or a non-string
  // result is a failure.
  if (duk_pcall(ctx, 2) != 0 || !duk_is_string(ctx, -1)) return 5;
  duk_size_t length = 0;
  const char* answer = duk_get_lstring(ctx, -1, &length);
  size_t done = 0;
  // Loops until every byte is out, since write may take fewer bytes than asked.
  while (done < length) {
    const ssize_t n = write(1, answer + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 7;
    done += static_cast<size_t>(n);
  }
  duk_destroy_heap(ctx);
  return 0;
}

// Only the first ';'-separated entry is read. Example: "PROXY h:3128; DIRECT" gives entry "PROXY
// h:3128", kind PROXY and result "h:3128". "DIRECT" has no blank and gives an empty result, as
// does "SOCKS h:1080".
std::string PacScript::FirstProxy(const std::string& answer) {
  std::stringstream ss(answer);
  std::string entry;
  std::getline(ss, entry, ';');
  entry = Trim(entry);
  const auto blank = entry.find_first_of(" \t");
  if (blank == std::string::npos) return {};
  std::string kind = entry.substr(0, blank);
  // The kind is upper-cased, so "proxy" and "Proxy" are accepted as well.
  for (auto& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (kind != "PROXY" && kind != "HTTP" && kind != "HTTPS") return {};
  return Trim(entry.substr(blank + 1));
}

}  // namespace VELK::sNetwork
