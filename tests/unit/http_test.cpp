#include "platform/http.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"

namespace {

struct Seen {
  std::string method, version, path, body, expect, contentType, proxyHint;
  int remotePort = 0;
};

// An httplib server on 127.0.0.1 that remembers what reached it.
class LocalServer {
 public:
  explicit LocalServer(std::unique_ptr<httplib::Server> s = std::make_unique<httplib::Server>())
      : server_(std::move(s)) {
    server_->Post("/ok", [this](const httplib::Request& req, httplib::Response& res) {
      remember(req);
      res.status = 201;
      res.set_content(std::string(100000, 'x'), "text/plain");  // larger than what the client reads
    });
    server_->Post("/small", [this](const httplib::Request& req, httplib::Response& res) {
      remember(req);
      res.status = 201;
    });
    server_->Post("/moved", [this](const httplib::Request& req, httplib::Response& res) {
      remember(req);
      res.status = 302;
      res.set_header("Location", "/small");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~LocalServer() {
    server_->stop();
    thread_.join();
  }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void remember(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    seen_.push_back(Seen{req.method, req.version, req.path, req.body, req.get_header_value("Expect"),
                         req.get_header_value("Content-Type"), req.get_header_value("Proxy-Connection"),
                         req.remote_port});
  }
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

platform::HttpRequest post(const std::string& url, std::string body) {
  auto r = platform::newRequest("POST", url, std::move(body));
  EXPECT_TRUE(r.has_value());
  r->header.set("Content-Type", "application/json; charset=UTF-8");
  return *r;
}

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClient, PostsHttp11WithoutExpectAndReusesTheConnection) {
  LocalServer server;
  auto client = platform::newHttpClient();
  std::string big(200000, 'b');  // large enough that curl would otherwise ask for 100-continue
  auto r1 = client->send(post(server.url("http", "/ok"), big));
  auto r2 = client->send(post(server.url("http", "/ok"), "[]"));
  ASSERT_TRUE(r1.has_value()) << r1.error().message();
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  EXPECT_EQ(r1->status, 201);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  EXPECT_EQ(seen[0].body, big);
  EXPECT_EQ(seen[0].expect, "");
  EXPECT_EQ(seen[0].contentType, "application/json; charset=UTF-8");
  EXPECT_EQ(seen[1].body, "[]");
}

TEST(HttpClient, KeepsOneConnectionForSmallAnswers) {
  LocalServer server;
  auto client = platform::newHttpClient();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->send(post(server.url("http", "/small"), "x")).has_value());
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
  EXPECT_EQ(seen[1].remotePort, seen[2].remotePort);
}

TEST(HttpClient, RedirectIsReportedNotFollowed) {
  LocalServer server;
  auto client = platform::newHttpClient();
  auto r = client->send(post(server.url("http", "/moved"), "x"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(HttpClient, ProxyVariablesAreIgnored) {
  EnvVar a("http_proxy", "http://127.0.0.1:1");
  EnvVar b("HTTPS_PROXY", "http://127.0.0.1:1");
  EnvVar c("ALL_PROXY", "http://127.0.0.1:1");
  EnvVar d("https_proxy", "http://127.0.0.1:1");
  LocalServer server;
  auto client = platform::newHttpClient();
  auto r = client->send(post(server.url("http", "/small"), "x"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(server.seen().at(0).proxyHint, "");
}

TEST(HttpClient, FailuresWithoutResponse) {
  // A port nobody listens on: bind, read the port, close.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(s);

  auto client = platform::newHttpClient();
  auto refused = client->send(post("http://127.0.0.1:" + std::to_string(port) + "/x", "x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("POST http://127.0.0.1:"), std::string::npos) << refused.error().message();
  auto scheme = client->send(post("ftp://127.0.0.1/x", "x"));
  ASSERT_FALSE(scheme.has_value());
  EXPECT_NE(scheme.error().message().find("unsupported protocol scheme"), std::string::npos)
      << scheme.error().message();
  auto badHeader = post("http://127.0.0.1:" + std::to_string(port) + "/x", "x");
  badHeader.header.set("X-Evil", "a\r\nInjected: 1");
  EXPECT_FALSE(client->send(badHeader).has_value());
}

TEST(HttpClient, ServerThatNeverAnswersIsCutOffByTheTimeLimit) {
  // Listening but never accepting: the kernel completes the handshake and
  // the request waits for an answer that does not come.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  platform::HttpClientOptions options;
  options.totalTimeout = std::chrono::milliseconds(700);
  auto client = platform::newHttpClient(options);
  auto r = client->send(post("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x", "x"));
  ::close(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

// A raw server on 127.0.0.1 that answers each connection by a script:
// what to write after the request has been read, and whether to dribble,
// go silent or hang up afterwards. Counts the connections it accepted.
class ScriptedServer {
 public:
  // resetNext: keeps the connection and resets it (RST) once the next
  // request begins to arrive, as a NAT gateway that forgot it does.
  enum class After { close, dribble, silence, resetNext };
  struct Script {
    std::string head;  // written once the whole request is in
    After after = After::close;
  };

  explicit ScriptedServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // The head and body of every request read so far.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits up to 50 ms for `fd` to become readable.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }

  void serve() {
    for (const Script& script : scripts_) {
      int fd = -1;
      while (!stop_ && fd < 0) {
        if (readable(listen_)) fd = ::accept(listen_, nullptr, nullptr);
      }
      if (fd < 0) return;
      ++accepted_;
      answer(fd, script);
      ::close(fd);
    }
  }

  // Reads until the headers and the body they announce are in.
  bool readRequest(int fd) {
    std::string in;
    char buf[4096];
    while (!stop_) {
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = in.find("Content-Length: ");
        std::size_t want = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        if (in.size() >= end + 4 + want) {
          std::lock_guard lock(mutex_);
          requests_.push_back(in);
          return true;
        }
      }
      if (!readable(fd)) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  void answer(int fd, const Script& script) {
    if (!readRequest(fd)) return;
    ::send(fd, script.head.data(), script.head.size(), MSG_NOSIGNAL);
    if (script.after == After::close) return;
    if (script.after == After::resetNext) {
      while (!stop_ && !readable(fd)) {
      }
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return;
    }
    // Until the client hangs up (or the test ends).
    int ticks = 0;
    while (!stop_) {
      if (readable(fd)) {
        char c;
        if (::recv(fd, &c, 1, 0) <= 0) return;
      }
      if (script.after == After::dribble && ++ticks % 4 == 0 && ::send(fd, "x", 1, MSG_NOSIGNAL) < 0) return;
    }
  }

  std::vector<Script> scripts_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Every reused connection is reset as the next request arrives: each
// request after the first goes again on a fresh connection, and is
// answered once. Curl counts such retries on the handle, not per request,
// and gives up after five; the client must not run out of them over a
// long life.
TEST(HttpClient, ARequestOnAConnectionResetUnderItGoesAgainOnAFreshOneEveryTime) {
  constexpr int kRequests = 8;
  const std::string ok = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
  ScriptedServer server(std::vector<ScriptedServer::Script>(kRequests, {ok, ScriptedServer::After::resetNext}));
  auto client = platform::newHttpClient();
  for (int i = 0; i < kRequests; ++i) {
    auto r = client->send(post(server.url(), "body " + std::to_string(i)));
    ASSERT_TRUE(r.has_value()) << "request " << i << ": " << r.error().message();
    EXPECT_EQ(r->status, 201);
  }
  EXPECT_EQ(server.accepted(), kRequests);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) EXPECT_NE(seen[i].find("body " + std::to_string(i)), std::string::npos) << i;
}

TEST(HttpClient, ResponseWhoseStatusArrivedCountsByItsStatus) {
  using After = ScriptedServer::After;
  const std::string created = "HTTP/1.1 201 Created\r\nContent-Length: 1000\r\n\r\n";
  struct Case {
    const char* name;
    ScriptedServer::Script script;
  };
  const Case cases[] = {
      {"body dribbled a byte at a time", {created, After::dribble}},
      {"no body after the headers", {created, After::silence}},
      {"status line, then nothing", {"HTTP/1.1 201 Created\r\n", After::silence}},
      {"body broken off", {created + "partial", After::close}},
      {"interim answer, then a final one that stalls", {"HTTP/1.1 100 Continue\r\n\r\n" + created, After::silence}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.script, {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", After::close}});
    platform::HttpClientOptions options;
    options.totalTimeout = std::chrono::seconds(20);
    options.bodyBudget = std::chrono::milliseconds(300);
    auto client = platform::newHttpClient(options);
    auto r = client->send(post(server.url(), "[]"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 201);
    // The cut connection is not reused: the next upload gets a fresh one
    // and its own answer.
    auto next = client->send(post(server.url(), "[]"));
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->status, 500);
    EXPECT_EQ(server.accepted(), 2);
  }
}

platform::HttpClientOptions through(const std::string& proxy) {
  platform::HttpClientOptions options;
  auto p = platform::parseHttpProxy(proxy);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  if (p) options.proxy = *p;
  return options;
}

TEST(HttpClient, ProxyRefusalsNameTheProxyAndTheReason) {
  // A stand-in proxy that answers every request with one status line, as
  // proxies that answer 407 to missing and wrong credentials alike do.
  const std::string challenge =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n"
      "Content-Length: 0\r\n\r\n";
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    const char* scheme;    // of the service's URL
    const char* userinfo;  // "" for no credentials
    const char* reason;
  };
  const Case cases[] = {
      {"tunnel, refused credentials", challenge, "https", "ops:s3cret",
       "the proxy refused the credentials (407 Proxy Authentication Required)"},
      {"tunnel, no credentials", challenge, "https", "",
       "the proxy requires credentials (407 Proxy Authentication Required) and none are configured"},
      {"forward, refused credentials", challenge, "http", "ops:s3cret",
       "the proxy refused the credentials (407 Proxy Authentication Required)"},
      {"forward, no credentials", challenge, "http", "",
       "the proxy requires credentials (407 Proxy Authentication Required) and none are configured"},
      {"tunnel forbidden", forbidden, "https", "", "the proxy refused the tunnel with status 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer proxy({{c.answer, ScriptedServer::After::close}});
    std::string address = "127.0.0.1:" + std::to_string(proxy.port());
    std::string userinfo = c.userinfo;
    auto client = platform::newHttpClient(through("http://" + (userinfo.empty() ? "" : userinfo + "@") + address));
    std::string service = std::string(c.scheme) + "://127.0.0.1:9/V1.0/p/metric-data";
    auto r = client->send(post(service, "[]"));
    ASSERT_FALSE(r.has_value()) << r->status;
    EXPECT_EQ(r.error().message(), "POST " + service + " through proxy http://" + address + ": " + c.reason);
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& seen = requests[0];
    // A tunnel is asked for by host and port; in forward mode the request
    // itself goes to the proxy.
    EXPECT_EQ(seen.rfind(std::string(c.scheme) == "https" ? "CONNECT 127.0.0.1:9 HTTP/1.1\r\n"
                                                          : "POST " + service + " HTTP/1.1\r\n",
                         0),
              0u)
        << seen;
    // "ops:s3cret" in Base64, sent up front.
    EXPECT_EQ(seen.find("Proxy-Authorization: Basic b3BzOnMzY3JldA==\r\n") != std::string::npos, !userinfo.empty())
        << seen;
  }
}

TEST(HttpClient, ProxyThatNeverAnswersIsCutOffByTheTimeLimit) {
  for (const char* scheme : {"https", "http"}) {
    SCOPED_TRACE(scheme);
    ScriptedServer proxy({{"", ScriptedServer::After::silence}});
    auto options = through("http://127.0.0.1:" + std::to_string(proxy.port()));
    options.connectTimeout = std::chrono::milliseconds(600);
    options.totalTimeout = std::chrono::milliseconds(700);
    auto client = platform::newHttpClient(options);
    auto r = client->send(post(std::string(scheme) + "://127.0.0.1:9/x", "x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("through proxy http://127.0.0.1:"), std::string::npos) << r.error().message();
    const std::string& m = r.error().message();
    EXPECT_TRUE(m.find("timed out") != std::string::npos || m.find("timeout") != std::string::npos) << m;
  }
}

// A test CA and a server certificate for 127.0.0.1, made once: making
// RSA keys takes seconds.
const testsupport::TempDir& certificates() {
  static const testsupport::TempDir dir;
  static const bool made = [] {
    std::string cmd = "bash " AGENT_SOURCE_DIR "/scripts/make-cert.sh " + dir.path() + " >/dev/null";
    return std::system(cmd.c_str()) == 0;  // NOLINT(cert-env33-c): our own fixed script
  }();
  EXPECT_TRUE(made);
  return dir;
}

TEST(HttpClient, TlsTrustsOnlyTheConfiguredAuthority) {
  const testsupport::TempDir& dir = certificates();
  std::string crt = dir.file("server.crt"), key = dir.file("server.key");

  std::unique_ptr<platform::HttpTransport> trusting, untrusting;
  {
    EnvVar ca("SSL_CERT_FILE", dir.file("ca.crt"));
    trusting = platform::newHttpClient();
  }
  {
    EnvVar ca("SSL_CERT_FILE", "/nonexistent/none.pem");
    EnvVar cadir("SSL_CERT_DIR", dir.path() + "/empty");
    untrusting = platform::newHttpClient();
  }
  LocalServer server(std::make_unique<httplib::SSLServer>(crt.c_str(), key.c_str()));
  auto ok = trusting->send(post(server.url("https", "/small"), "x"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 201);
  auto bad = untrusting->send(post(server.url("https", "/small"), "x"));
  EXPECT_FALSE(bad.has_value());
  // The name must match too: the certificate is for 127.0.0.1 and localhost.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(HttpClient, ConnectionsAreRetiredAtTheirLifetimeAndTheNextHandshakeResumesOverTheKeptTrustStore) {
  const testsupport::TempDir& dir = certificates();
  testsupport::TempDir own;
  const std::string caFile = own.file("ca.crt");
  ASSERT_TRUE(std::filesystem::copy_file(dir.file("ca.crt"), caFile));
  std::unique_ptr<platform::HttpTransport> client;
  {
    EnvVar ca("SSL_CERT_FILE", caFile);
    EnvVar noDir("SSL_CERT_DIR", "");
    platform::HttpClientOptions options;
    options.maxLifetime = std::chrono::seconds(3);
    client = platform::newHttpClient(options);
  }
  LocalServer server(
      std::make_unique<httplib::SSLServer>(dir.file("server.crt").c_str(), dir.file("server.key").c_str()));
  const platform::HandshakeCounts before = platform::tlsHandshakes();
  const auto start = std::chrono::steady_clock::now();
  // Back to back: one connection, one full handshake.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->send(post(server.url("https", "/small"), "x")).has_value());
  platform::HandshakeCounts after = platform::tlsHandshakes();
  EXPECT_EQ(after.full - before.full, 1u);
  EXPECT_EQ(after.resumed - before.resumed, 0u);
  // Past its lifetime the connection is closed, not reused: a new one,
  // whose handshake resumes the session. Its trust store is the one parsed for the first connection:
  // parsing the CA file again would now fail.
  { std::ofstream(caFile, std::ios::trunc) << "not a certificate\n"; }
  std::this_thread::sleep_until(start + std::chrono::milliseconds(4100));
  ASSERT_TRUE(client->send(post(server.url("https", "/small"), "x")).has_value());
  after = platform::tlsHandshakes();
  EXPECT_EQ(after.full - before.full, 1u);
  EXPECT_EQ(after.resumed - before.resumed, 1u);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
  EXPECT_NE(seen[1].remotePort, seen[2].remotePort);
  client.reset();  // the server's stop would wait out the open connection
}

TEST(HttpLibrary, LoadsOrSaysWhichLibraryAndWhy) {
  struct Case {
    const char* soname;
    std::string error;   // the start of the error; empty: it loads
    std::string reason;  // the loader's, after that start
  };
  const Case cases[] = {
      {"libcurl.so.4", "", ""},
      {"libhostagent-absent.so.4",
       "cannot load the HTTP library libhostagent-absent.so.4: ", "cannot open shared object file"},
      // A library that is there but is no libcurl: the first function of
      // the list is missing.
      {"libc.so.6", "the HTTP library libc.so.6 lacks curl_easy_cleanup: ", "undefined symbol: curl_easy_cleanup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    auto loaded = platform::probeHttpLibrary(c.soname);
    ASSERT_EQ(loaded.has_value(), c.error.empty()) << (loaded ? "" : loaded.error().message());
    if (loaded) continue;
    const std::string& text = loaded.error().message();
    EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    EXPECT_NE(text.find(c.reason, c.error.size()), std::string::npos) << text;
  }
  // The process's own library is unaffected by the failed probes.
  EXPECT_TRUE(platform::loadHttpLibrary().has_value());
  EXPECT_TRUE(platform::parseUrl("https://example.org/a").has_value());
}

// Curl's own limit and the client's (for a libcurl without that option)
// retire a connection alike: reused until its lifetime, then the next
// request goes out on a new one, which is kept in turn.
TEST(HttpClient, PastItsLifetimeTheNextRequestTakesANewConnectionWhoeverKeepsTheTime) {
  const testsupport::TempDir& dir = certificates();
  for (bool byClient : {false, true}) {
    SCOPED_TRACE(byClient ? "the client's own clock" : "curl's limit");
    std::unique_ptr<platform::HttpTransport> client;
    {
      EnvVar ca("SSL_CERT_FILE", dir.file("ca.crt"));
      EnvVar noDir("SSL_CERT_DIR", "");
      platform::HttpClientOptions options;
      options.maxLifetime = std::chrono::seconds(2);
      options.lifetimeByClient = byClient;
      client = platform::newHttpClient(options);
    }
    LocalServer server(
        std::make_unique<httplib::SSLServer>(dir.file("server.crt").c_str(), dir.file("server.key").c_str()));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->send(post(server.url("https", "/small"), "x")).has_value());
    // Curl counts a connection's age in whole seconds and retires it
    // once that is past the lifetime.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(3500));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->send(post(server.url("https", "/small"), "x")).has_value());
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
    EXPECT_NE(seen[1].remotePort, seen[2].remotePort);
    EXPECT_EQ(seen[2].remotePort, seen[3].remotePort);
    client.reset();  // the server's stop would wait out the open connection
  }
}

}  // namespace
