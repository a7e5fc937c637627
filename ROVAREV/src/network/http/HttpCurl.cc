/*
 * Runs synchronous HTTP(S) transfers on one libcurl easy handle owned by CurlImpl, while HttpCurl
 * keeps the settings and the results its getters read. SetOption stores an option and applies it
 * at once, and Perform applies every stored option again before each transfer, then restores the
 * Get writer and detaches the headers afterwards. Get collects the body through a bounded sink;
 * DownloadFile appends it to a file or discards it. The progress callback enforces the stall limit
 * and lets the caller's hook hold, resume or abort receiving. The CA bundle path is process-wide
 * and is read as each handle is created.
 */
#include "ROVAREV/src/network/http/HttpCurl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace VELK::sNetwork {

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/116.0.0.0 Safari/537.36 Edg/116.0.1938.62";

// Read and written only through SetCaFile and GetCaFile, under g_caMutex.
std::mutex g_caMutex;
std::string g_caFile;

// call_once makes the first HttpCurl constructor run curl_global_init before any easy handle
// exists; cleanup is registered for process exit.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_ALL);
    std::atexit([] { curl_global_cleanup(); });
  });
}

// The body of a Get, bounded: a reply beyond the bound ends the transfer
// (libcurl's own file-size limit does not apply when no length is announced).
struct BodySink {
  std::string* body = nullptr;
  size_t maxBytes = 0;
  bool overflow = false;
};

// The check avoids overflow by comparing total to the bound first, then the size to bound - total.
// Example: a bound of 1048576, a body of 1048000 and a 1000-byte block give 1048000 > 1047576, so
// the block is refused. Returning 0 ends the transfer with a write error, which Perform reports as
// CURLE_FILESIZE_EXCEEDED.
size_t BodyWriter(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  const size_t total = size * count;
  if (total > sink->maxBytes || sink->body->size() > sink->maxBytes - total) {
    sink->overflow = true;
    return 0;
  }
  sink->body->append(data, total);
  return total;
}

// Used for a download with no file path: every byte is accepted, so the transfer completes while
// nothing is kept.
size_t DiscardWriter(char*, size_t size, size_t count, void*) { return size * count; }

// Writes the whole block or reports how much really reached the file, so a
// full disk ends the transfer with a write error.
size_t FileWriter(char* data, size_t size, size_t count, void* userdata) {
  // userdata is Perform's local fd, valid only during curl_easy_perform. EINTR retries the write,
  // while any other error or a zero-byte write stops early, and the short count then fails the
  // transfer.
  const int fd = *static_cast<int*>(userdata);
  const size_t total = size * count;
  size_t done = 0;
  while (done < total) {
    const ssize_t n = ::write(fd, data + done, total - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

}  // namespace

struct ProgressContext {
  using Clock = std::chrono::steady_clock;
  HttpCurl::ProgressHook* hook = nullptr;
  CURL* handle = nullptr;
  bool paused = false;
  Clock::time_point pausedAt;
  // Stall bound: a window opens whenever minBytes more have arrived; it is
  // a stall when a window stays open for limitMs of unheld time. Only the
  // first HttpCurl::kMaxHoldMs of each hold are excused, so a hold that is
  // never lifted still ends the transfer.
  int64_t limitMs = 0;
  int64_t minBytes = 1;
  Clock::time_point windowStart;
  Clock::time_point lastCall;
  int64_t windowBytes = 0;
  bool stalled = false;

  // Called at the start of each Perform; a minimum below 1 becomes 1, so any new byte restarts the
  // window.
  void Reset(int64_t limit, int64_t min) {
    paused = false;
    limitMs = limit;
    minBytes = min < 1 ? 1 : min;
    windowStart = lastCall = pausedAt = Clock::now();
    windowBytes = 0;
    stalled = false;
  }
  // True when the transfer has to end as stalled.
  bool Stalled(int64_t dlnow) {
    const auto now = Clock::now();
    // Example with kMaxHoldMs 10000: held from 0, with the last call at 9000 ms and this one at
    // 12000 ms, windowStart moves by min(12000, 10000) - 9000 = 1000 ms; calls after 10000 ms move
    // it no further.
    if (paused) {
      // Held by us: not the server's delay, up to the end of the excused part.
      const auto excusedEnd = pausedAt + std::chrono::milliseconds(HttpCurl::kMaxHoldMs);
      if (lastCall < excusedEnd) windowStart += std::min(now, excusedEnd) - lastCall;
    }
    lastCall = now;
    // Example with minBytes 1024: windowBytes 5000 and dlnow 6100 give 1100 new bytes, so the
    // window restarts at now; a dlnow below windowBytes restarts it too.
    if (dlnow < windowBytes || dlnow - windowBytes >= minBytes) {
      windowStart = now;
      windowBytes = dlnow;
      return false;
    }
    if (limitMs <= 0) return false;
    stalled = now - windowStart >= std::chrono::milliseconds(limitMs);
    return stalled;
  }
  // Repeated holds keep the first pausedAt, so the excused time counts from the start of the hold.
  void Hold() {
    if (paused) return;
    paused = true;
    pausedAt = Clock::now();
    curl_easy_pause(handle, CURLPAUSE_RECV);
  }
  void Release() {
    if (!paused) return;
    paused = false;
    curl_easy_pause(handle, CURLPAUSE_CONT);
  }
};

class HttpCurl::CurlImpl {
 public:
  // The owner holds this object in m_impl and cannot be copied, so m_owner stays valid. If
  // curl_easy_init fails, no option is set and Perform reports CURLE_FAILED_INIT.
  explicit CurlImpl(HttpCurl* owner) : m_owner(owner) {
    m_handle = curl_easy_init();
    m_progress.hook = &owner->m_progressHook;
    m_progress.handle = m_handle;
    if (!m_handle) return;
    curl_easy_setopt(m_handle, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(m_handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(m_handle, CURLOPT_TCP_KEEPIDLE, 120L);
    curl_easy_setopt(m_handle, CURLOPT_TCP_KEEPINTVL, 60L);
    curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_handle, CURLOPT_CONNECTTIMEOUT, 60L);
    // FAILONERROR turns an HTTP status of 400 and above into CURLE_HTTP_RETURNED_ERROR.
    curl_easy_setopt(m_handle, CURLOPT_FAILONERROR, 1L);
    // The package runs as code on this machine: its source must be the
    // server the URL names.
    curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // The CA path is read once here, so SetCaFile affects only handles created later.
    const std::string ca = HttpCurl::GetCaFile();
    if (!ca.empty()) curl_easy_setopt(m_handle, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(m_handle, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(m_handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(m_handle, CURLOPT_MAXREDIRS, HttpCurl::kMaxRedirects);
    curl_easy_setopt(m_handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(m_handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(m_handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    m_sink.body = &owner->m_body;
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &BodyWriter);
    curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &m_sink);
    curl_easy_setopt(m_handle, CURLOPT_XFERINFOFUNCTION, &CurlImpl::ProgressCallback);
    curl_easy_setopt(m_handle, CURLOPT_XFERINFODATA, &m_progress);
    curl_easy_setopt(m_handle, CURLOPT_NOPROGRESS, 0L);
  }

  ~CurlImpl() {
    if (m_handle) curl_easy_cleanup(m_handle);
  }

  CURL* Handle() const { return m_handle; }

  // curl_easy_setopt is variadic, so each value must have the type libcurl expects: numeric
  // options numbered at or above CURLOPTTYPE_OFF_T take curl_off_t and lower ones take long, as
  // with CURLOPT_MAXFILESIZE_LARGE versus CURLOPT_TIMEOUT. With no handle nothing is applied,
  // though SetOption has already stored the value.
  void Apply(CURLoption option, const OptionValue& value) {
    if (!m_handle) return;
    if (const auto* number = std::get_if<int64_t>(&value)) {
      if (option >= CURLOPTTYPE_OFF_T) {
        curl_easy_setopt(m_handle, option, static_cast<curl_off_t>(*number));
      } else {
        curl_easy_setopt(m_handle, option, static_cast<long>(*number));
      }
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      curl_easy_setopt(m_handle, option, text->c_str());
    } else {
      curl_easy_setopt(m_handle, option, std::get<void*>(value));
    }
  }

  void Perform(const std::string& url, const std::vector<std::string>& headers, bool download) {
    HttpCurl& o = *m_owner;
    // Results of the previous transfer are cleared first, so the getters describe this call even
    // when it fails before starting.
    o.m_errorString.clear();
    o.m_curlCode = 0;
    o.m_httpCode = 0;
    o.m_body.clear();
    m_progress.Reset(o.m_stallLimitMs, o.m_stallMinBytes);
    m_sink.maxBytes = o.m_maxBodyBytes;
    m_sink.overflow = false;
    if (!m_handle) {
      o.m_curlCode = CURLE_FAILED_INIT;
      return;
    }
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &BodyWriter);
    curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &m_sink);
    curl_easy_setopt(m_handle, CURLOPT_URL, url.c_str());

    struct curl_slist* list = nullptr;
    if (!headers.empty()) {
      list = curl_slist_append(list, "Pragma:no-cache");
      for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    }
    curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, list);

    // Stored options run after the URL and headers, so a stored value for either one wins; the
    // redirect rule comes after them, so no stored option can widen it.
    OverrideOption();
    // A redirect never leaves an authenticated (https) source.
    curl_easy_setopt(m_handle, CURLOPT_REDIR_PROTOCOLS_STR,
                     StartsWithNoCase(url, "https://") ? "https" : "http,https");

    int fd = -1;
    if (download) {
      if (!o.m_filePath.empty()) {
        fd = ::open(o.m_filePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
          o.m_curlCode = HttpCurl::kOpenFileFailed;
          o.m_errorString = "open file fail " + std::to_string(errno);
          curl_slist_free_all(list);
          curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, nullptr);
          return;
        }
        curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &fd);
        curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &FileWriter);
      } else {
        curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &DiscardWriter);
      }
    }

    CURLcode code = curl_easy_perform(m_handle);
    long status = 0;
    // Read even when the transfer fails, so the HTTP status of a refused reply is still reported.
    curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status);
    o.m_httpCode = status;
    // Stall is tested before overflow; both end the transfer from a callback, and only these flags
    // tell which one did.
    if (code != CURLE_OK && m_progress.stalled) {
      code = CURLE_OPERATION_TIMEDOUT;
      o.m_errorString = "transfer stalled: fewer than " + std::to_string(m_progress.minBytes) + " bytes in " +
                        std::to_string(m_progress.limitMs) + " ms";
    } else if (code != CURLE_OK && m_sink.overflow) {
      code = CURLE_FILESIZE_EXCEEDED;
      o.m_errorString = "reply larger than " + std::to_string(m_sink.maxBytes) + " bytes";
      o.m_body.clear();
    } else if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE) {
      // Says which bundle refused the server and where another is named.
      const std::string ca = HttpCurl::GetCaFile();
      o.m_errorString = std::string(curl_easy_strerror(code)) + " (trusted CAs: " +
                        (ca.empty() ? std::string("the system bundle") : ca) + "; " + kCaFileSettingHint + ")";
    } else if (code != CURLE_OK) {
      o.m_errorString = curl_easy_strerror(code);
    }
    o.m_curlCode = code;

    // The Get writer is restored and the header list detached before the list is freed, so the
    // next transfer finds neither a closed descriptor nor a freed list.
    if (fd >= 0) ::close(fd);
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &BodyWriter);
    curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &m_sink);
    curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
  }

 private:
  void OverrideOption() {
    HttpCurl& o = *m_owner;
    for (const auto& [option, value] : o.m_options) Apply(option, value);
    // A proxy needs both a host and a nonzero port; the credentials are passed only when a user
    // name is given.
    if (!o.m_proxyHost.empty() && o.m_proxyPort != 0) {
      const std::string proxy = o.m_proxyHost + ":" + std::to_string(o.m_proxyPort);
      curl_easy_setopt(m_handle, CURLOPT_PROXY, proxy.c_str());
      // The proxy found in the user's settings applies to this URL.
      curl_easy_setopt(m_handle, CURLOPT_NOPROXY, "");
      if (!o.m_proxyUser.empty()) {
        curl_easy_setopt(m_handle, CURLOPT_PROXYUSERNAME, o.m_proxyUser.c_str());
        curl_easy_setopt(m_handle, CURLOPT_PROXYPASSWORD, o.m_proxyPassword.c_str());
      }
    }
  }

  static int ProgressCallback(void* context, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                              curl_off_t ulnow) {
    auto* ctx = static_cast<ProgressContext*>(context);
    if (!ctx || !ctx->handle) return 0;
    if (ctx->Stalled(dlnow)) return 1;  // ends the transfer; reported as a time-out
    // An answer of 1, or a finished download whatever the hook answered, resumes receiving; 0
    // holds it; any other value is passed back to libcurl as the callback's result. The stall
    // check comes first, so a stalled transfer ends without calling the hook.
    if (!ctx->hook || !*ctx->hook) return 0;
    const int r = (*ctx->hook)(dltotal, dlnow, ultotal, ulnow);
    if (r == 1 || (dltotal > 0 && dlnow == dltotal)) {
      ctx->Release();
      return 0;
    }
    if (r == 0) {
      ctx->Hold();
      return 0;
    }
    return r;
  }

  HttpCurl* m_owner;
  CURL* m_handle = nullptr;
  ProgressContext m_progress;
  BodySink m_sink;
};

HttpCurl::HttpCurl() {
  GlobalInitOnce();
  m_impl = std::make_unique<CurlImpl>(this);
}

HttpCurl::~HttpCurl() { m_impl.reset(); }

// The outcome codes stay readable through the getters; the returned body is a copy, and it is
// empty after an overflow.
std::string HttpCurl::Get(const std::string& url, std::vector<std::string> headers) {
  m_filePath.clear();
  m_impl->Perform(url, headers, false);
  return m_body;
}

// With an empty filePath the body is discarded; the result is true only for result code 0
// (CURLE_OK).
bool HttpCurl::DownloadFile(const std::string& url, const std::string& filePath) {
  m_filePath = filePath;
  m_impl->Perform(url, {}, true);
  return m_curlCode == 0;
}

// The stored copy is the one applied, so a text option's c_str points into m_options until that
// entry changes.
void HttpCurl::SetOption(CURLoption option, int64_t value) {
  std::lock_guard<std::recursive_mutex> lock(m_optionsMutex);
  m_options[option] = value;
  m_impl->Apply(option, m_options[option]);
}

void HttpCurl::SetOption(CURLoption option, const std::string& value) {
  std::lock_guard<std::recursive_mutex> lock(m_optionsMutex);
  m_options[option] = value;
  m_impl->Apply(option, m_options[option]);
}

void HttpCurl::SetOption(CURLoption option, void* value) {
  std::lock_guard<std::recursive_mutex> lock(m_optionsMutex);
  m_options[option] = value;
  m_impl->Apply(option, m_options[option]);
}

CURLcode HttpCurl::GetInfo(CURLINFO info, void* out) {
  if (!m_impl->Handle()) return CURLE_FAILED_INIT;
  return curl_easy_getinfo(m_impl->Handle(), info, out);
}

void HttpCurl::SetProgressCallback(ProgressHook hook) { m_progressHook = std::move(hook); }

// Takes effect at the next Perform, where ProgressContext::Reset copies it.
void HttpCurl::SetStallLimit(int64_t limitMs, int64_t minBytes) {
  m_stallLimitMs = limitMs;
  m_stallMinBytes = minBytes;
}

// Stored only; OverrideOption applies it at the start of each transfer.
void HttpCurl::SetProxy(const std::string& host, uint16_t port, const std::string& user,
                        const std::string& password) {
  m_proxyHost = host;
  m_proxyPort = port;
  m_proxyUser = user;
  m_proxyPassword = password;
}

void HttpCurl::SetCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_caMutex);
  g_caFile = path;
}

std::string HttpCurl::GetCaFile() {
  std::lock_guard<std::mutex> lock(g_caMutex);
  return g_caFile;
}

}  // namespace VELK::sNetwork
