// HTTP(S) client on libcurl's easy interface: one handle per object, one
// synchronous transfer at a time, options stored and applied again before
// every transfer.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace VELK::sNetwork {

class HttpCurl {
 public:
  // Answers 1 to go on, 0 to hold receiving, anything else to abort.
  using ProgressHook = std::function<int(int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow)>;

  // Result code of a download whose target file cannot be opened.
  static constexpr int kOpenFileFailed = 99;
  // Redirects followed at most per transfer.
  static constexpr long kMaxRedirects = 5;
  // Bound of a reply body read into memory (Get) unless set otherwise.
  static constexpr size_t kDefaultMaxBodyBytes = size_t(1) << 20;

  HttpCurl();
  virtual ~HttpCurl();
  HttpCurl(const HttpCurl&) = delete;
  HttpCurl& operator=(const HttpCurl&) = delete;

  std::string Get(const std::string& url, std::vector<std::string> headers);
  bool DownloadFile(const std::string& url, const std::string& filePath);

  // Numeric options (long and curl_off_t ones), text options and pointers.
  void SetOption(CURLoption option, int64_t value);
  void SetOption(CURLoption option, const std::string& value);
  void SetOption(CURLoption option, void* value);

  CURLcode GetInfo(CURLINFO info, void* out);
  void SetProgressCallback(ProgressHook hook);
  // A transfer that receives fewer than `minBytes` body bytes within
  // `limitMs` ends with CURLE_OPERATION_TIMEDOUT; time during which the
  // progress hook holds receiving does not count, up to kMaxHoldMs of each
  // hold, so a hold that is never lifted is bounded too. 0 switches the
  // bound off.
  void SetStallLimit(int64_t limitMs, int64_t minBytes);
  static constexpr int64_t kMaxHoldMs = 10000;
  // A Get whose body grows beyond this ends with CURLE_FILESIZE_EXCEEDED and
  // an empty body, whether or not the server announced a length.
  void SetMaxBodyBytes(size_t bytes) { m_maxBodyBytes = bytes; }
  void SetProxy(const std::string& host, uint16_t port, const std::string& user, const std::string& password);

  int GetCurlCode() const { return m_curlCode; }
  long GetHttpCode() const { return m_httpCode; }
  std::string GetErrorString() const { return m_errorString; }

  // Where the program names another CA bundle; part of the error text of a
  // refused certificate.
  static constexpr const char* kCaFileSettingHint =
      "the setting cafile in section [Panelhost] of version.ini, or VELK_UPDATE_CA_FILE, names another bundle";
  // CA bundle used to verify servers by every handle created afterwards;
  // empty means the system's bundle.
  static void SetCaFile(const std::string& path);
  static std::string GetCaFile();

  class CurlImpl;

 private:
  friend class CurlImpl;
  using OptionValue = std::variant<int64_t, std::string, void*>;

  ProgressHook m_progressHook;
  std::map<CURLoption, OptionValue> m_options;
  std::recursive_mutex m_optionsMutex;
  std::string m_body;
  int m_curlCode = 0;
  std::string m_errorString;
  long m_httpCode = 0;
  std::string m_filePath;
  std::string m_proxyHost;
  std::string m_proxyUser;
  std::string m_proxyPassword;
  uint16_t m_proxyPort = 0;
  int64_t m_stallLimitMs = 0;
  int64_t m_stallMinBytes = 1;
  size_t m_maxBodyBytes = kDefaultMaxBodyBytes;
  std::unique_ptr<CurlImpl> m_impl;
};

}  // namespace VELK::sNetwork
