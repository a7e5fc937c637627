// HttpCurl and IEProxy against the local update service over HTTPS, and a
// real tinyproxy on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <atomic>

#include "ROVAREV/src/network/http/HttpCurl.h"
#include "ROVAREV/src/network/proxy/IEProxy.h"
#include "ROVAREV/src/network/proxy/PacScript.h"
#include "platform/registry.h"
#include "tests/peers/update/UpdatePeer.h"
#include "tests/support/gtest_support.h"

using VELK::sNetwork::HttpCurl;
using VELK::sNetwork::IEProxy;
using VELK::sNetwork::PacScript;
using velk::platform::RegHive;

namespace {

const char* kLatest = "/velk-support/apps/com.velk.panelhost.controller/latest";

using velk_test::RandomBytes;
using velk_test::ReadFile;

void ClearProxyEnv() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                        "no_proxy", "NO_PROXY"}) {
    unsetenv(v);
  }
}

// Sends standard error (log lines and any libcurl trace) to a file while it
// lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : m_path(path) {
    fflush(stderr);
    m_saved = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  std::string Stop() {
    if (m_saved >= 0) {
      fflush(stderr);
      dup2(m_saved, 2);
      close(m_saved);
      m_saved = -1;
    }
    return ReadFile(m_path);
  }
  ~StderrCapture() { Stop(); }

 private:
  std::string m_path;
  int m_saved = -1;
};

int FreePort() { return velk_test::FreeLoopbackPort(SOCK_STREAM); }

bool CanConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// A real tinyproxy on loopback with basic authentication, started and
// stopped by the test.
class TinyProxy {
 public:
  TinyProxy(const std::string& dir, const std::string& user, const std::string& password) {
    for (int attempt = 0; attempt < 5 && m_pid <= 0; ++attempt) {
      m_port = FreePort();
      const std::string conf = dir + "/tinyproxy.conf";
      m_log = dir + "/tinyproxy.log";
      std::ofstream(conf) << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                          << "LogFile \"" << m_log << "\"\nLogLevel Info\n"
                          << (user.empty() ? "" : "BasicAuth " + user + " " + password + "\n")
                          << "Allow 127.0.0.1\n";
      std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (posix_spawnp(&m_pid, "tinyproxy", nullptr, nullptr, argv.data(), environ) != 0) {
        m_pid = -1;
        return;
      }
      for (int i = 0; i < 200 && !CanConnect(m_port); ++i) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
          m_pid = -1;
          break;
        }
        usleep(50 * 1000);
      }
    }
  }
  ~TinyProxy() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status = 0;
      waitpid(m_pid, &status, 0);
    }
  }
  bool Running() const { return m_pid > 0 && CanConnect(m_port); }
  int Port() const { return m_port; }
  std::string Log() const { return ReadFile(m_log); }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
  std::string m_log;
};

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new std::string(velk_test::MakeTempDir("velk_http"));
    setenv("VELK_ROOT", (*s_dir + "/root").c_str(), 1);
    s_peer = new velk_test::UpdatePeer(*s_dir + "/peer", true);
    s_package = *s_dir + "/package.bin";
    std::ofstream(s_package, std::ios::binary) << RandomBytes(300000, 7);
  }
  static void TearDownTestSuite() {
    delete s_peer;
    std::filesystem::remove_all(*s_dir);
    delete s_dir;
  }
  void SetUp() override {
    ClearProxyEnv();
    HttpCurl::SetCaFile(s_peer->CaFile());
    std::filesystem::remove_all(*s_dir + "/root");
    s_peer->WriteConfig(R"({"files": {"/pkg/p.zip": {"path": ")" + s_package +
                        R"("}, "/pkg/missing": {"status": 404}},
                         "redirects": {"/loop": "/loop", "/to_http": "http://127.0.0.1:{http_port}/pkg/p.zip",
                                       "/to_https": "/pkg/p.zip"},
                         "latest": {"versionName": "1.1.3", "versionCode": "13", "file": "/pkg/p.zip"}})");
    s_peer->ClearRequests();
  }
  void TearDown() override { HttpCurl::SetCaFile(""); }

  static std::string Url(const std::string& path) { return s_peer->Origin() + path; }
  std::string Work(const std::string& name) { return *s_dir + "/" + name; }

  static std::string* s_dir;
  static velk_test::UpdatePeer* s_peer;
  static std::string s_package;
};
std::string* HttpTest::s_dir = nullptr;
velk_test::UpdatePeer* HttpTest::s_peer = nullptr;
std::string HttpTest::s_package;

TEST_F(HttpTest, ClientsOnSeveralThreadsAtOnce) {
  // The first clients of the process are made on several threads together:
  // the library's global set-up runs once.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      HttpCurl http;
      http.Get(Url(kLatest), {"content-type:application/json"});
      if (http.GetCurlCode() == 0) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
}

TEST_F(HttpTest, GetSendsNoCachePragmaBeforeCallerHeaders) {
  HttpCurl http;
  const std::string body = http.Get(Url(kLatest), {"content-type:application/json"});
  EXPECT_EQ(http.GetCurlCode(), 0) << http.GetErrorString();
  EXPECT_EQ(http.GetHttpCode(), 200);
  EXPECT_NE(body.find("\"versionName\": \"1.1.3\""), std::string::npos) << body;
  const auto requests = s_peer->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto pragma = requests[0].find("Pragma: no-cache");
  const auto type = requests[0].find("content-type: application/json");
  ASSERT_NE(pragma, std::string::npos) << requests[0];
  ASSERT_NE(type, std::string::npos) << requests[0];
  EXPECT_LT(pragma, type);
}

TEST_F(HttpTest, DownloadAppendsToExistingFileAndSendsNoExtraHeaders) {
  const std::string target = Work("append.bin");
  const std::string head = RandomBytes(1000, 3);
  std::ofstream(target, std::ios::binary) << head;
  HttpCurl http;
  ASSERT_TRUE(http.DownloadFile(Url("/pkg/p.zip"), target)) << http.GetErrorString();
  EXPECT_EQ(ReadFile(target), head + ReadFile(s_package));
  const auto requests = s_peer->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("Pragma"), std::string::npos);
}

TEST_F(HttpTest, FailuresReportCodeStatusAndText) {
  struct Case {
    std::string name, url, target;
    int code;
    long status;
  } cases[] = {
      {"not found", Url("/pkg/missing"), Work("nf.bin"), CURLE_HTTP_RETURNED_ERROR, 404},
      {"folder missing", Url("/pkg/p.zip"), Work("no/such/folder/x.bin"), HttpCurl::kOpenFileFailed, 0},
      {"redirect loop ends", Url("/loop"), Work("loop.bin"), CURLE_TOO_MANY_REDIRECTS, 302},
      {"https never redirects to http", Url("/to_http"), Work("down.bin"), CURLE_UNSUPPORTED_PROTOCOL, 302},
      {"only http and https", "file:///etc/hostname", Work("file.bin"), CURLE_UNSUPPORTED_PROTOCOL, 0},
      {"host name must match the certificate",
       "https://localhost:" + std::to_string(s_peer->Port()) + "/pkg/p.zip", Work("host.bin"),
       CURLE_PEER_FAILED_VERIFICATION, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpCurl http;
    EXPECT_FALSE(http.DownloadFile(c.url, c.target));
    EXPECT_EQ(http.GetCurlCode(), c.code) << http.GetErrorString();
    EXPECT_EQ(http.GetHttpCode(), c.status);
    EXPECT_FALSE(http.GetErrorString().empty());
    if (c.code == HttpCurl::kOpenFileFailed) {
      EXPECT_EQ(http.GetErrorString(), "open file fail 2");
    }
  }
  HttpCurl http;
  EXPECT_TRUE(http.Get(Url("/pkg/missing"), {}).empty());
  EXPECT_EQ(http.GetCurlCode(), CURLE_HTTP_RETURNED_ERROR);
  // A redirect that stays on https is followed.
  EXPECT_TRUE(http.DownloadFile(Url("/to_https"), Work("ok.bin"))) << http.GetErrorString();
}

TEST_F(HttpTest, UntrustedCertificateFails) {
  HttpCurl::SetCaFile("");  // the system's bundle does not know the test CA
  HttpCurl http;
  EXPECT_FALSE(http.DownloadFile(Url("/pkg/p.zip"), Work("untrusted.bin")));
  EXPECT_EQ(http.GetCurlCode(), CURLE_PEER_FAILED_VERIFICATION);
  // The error names the bundle in use and the setting that names another.
  EXPECT_NE(http.GetErrorString().find("trusted CAs: the system bundle; the setting cafile in section [Panelhost] of "
                                       "version.ini"),
            std::string::npos)
      << http.GetErrorString();
  EXPECT_TRUE(!std::filesystem::exists(Work("untrusted.bin")) || std::filesystem::file_size(Work("untrusted.bin")) == 0);
}

TEST_F(HttpTest, ProgressHookHoldsResumesAndAborts) {
  {
    // Hold receiving on the first calls, then let it go on.
    int calls = 0;
    HttpCurl http;
    http.SetProgressCallback([&](int64_t, int64_t, int64_t, int64_t) { return ++calls < 5 ? 0 : 1; });
    ASSERT_TRUE(http.DownloadFile(Url("/pkg/p.zip"), Work("held.bin"))) << http.GetErrorString();
    EXPECT_GE(calls, 5);
    EXPECT_EQ(ReadFile(Work("held.bin")), ReadFile(s_package));
  }
  {
    HttpCurl http;
    http.SetProgressCallback([](int64_t, int64_t, int64_t, int64_t) { return 3; });
    EXPECT_FALSE(http.DownloadFile(Url("/pkg/p.zip"), Work("abort.bin")));
    EXPECT_EQ(http.GetCurlCode(), CURLE_ABORTED_BY_CALLBACK);
  }
}

TEST_F(HttpTest, HoldDuringTheFirstSecondEndsWhateverTheServerDoes) {
  // The downloader's rhythm holds receiving from the very first progress
  // call on; whether the server is slow in the handshake, before the
  // headers or before the body, the hold ends and the body comes whole.
  const struct {
    const char* name;
    const char* file;
    const char* top;
  } cases[] = {
      {"prompt server", R"({})", ""},
      {"slow handshake", R"({})", R"(, "handshake_delay_ms": 1500)"},
      {"slow headers", R"({"delay_ms": 1500})", ""},
      {"slow body", R"({"body_delay_ms": 1500})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = c.file;
    file.insert(1, R"("path": ")" + s_package + R"(")" + (file.size() > 2 ? ", " : ""));
    s_peer->WriteConfig(R"({"files": {"/pkg/slow.zip": )" + file + "}" + c.top + "}");
    HttpCurl http;
    http.SetStallLimit(60000, 1024);
    std::chrono::steady_clock::time_point first;
    int held = 0;
    http.SetProgressCallback([&](int64_t, int64_t, int64_t, int64_t) {
      const auto now = std::chrono::steady_clock::now();
      if (first == std::chrono::steady_clock::time_point()) first = now;
      if (now - first >= std::chrono::seconds(1)) return 1;
      ++held;
      return 0;
    });
    std::filesystem::remove(Work("slow.bin"));
    ASSERT_TRUE(http.DownloadFile(Url("/pkg/slow.zip"), Work("slow.bin"))) << http.GetErrorString();
    EXPECT_GT(held, 0);
    EXPECT_EQ(ReadFile(Work("slow.bin")), ReadFile(s_package));
  }
}

TEST_F(HttpTest, HoldThatIsNeverLiftedEndsAsStalled) {
  // Held time is excused from the stall bound only for a while: a hook that
  // holds forever cannot keep the transfer (and its caller) waiting forever.
  HttpCurl http;
  http.SetStallLimit(1000, 1024);
  int calls = 0;
  http.SetProgressCallback([&](int64_t, int64_t, int64_t, int64_t) {
    ++calls;
    return 0;
  });
  EXPECT_FALSE(http.DownloadFile(Url("/pkg/p.zip"), Work("held_forever.bin")));
  EXPECT_EQ(http.GetCurlCode(), CURLE_OPERATION_TIMEDOUT) << http.GetErrorString();
  EXPECT_GT(calls, 1);
}

TEST_F(HttpTest, OptionsStayInForceForLaterTransfers) {
  HttpCurl http;
  http.SetOption(CURLOPT_RESUME_FROM_LARGE, int64_t{100000});
  http.SetOption(CURLOPT_PROXY, std::string(""));
  http.SetProxy("127.0.0.1", 0, "", "");  // port 0: not used
  ASSERT_TRUE(http.DownloadFile(Url("/pkg/p.zip"), Work("r1.bin"))) << http.GetErrorString();
  ASSERT_TRUE(http.DownloadFile(Url("/pkg/p.zip"), Work("r2.bin"))) << http.GetErrorString();
  const std::string tail = ReadFile(s_package).substr(100000);
  EXPECT_EQ(ReadFile(Work("r1.bin")), tail);
  EXPECT_EQ(ReadFile(Work("r2.bin")), tail);
  for (const auto& r : s_peer->Requests()) EXPECT_NE(r.find("bytes=100000-"), std::string::npos) << r;
}

TEST_F(HttpTest, BodiesReadIntoMemoryAreBounded) {
  const std::string big = Work("big.json");
  std::ofstream(big) << std::string(2 << 20, ' ') << "{}";
  s_peer->WriteConfig(R"({"files": {"/big": {"path": ")" + big + R"("}, "/big_chunks": {"path": ")" + big +
                      R"(", "no_length": true}, "/pkg/p.zip": {"path": ")" + s_package + R"("}}})");
  struct Case {
    std::string name, path;
    size_t bound;  // 0: the default
    int code;
  } cases[] = {
      {"announced length beyond the default bound", "/big", 0, CURLE_FILESIZE_EXCEEDED},
      {"no announced length, beyond the default bound", "/big_chunks", 0, CURLE_FILESIZE_EXCEEDED},
      {"a bound of the caller's", "/pkg/p.zip", 100000, CURLE_FILESIZE_EXCEEDED},
      {"within the bound", "/pkg/p.zip", 0, CURLE_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpCurl http;
    if (c.bound) http.SetMaxBodyBytes(c.bound);
    const std::string body = http.Get(Url(c.path), {});
    EXPECT_EQ(http.GetCurlCode(), c.code) << http.GetErrorString();
    if (c.code == CURLE_OK) {
      EXPECT_EQ(body, ReadFile(s_package));
    } else {
      EXPECT_TRUE(body.empty());
      EXPECT_NE(http.GetErrorString().find("reply larger than"), std::string::npos) << http.GetErrorString();
    }
  }
}

TEST(IEProxyParse, ProxyTexts) {
  struct Case {
    std::string text, host, user, password;
    uint16_t port;
  } cases[] = {
      {"proxy.lan:8080", "proxy.lan", "", "", 8080},
      {"http://alice:s3cret@10.0.0.1:3128/", "10.0.0.1", "alice", "s3cret", 3128},
      {"bob@h:1", "h", "bob", "", 1},
      {"hostonly", "hostonly", "", "", 0},
      {"a:1;b:2", "a", "", "", 1},
      {"http=h:80;https=h:443", "http=h", "", "", 80},
      {"", "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto info = IEProxy::ParseProxyServer(c.text);
    EXPECT_EQ(info.host, c.host);
    EXPECT_EQ(info.port, c.port);
    EXPECT_EQ(info.user, c.user);
    EXPECT_EQ(info.password, c.password);
  }
}

class ProxyTest : public HttpTest {
 protected:
  void SetRegistry(uint32_t enable, const std::string& server) {
    ASSERT_EQ(velk::platform::RegistryWriteDword(RegHive::kCurrentUser, IEProxy::kSettingsKey, "ProxyEnable", enable),
              velk::platform::RegStatus::kOk);
    ASSERT_EQ(velk::platform::RegistryWriteString(RegHive::kCurrentUser, IEProxy::kSettingsKey, "ProxyServer", server),
              velk::platform::RegStatus::kOk);
  }
  // Runs one Get through whatever proxy the discovery finds.
  int GetThroughDiscoveredProxy() {
    HttpCurl http;
    const std::string url = Url(kLatest);
    IEProxy::HandleProxy(
        [&](const IEProxy::ProxyInfo& p) { http.SetProxy(p.host, p.port, p.user, p.password); }, "ProxyTest", 1, url);
    http.SetOption(CURLOPT_TIMEOUT, int64_t{60});
    http.Get(url, {"content-type:application/json"});
    return http.GetCurlCode();
  }
};

TEST_F(ProxyTest, DiscoveryOrder) {
  struct Case {
    std::string name;
    int enable;  // -1: no registry values
    std::string server, env, noProxy;
    bool found;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"registry wins over environment", 1, "reg.proxy:3128", "http://env.proxy:8080", "", true, "reg.proxy", 3128},
      {"registry disabled: environment", 0, "reg.proxy:3128", "http://env.proxy:8080", "", true, "env.proxy", 8080},
      {"no settings: direct", -1, "", "", "", false, "", 0},
      {"enabled without server: direct, environment not asked", 1, "", "http://env.proxy:8080", "", false, "", 0},
      {"enabled without port: direct", 1, "reg.proxy", "", "", false, "reg.proxy", 0},
      {"no_proxy names the host", 0, "", "http://env.proxy:8080", "localhost,127.0.0.1", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(*s_dir + "/root");
    ClearProxyEnv();
    if (c.enable >= 0) SetRegistry(static_cast<uint32_t>(c.enable), c.server);
    if (!c.env.empty()) setenv("https_proxy", c.env.c_str(), 1);
    if (!c.noProxy.empty()) setenv("no_proxy", c.noProxy.c_str(), 1);
    IEProxy::ProxyInfo info;
    EXPECT_EQ(IEProxy::FindProxy(&info, "https://127.0.0.1:443/x"), c.found);
    EXPECT_EQ(info.host, c.host);
    EXPECT_EQ(info.port, c.port);
  }
  ClearProxyEnv();
}

TEST_F(ProxyTest, RealProxyWithCredentialsAndNoSecretInLog) {
  TinyProxy proxy(*s_dir, "alice", "Pw4proxy");
  if (!proxy.Running()) VELK_SKIP_OR_FAIL("tinyproxy could not be started");
  StderrCapture capture(Work("stderr.txt"));
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());

  // The registry's proxy beats a dead one in the environment.
  SetRegistry(1, "alice:Pw4proxy@127.0.0.1:" + std::to_string(proxy.Port()));
  setenv("https_proxy", dead.c_str(), 1);
  EXPECT_EQ(GetThroughDiscoveredProxy(), 0);
  EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos) << proxy.Log();

  // Wrong credentials are refused by the proxy.
  SetRegistry(1, "alice:wrong@127.0.0.1:" + std::to_string(proxy.Port()));
  EXPECT_NE(GetThroughDiscoveredProxy(), 0);

  // With the registry's proxy off, the environment's is used.
  SetRegistry(0, "");
  setenv("https_proxy", ("http://alice:Pw4proxy@127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  EXPECT_EQ(GetThroughDiscoveredProxy(), 0);
  setenv("https_proxy", dead.c_str(), 1);
  EXPECT_NE(GetThroughDiscoveredProxy(), 0);
  ClearProxyEnv();

  const std::string log = capture.Stop();
  EXPECT_NE(log.find("enable proxy:127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("Pw4proxy"), std::string::npos) << log;
  EXPECT_EQ(log.find("Proxy-Authorization"), std::string::npos);
}

TEST(PacScriptTest, AnswersHelpersAndLimits) {
  const std::string helpers = R"(function FindProxyForURL(url, host) {
    return [isPlainHostName(host), dnsDomainIs(host, ".example.org"), shExpMatch(url, "https://*.example.org/*"),
            isInNet("10.1.2.3", "10.0.0.0", "255.0.0.0"), isInNet("11.1.2.3", "10.0.0.0", "255.0.0.0"),
            dnsDomainLevels(host), localHostOrDomainIs("www", "www.example.org"), dnsResolve("127.0.0.1"),
            isPlainHostName("intranet")].join(",");
  })";
  struct Case {
    std::string name, script, answer;
  } cases[] = {
      {"fixed answer", R"(function FindProxyForURL(u, h) { return "PROXY a.b:1; DIRECT"; })", "PROXY a.b:1; DIRECT"},
      {"helpers", helpers, "false,true,true,true,false,2,true,127.0.0.1,true"},
      {"never ends", "function FindProxyForURL(u, h) { for (;;) {} }", ""},
      {"syntax error", "function FindProxyForURL(u, h) { return ", ""},
      {"no function", "var x = 1;", ""},
      {"answer is no text", "function FindProxyForURL(u, h) { return 5; }", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PacScript::Evaluate(c.script, "https://www.example.org/x", "www.example.org", 1000), c.answer);
  }
  struct First {
    std::string answer, proxy;
  } firsts[] = {{"DIRECT", ""},          {"PROXY h:1", "h:1"}, {"  proxy  h:1 ;DIRECT", "h:1"},
                {"SOCKS h:1; PROXY x:2", ""}, {"", ""},         {"HTTPS s:443", "s:443"}};
  for (const auto& f : firsts) EXPECT_EQ(PacScript::FirstProxy(f.answer), f.proxy) << f.answer;
}

TEST_F(HttpTest, AutoConfigScriptRunsInAFreshlyExecutedHelper) {
  // A wrapper in place of the helper records every start, then runs it.
  const std::string real = PacScript::HelperPath();
  const std::string wrapper = Work("pac_wrapper.sh");
  const std::string calls = Work("pac_calls.txt");
  std::filesystem::remove(calls);
  std::ofstream(wrapper) << "#!/bin/sh\necho \"$1 $2\" >> '" << calls << "'\nexec '" << real << "' \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms(0700));
  setenv("VELK_PAC_HELPER", wrapper.c_str(), 1);
  EXPECT_EQ(PacScript::Evaluate("function FindProxyForURL(u, h) { return 'PROXY ' + h + ':1'; }",
                                "https://a.example/x", "a.example", 10000),
            "PROXY a.example:1");
  EXPECT_EQ(ReadFile(calls), "https://a.example/x a.example\n");
  // Without the helper there is no answer (and no proxy from the script).
  setenv("VELK_PAC_HELPER", Work("no_such_helper").c_str(), 1);
  EXPECT_EQ(PacScript::Evaluate("function FindProxyForURL(u, h) { return 'PROXY x:1'; }", "https://a/", "a", 10000),
            "");
  setenv("VELK_PAC_HELPER", real.c_str(), 1);
}

TEST_F(ProxyTest, AutoConfigScriptBeyondTheBoundIsNotRun) {
  // 1.5 MB of comment before the function, sent without a length.
  const std::string pac = Work("huge.pac");
  std::ofstream(pac) << "/*" << std::string(1536 * 1024, 'x') << "*/\n"
                     << "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:9\"; }\n";
  s_peer->WriteConfig(R"({"files": {"/huge.pac": {"path": ")" + pac + R"(", "no_length": true}}})");
  SetRegistry(0, "");
  ASSERT_EQ(velk::platform::RegistryWriteString(RegHive::kCurrentUser, IEProxy::kSettingsKey, "AutoConfigURL",
                                                Url("/huge.pac")),
            velk::platform::RegStatus::kOk);
  IEProxy::ProxyInfo info;
  EXPECT_FALSE(IEProxy::FindProxy(&info, Url(kLatest)));
  EXPECT_TRUE(info.host.empty());
}

TEST_F(ProxyTest, AutoConfigScriptNamesTheProxy) {
  TinyProxy proxy(*s_dir, "", "");
  if (!proxy.Running()) VELK_SKIP_OR_FAIL("tinyproxy could not be started");
  const std::string pac = Work("proxy.pac");
  std::ofstream(pac) << "function FindProxyForURL(url, host) {\n"
                     << "  if (host == \"127.0.0.1\") return \"PROXY 127.0.0.1:" << proxy.Port() << "; DIRECT\";\n"
                     << "  return \"DIRECT\";\n}\n";
  const std::string loop = Work("loop.pac");
  std::ofstream(loop) << "function FindProxyForURL(url, host) { for (;;) {} }\n";
  s_peer->WriteConfig(R"({"files": {"/proxy.pac": {"path": ")" + pac + R"("}, "/loop.pac": {"path": ")" + loop +
                      R"("}}, "latest": {"versionName": "1.1.3", "versionCode": "13", "file": "/pkg/p.zip"}})");
  SetRegistry(0, "");
  ASSERT_EQ(velk::platform::RegistryWriteString(RegHive::kCurrentUser, IEProxy::kSettingsKey, "AutoConfigURL",
                                                Url("/proxy.pac")),
            velk::platform::RegStatus::kOk);
  IEProxy::ProxyInfo info;
  ASSERT_TRUE(IEProxy::FindProxy(&info, Url(kLatest)));
  EXPECT_EQ(info.host, "127.0.0.1");
  EXPECT_EQ(info.port, proxy.Port());
  EXPECT_EQ(GetThroughDiscoveredProxy(), 0);
  EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos);
  // A script for other hosts answers DIRECT; the environment comes next.
  EXPECT_FALSE(IEProxy::FindProxy(&info, "https://10.9.9.9/x"));

  // A script that never ends is cut off at the limit.
  IEProxy::SetPacTimeLimitMs(500);
  velk::platform::RegistryWriteString(RegHive::kCurrentUser, IEProxy::kSettingsKey, "AutoConfigURL", Url("/loop.pac"));
  setenv("https_proxy", "http://env.proxy:8080", 1);
  IEProxy::ProxyInfo fallback;
  EXPECT_TRUE(IEProxy::FindProxy(&fallback, Url(kLatest)));
  EXPECT_EQ(fallback.host, "env.proxy");
  IEProxy::SetPacTimeLimitMs(IEProxy::kDefaultPacTimeLimitMs);
  ClearProxyEnv();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("GLOG_encrypt", "0", 1);  // plain log text, so the test can read it
  ::testing::InitGoogleTest(&argc, argv);
  return velk_test::RunAllTests();
}
