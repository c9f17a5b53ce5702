// Uploads through a real tinyproxy on 127.0.0.1: the real HTTP client and
// uploader against the local receiver, which checks every signature. An
// https endpoint goes through a CONNECT tunnel, an http one through the
// proxy's forward mode; Basic credentials, a proxy that is down and the
// environment's proxy variables are each tried. No test here waits for a
// collection minute.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "jov/model/upload.h"
#include "jov/report/report.h"
#include "platform/http.h"
#include "platform/time.h"
#include "proxy_support.h"
#include "support/capture_logger.h"
#include "upload_support.h"
#include "utils/config.h"

namespace {

using namespace e2e;
using platform::LogLevel;

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::shared_ptr<const utils::GeneralConfig> exampleTenant() {
  static auto config = [] {
    auto c = utils::decodeGeneralConfig(sourceFile("conf/conf.json"));
    return std::make_shared<const utils::GeneralConfig>(c ? *c : utils::GeneralConfig{});
  }();
  return config;
}

class ProxyUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(Tinyproxy::kBinary, X_OK), 0) << "tinyproxy is missing: run scripts/setup.sh";
    ASSERT_FALSE(exampleTenant()->SecretKey.empty());
  }

  // A client through `proxy` ("" for none) that trusts the test CA.
  static std::unique_ptr<platform::HttpTransport> client(const std::string& proxy) {
    platform::HttpClientOptions options;
    if (!proxy.empty()) {
      auto p = platform::parseHttpProxy(proxy);
      EXPECT_TRUE(p.has_value()) << p.error().message();
      if (p) options.proxy = *p;
    }
    EnvVar ca("SSL_CERT_FILE", tlsDir().file("ca.crt"));
    return platform::newHttpClient(options);
  }

  // One signed upload of one sample to `receiver`.
  report::Outcome upload(platform::HttpTransport& transport, const Receiver& receiver) {
    std::string url = receiver.endpoint() + "/V1.0/" + exampleTenant()->ProjectId + "/metric-data";
    model::InputMetric sample{platform::wholeSecondMillis(platform::systemTime().now()), {{"cpu_usage_user", 12.5}}};
    return uploader.send(transport, url, sample, false);
  }

  // The agent's error lines so far.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& l : logs.jov->lines())
      if (l.level == LogLevel::error) out.push_back(l.text);
    return out;
  }

  static int accepted(const Receiver& r) {
    int n = 0;
    for (const auto& u : r.uploads()) n += u.status == 201 ? 1 : 0;
    return n;
  }

  testsupport::CapturedChannels logs;
  report::Uploader uploader{platform::systemTime(), model::DefaultCatalogue(), exampleTenant(), *logs.jov};
  RunDir run{"http://127.0.0.1:1"};
};

TEST_F(ProxyUpload, HttpsGoesThroughATunnelAndHttpThroughForwardMode) {
  Tinyproxy proxy;
  ASSERT_GT(proxy.port(), 0) << proxy.stderrText();
  Receiver tls(run.conf(), true, 0);
  Receiver plain(run.conf(), false, 0);
  ASSERT_GT(tls.port(), 0);
  ASSERT_GT(plain.port(), 0);
  // The configured proxy is used whatever the environment says, and
  // no_proxy does not turn it off.
  EnvVar noProxy("no_proxy", "*");
  EnvVar noProxyUpper("NO_PROXY", "127.0.0.1,localhost");
  EnvVar httpsProxy("https_proxy", "http://127.0.0.1:1");
  auto c = client(proxy.address());

  EXPECT_EQ(upload(*c, tls), report::Outcome::sent) << testing::PrintToString(errors());
  EXPECT_EQ(upload(*c, plain), report::Outcome::sent) << testing::PrintToString(errors());
  EXPECT_EQ(accepted(tls), 1);
  EXPECT_EQ(accepted(plain), 1);
  std::string log = proxy.logText();
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(tls.port()) + " HTTP/1.1"), std::string::npos) << log;
  EXPECT_NE(log.find("POST http://127.0.0.1:" + std::to_string(plain.port()) + "/V1.0/"), std::string::npos) << log;
  EXPECT_EQ(logs.jov->count("Send metric success"), 2u);
}

TEST_F(ProxyUpload, BasicCredentialsRightWrongAndMissing) {
  Tinyproxy proxy({"ops", "c0rrect-horse"});
  ASSERT_GT(proxy.port(), 0) << proxy.stderrText();
  Receiver tls(run.conf(), true, 0);
  Receiver plain(run.conf(), false, 0);
  ASSERT_GT(tls.port(), 0);
  ASSERT_GT(plain.port(), 0);

  struct Case {
    std::string name;
    std::string proxy;
    std::string reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"right", proxy.addressWith("ops:c0rrect-horse"), ""},
      // tinyproxy answers wrong credentials with 401 and a Basic
      // challenge, missing ones with 407; proxies that answer 407 to both
      // are tried in the HTTP client's own tests.
      {"wrong", proxy.addressWith("ops:wr0ng-battery"), "the proxy refused the credentials (401 Unauthorized)"},
      {"none", proxy.address(), "the proxy requires credentials (407 Proxy Authentication Required)"},
  };
  int wantTls = 0, wantPlain = 0;
  for (const auto& c : cases) {
    for (Receiver* r : {&tls, &plain}) {
      SCOPED_TRACE(c.name + (r == &tls ? " https" : " http"));
      logs.jov->clear();
      auto transport = client(c.proxy);
      auto outcome = upload(*transport, *r);
      if (c.reason.empty()) {
        EXPECT_EQ(outcome, report::Outcome::sent) << testing::PrintToString(errors());
        ++(r == &tls ? wantTls : wantPlain);
        continue;
      }
      EXPECT_EQ(outcome, report::Outcome::failed);
      auto e = errors();
      ASSERT_EQ(e.size(), 1u) << testing::PrintToString(e);
      EXPECT_EQ(e[0].rfind("request error POST " + r->endpoint(), 0), 0u) << e[0];
      EXPECT_NE(e[0].find("through proxy " + proxy.address() + ": " + c.reason), std::string::npos) << e[0];
      EXPECT_EQ(e[0].find("battery"), std::string::npos) << e[0];
    }
  }
  EXPECT_EQ(accepted(tls), wantTls);
  EXPECT_EQ(accepted(plain), wantPlain);
  std::string log = proxy.logText();
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(tls.port())), std::string::npos) << log;
}

TEST_F(ProxyUpload, CredentialsReachTheProxyAndNeverTheService) {
  Tinyproxy proxy({"ops", "c0rrect-horse"});
  ASSERT_GT(proxy.port(), 0) << proxy.stderrText();
  const std::string crt = tlsDir().file("server.crt"), key = tlsDir().file("server.key");
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // A service that keeps the credential headers it was sent.
    std::unique_ptr<httplib::Server> service =
        tls ? std::make_unique<httplib::SSLServer>(crt.c_str(), key.c_str()) : std::make_unique<httplib::Server>();
    std::mutex mutex;
    std::vector<std::string> seen;
    service->Post("/x", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      seen.push_back(req.get_header_value("Proxy-Authorization") + "|" + req.get_header_value("Authorization"));
      res.status = 201;
    });
    service->set_keep_alive_max_count(1);  // so that stop() need not wait out a kept-open connection
    int port = service->bind_to_any_port("127.0.0.1");
    std::thread serving([&] { service->listen_after_bind(); });
    auto transport = client(proxy.addressWith("ops:c0rrect-horse"));
    auto req = platform::newRequest(
        "POST", std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/x", std::string("[]"));
    ASSERT_TRUE(req.has_value());
    auto r = transport->send(*req);
    service->stop();
    serving.join();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 201);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"|"}));
  }
}

TEST_F(ProxyUpload, ProxyThatIsDownGivesTheReasonAtOnce) {
  Receiver tls(run.conf(), true, 0);
  ASSERT_GT(tls.port(), 0);
  Tinyproxy proxy;
  ASSERT_GT(proxy.port(), 0) << proxy.stderrText();
  auto c = client(proxy.addressWith("ops:pw"));
  proxy.stop();

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(upload(*c, tls), report::Outcome::failed);
  auto e = errors();
  ASSERT_EQ(e.size(), 1u) << testing::PrintToString(e);
  EXPECT_NE(e[0].find("through proxy " + proxy.address() + ": cannot reach the proxy: "), std::string::npos) << e[0];
  EXPECT_EQ(e[0].find("pw@"), std::string::npos) << e[0];
  EXPECT_TRUE(tls.uploads().empty());
  // Refused at once: well inside the connect time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(ProxyUpload, TheTunnelsAnswerIsNeverTakenForTheServices) {
  // Through a working tunnel to a server whose certificate is not
  // trusted: a failure, not the tunnel's "200 Connection established".
  Tinyproxy proxy;
  ASSERT_GT(proxy.port(), 0) << proxy.stderrText();
  Receiver tls(run.conf(), true, 0);
  ASSERT_GT(tls.port(), 0);
  platform::HttpClientOptions options;
  options.proxy = *platform::parseHttpProxy(proxy.address());
  EnvVar ca("SSL_CERT_FILE", "/nonexistent/none.pem");
  EnvVar caDir("SSL_CERT_DIR", run.path());
  auto c = platform::newHttpClient(options);
  EXPECT_EQ(upload(*c, tls), report::Outcome::failed);
  EXPECT_TRUE(tls.uploads().empty());
  EXPECT_NE(proxy.logText().find("CONNECT 127.0.0.1:" + std::to_string(tls.port())), std::string::npos);
}

TEST_F(ProxyUpload, WithoutAConfiguredProxyTheEnvironmentsLiveProxyIsNotUsed) {
  Tinyproxy proxy;
  ASSERT_GT(proxy.port(), 0) << proxy.stderrText();
  Receiver tls(run.conf(), true, 0);
  Receiver plain(run.conf(), false, 0);
  ASSERT_GT(tls.port(), 0);
  ASSERT_GT(plain.port(), 0);
  std::vector<std::unique_ptr<EnvVar>> env;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    env.push_back(std::make_unique<EnvVar>(name, proxy.address()));
  env.push_back(std::make_unique<EnvVar>("no_proxy", ""));
  auto c = client("");
  EXPECT_EQ(upload(*c, tls), report::Outcome::sent) << testing::PrintToString(errors());
  EXPECT_EQ(upload(*c, plain), report::Outcome::sent) << testing::PrintToString(errors());
  EXPECT_EQ(accepted(tls), 1);
  EXPECT_EQ(accepted(plain), 1);
  EXPECT_EQ(proxy.logText().find("Request (file descriptor"), std::string::npos) << proxy.logText();
}

}  // namespace
