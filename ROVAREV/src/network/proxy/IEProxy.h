// Finds the proxy the user's settings prescribe for a URL: the Internet
// Settings values in the registry store first, then the proxy
// auto-configuration script named there, then the system default, which on
// Linux is the environment's proxy variables.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace VELK::sNetwork {

class IEProxy {
 public:
  struct ProxyInfo {
    std::string host;
    uint16_t port = 0;
    std::string user;
    std::string password;
  };

  struct ProxyConfig {
    uint32_t enable = 0;
    std::string proxyServer;
    std::string autoConfigUrl;
  };

  // Key of the per-user Internet Settings in HKEY_CURRENT_USER.
  static constexpr const char* kSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

  static void HandleProxy(std::function<void(const ProxyInfo&)> callback, const std::string& caller, int line,
                          const std::string& url);
  static bool FindProxy(ProxyInfo* out, const std::string& url);

  static ProxyConfig RegProxyGet();
  static ProxyConfig PacProxyGet(const std::string& url, const std::string& pacUrl);
  // The system default: https_proxy / http_proxy / all_proxy (either case)
  // for the URL's scheme, unless no_proxy names its host.
  static ProxyConfig WinhttpProxyGet(const std::string& url);

  static ProxyInfo ParseProxyServer(const std::string& proxyServer);

  // Bound of fetching and of running an auto-configuration script, each.
  static constexpr int kDefaultPacTimeLimitMs = 10000;
  static void SetPacTimeLimitMs(int ms);
};

}  // namespace VELK::sNetwork
