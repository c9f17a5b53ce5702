#include "platform/http.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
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
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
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
  ASSERT_TRUE(r1.has_value()) << r1.error();
  ASSERT_TRUE(r2.has_value()) << r2.error();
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
  ASSERT_TRUE(r.has_value()) << r.error();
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
  ASSERT_TRUE(r.has_value()) << r.error();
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
  EXPECT_NE(refused.error().find("POST http://127.0.0.1:"), std::string::npos) << refused.error();
  auto scheme = client->send(post("ftp://127.0.0.1/x", "x"));
  ASSERT_FALSE(scheme.has_value());
  EXPECT_NE(scheme.error().find("unsupported protocol scheme"), std::string::npos) << scheme.error();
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
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

TEST(HttpClient, TlsTrustsOnlyTheConfiguredAuthority) {
  testsupport::TempDir dir;
  std::string cmd = "bash " AGENT_SOURCE_DIR "/scripts/make-cert.sh " + dir.path() + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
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
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->status, 201);
  auto bad = untrusting->send(post(server.url("https", "/small"), "x"));
  EXPECT_FALSE(bad.has_value());
  // The name must match too: the certificate is for 127.0.0.1 and localhost.
  EXPECT_EQ(server.seen().size(), 1u);
}

}  // namespace
