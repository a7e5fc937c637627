/*
 * Picks a proxy for a URL from three sources in a fixed order: the per-user registry Internet
 * Settings, then the auto-configuration script whose address those settings name, then the proxy
 * environment variables. Each source yields a ProxyConfig. FindProxy stops at the first one with
 * enable set and parses its proxyServer text into a ProxyInfo of host, port and credentials. The
 * script step fetches with HttpCurl and hands the text to PacScript, bounded by a time limit
 * shared through a process-wide atomic.
 */
#include "ROVAREV/src/network/proxy/IEProxy.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <sstream>

#include "ROVAREV/src/network/http/HttpCurl.h"
#include "ROVAREV/src/network/proxy/PacScript.h"
#include "VELKLog/log.h"
#include "platform/registry.h"

namespace VELK::sNetwork {

namespace {

using velk::platform::RegHive;

// Cap on the script's size, 1 << 20 bytes (1 MiB), used both as curl's file-size limit and as the
// body limit.
constexpr size_t kMaxPacBytes = size_t(1) << 20;
// Read once at the start of each PacProxyGet, so a concurrent SetPacTimeLimitMs affects only later
// calls.
std::atomic<int> g_pacTimeLimitMs{IEProxy::kDefaultPacTimeLimitMs};

// The lower-case variable wins; an unset or empty one falls back to the upper-case name, and when
// neither is set the result is an empty string.
std::string Env(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (!v || !*v) v = std::getenv(upper);
  return v ? std::string(v) : std::string();
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Host of a URL, lower-case, without credentials, port or brackets.
std::string UrlHost(const std::string& url) {
  std::string rest = url;
  const auto scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  std::string host;
  // A bracketed IPv6 literal such as "[::1]:8080" gives "::1", so its inner colons are not taken
  // for the port separator.
  if (!rest.empty() && rest[0] == '[') {
    host = rest.substr(1, rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

// An entry matches the host itself or any name ending in '.' plus the entry; "*" matches every
// host.
bool NoProxyMatches(const std::string& noProxy, const std::string& host) {
  std::stringstream ss(noProxy);
  for (std::string item; std::getline(ss, item, ',');) {
    item = Trim(item);
    if (item.empty()) continue;
    if (item == "*") return true;
    for (auto& c : item) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading dot is dropped, so ".corp.local" and "corp.local" behave alike.
    if (item[0] == '.') item = item.substr(1);
    const auto colon = item.find(':');
    // Exactly one colon is read as a port and stripped; an entry with more colons, such as an IPv6
    // address, is kept whole.
    if (colon != std::string::npos && item.find(':', colon + 1) == std::string::npos) item = item.substr(0, colon);
    if (host == item) return true;
    // Suffix match only at a label boundary: entry "corp.local" takes "a.corp.local" but not
    // "xcorp.local", where the character before the suffix is 'x'.
    if (host.size() > item.size() && host.compare(host.size() - item.size(), item.size(), item) == 0 &&
        host[host.size() - item.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

IEProxy::ProxyConfig IEProxy::RegProxyGet() {
  ProxyConfig config;
  uint32_t enable = 0;
  if (velk::platform::RegistryReadDword(RegHive::kCurrentUser, kSettingsKey, "ProxyEnable", &enable) ==
      velk::platform::RegStatus::kOk) {
    // enable changes only when the DWORD read succeeds; otherwise it stays 0.
    config.enable = enable;
  }
  velk::platform::RegistryReadString(RegHive::kCurrentUser, kSettingsKey, "ProxyServer", &config.proxyServer);
  velk::platform::RegistryReadString(RegHive::kCurrentUser, kSettingsKey, "AutoConfigURL", &config.autoConfigUrl);
  return config;
}

void IEProxy::SetPacTimeLimitMs(int ms) { g_pacTimeLimitMs = ms; }

IEProxy::ProxyConfig IEProxy::PacProxyGet(const std::string& url, const std::string& pacUrl) {
  ProxyConfig config;
  const std::string fullUrl = url.find("://") == std::string::npos ? "http://" + url : url;
  const int limitMs = g_pacTimeLimitMs;
  // The script itself is fetched directly, never through a proxy.
  HttpCurl http;
  http.SetOption(CURLOPT_PROXY, std::string(""));
  // The connect step and the whole transfer each get the limit, and Evaluate gets it again, so
  // fetching and running are bounded separately.
  http.SetOption(CURLOPT_CONNECTTIMEOUT_MS, int64_t{limitMs});
  http.SetOption(CURLOPT_TIMEOUT_MS, int64_t{limitMs});
  http.SetOption(CURLOPT_MAXFILESIZE_LARGE, static_cast<int64_t>(kMaxPacBytes));
  http.SetMaxBodyBytes(kMaxPacBytes);  // also when no length is announced
  const std::string script = http.Get(pacUrl, {});
  // A transfer error or an empty body leaves enable at 0, and FindProxy goes on to the environment
  // variables.
  if (http.GetCurlCode() != 0 || script.empty()) {
    LOG(INFO) << "auto-config script not fetched: [" << pacUrl << "] " << http.GetErrorString();
    return config;
  }
  const std::string answer = PacScript::Evaluate(script, fullUrl, UrlHost(fullUrl), limitMs);
  const std::string proxy = PacScript::FirstProxy(answer);
  // A DIRECT or unrecognised first entry gives an empty proxy, which also leaves enable at 0.
  if (!proxy.empty()) {
    config.enable = 1;
    config.proxyServer = proxy;
  }
  return config;
}

IEProxy::ProxyConfig IEProxy::WinhttpProxyGet(const std::string& url) {
  ProxyConfig config;
  // The scheme test ignores case; any other scheme, or none, uses the http variables.
  const bool https = strncasecmp(url.c_str(), "https://", 8) == 0;
  std::string proxy = https ? Env("https_proxy", "HTTPS_PROXY") : Env("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) proxy = Env("all_proxy", "ALL_PROXY");
  if (proxy.empty()) return config;
  if (NoProxyMatches(Env("no_proxy", "NO_PROXY"), UrlHost(url))) return config;
  config.enable = 1;
  config.proxyServer = proxy;
  return config;
}

IEProxy::ProxyInfo IEProxy::ParseProxyServer(const std::string& proxyServer) {
  ProxyInfo info;
  if (proxyServer.empty()) return info;
  std::string rest = proxyServer;
  const auto slashes = rest.find("//");
  if (slashes != std::string::npos) rest = rest.substr(slashes + 2);
  const auto at = rest.find('@');
  if (at != std::string::npos) {
    const std::string credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = credentials.find(':');
    if (colon == std::string::npos) {
      info.user = credentials;
    } else {
      info.user = credentials.substr(0, colon);
      info.password = credentials.substr(colon + 1);
    }
  }
  const auto colon = rest.find(':');
  if (colon == std::string::npos) {
    info.host = rest;
  } else {
    info.host = rest.substr(0, colon);
    // A missing port leaves 0, and FindProxy then reports no proxy.
    info.port = static_cast<uint16_t>(std::atoi(rest.c_str() + colon + 1));
  }
  return info;
}

bool IEProxy::FindProxy(ProxyInfo* out, const std::string& url) {
  ProxyConfig config = RegProxyGet();
  // Enabled registry settings win outright. The script is tried only when there is both a URL and
  // a script address, and the environment is tried only when both earlier steps leave enable at 0.
  if (!config.enable) {
    if (!url.empty() && !config.autoConfigUrl.empty()) config = PacProxyGet(url, config.autoConfigUrl);
    if (!config.enable) config = WinhttpProxyGet(url);
  }
  // *out is written only for an enabled config, but success also needs a host and a nonzero port,
  // so "proxy" without ":port" fails.
  if (config.enable) *out = ParseProxyServer(config.proxyServer);
  return config.enable && !out->host.empty() && out->port != 0;
}

void IEProxy::HandleProxy(std::function<void(const ProxyInfo&)> callback, const std::string& caller, int line,
                          const std::string& url) {
  ProxyInfo info;
  if (FindProxy(&info, url)) {
    // The password never reaches the log.
    LOG(INFO) << "[" << caller << ":" << line << "] enable proxy:" << info.host << ":" << info.port << "["
              << info.user << ":" << (info.password.empty() ? "" : "***") << "]";
    // The callback runs only on success, and an empty callback is skipped.
    if (callback) callback(info);
  } else {
    LOG(INFO) << "direct net no proxy";
  }
}

}  // namespace VELK::sNetwork
