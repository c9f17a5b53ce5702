// The local receiver against the agent's own upload step and HTTP client:
// signatures and body form are checked, records can be read back.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "jov/report/report.h"
#include "support/capture_logger.h"
#include "upload_support.h"
#include "utils/signer.h"

namespace {

using namespace e2e;

class NoCatalogue : public model::MetricCatalogue {
 public:
  std::string_view unitOf(std::string_view n) const override { return n == "cpu_util" ? "%" : ""; }
  std::string_view typeOf(std::string_view) const override { return "float"; }
};

std::shared_ptr<utils::GeneralConfig> exampleKeys() {
  auto j = nlohmann::json::parse(sourceFile("conf/conf.json"));
  auto c = std::make_shared<utils::GeneralConfig>();
  c->InstanceId = j["InstanceId"];
  c->ProjectId = j["ProjectId"];
  c->AccessKey = j["AccessKey"];
  c->SecretKey = j["SecretKey"].get<std::string>();
  c->RegionId = j["RegionId"];
  return c;
}

std::int64_t nowMinute() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return (s - s % 60) * 1000;
}

class ReceiverTest : public ::testing::Test {
 protected:
  std::string url(const Receiver& r) const { return r.endpoint() + "/V1.0/" + keys->ProjectId + "/metric-data"; }
  testsupport::CapturedChannels logs;
  NoCatalogue catalogue;
  std::shared_ptr<const utils::GeneralConfig> keys = exampleKeys();
  report::Uploader uploader{platform::systemTime(), catalogue, keys, *logs.jov};
  testsupport::TempDir dir;
};

TEST_F(ReceiverTest, AcceptsSignedUploadsOverHttpAndHttps) {
  std::string conf = dir.write("conf.json", sourceFile("conf/conf.json"));
  Receiver plain(conf, false, 0);
  Receiver secure(conf, true, 0);
  ASSERT_GT(plain.port(), 0) << plain.process().err();
  ASSERT_GT(secure.port(), 0) << secure.process().err();

  setenv("SSL_CERT_FILE", tlsDir().file("ca.crt").c_str(), 1);
  auto client = platform::newHttpClient();
  unsetenv("SSL_CERT_FILE");
  std::int64_t t = nowMinute();
  model::InputMetric sample{t, {{"cpu_util", 12.3456}, {"mem_util", 40}}};
  uploader.send(*client, url(plain), sample, false);
  uploader.send(*client, url(secure), sample, false);
  EXPECT_EQ(logs.jov->count("Send metric success"), 2u) << ::testing::PrintToString(logs.jov->texts());

  for (Receiver* r : {&plain, &secure}) {
    auto recs = r->records();
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& j : recs) {
      EXPECT_EQ(j["collect_time"], t);
      EXPECT_EQ(j["instance"], keys->InstanceId);
      EXPECT_EQ(j["ttl"], 604800);
      if (j["metric"] == "cpu_util") {
        EXPECT_EQ(j["value"], 12.35);
        EXPECT_EQ(j["unit"], "%");
      }
    }
    EXPECT_TRUE(r->process().waitForOut(
        [](const std::string& s) {
          return s.find("cpu_util") != std::string::npos && s.find("12.35 %") != std::string::npos;
        },
        5s))
        << r->process().out();
  }
}

TEST_F(ReceiverTest, RefusesBadSignaturesAndBadBodiesWithAReason) {
  std::string conf = dir.write("conf.json", sourceFile("conf/conf.json"));
  Receiver r(conf, false, 0);
  ASSERT_GT(r.port(), 0) << r.process().err();
  auto client = platform::newHttpClient();

  auto wrongKeys = std::make_shared<utils::GeneralConfig>(*exampleKeys());
  wrongKeys->SecretKey = "not-the-secret";
  const report::Uploader wrong(platform::systemTime(), catalogue, wrongKeys, *logs.jov);
  wrong.send(*client, url(r), model::InputMetric{nowMinute(), {{"cpu_util", 1}}}, false);
  EXPECT_EQ(logs.jov->count("Failed to send metric and the response code:401"), 1u);

  // Signed correctly, then changed: the body no longer matches.
  auto tampered = platform::newRequest("POST", url(r), std::string("[]"));
  ASSERT_TRUE(tampered.has_value());
  ASSERT_TRUE(uploader.sign(*tampered).has_value());
  tampered->body = "[1]";
  auto a1 = client->send(*tampered);
  ASSERT_TRUE(a1.has_value()) << a1.error().message();
  EXPECT_EQ(a1->status, 401);

  // Signed correctly, but not a list of records.
  for (std::string body : {"{}", "null", "[{\"metric\":1}]", "[not json"}) {
    auto req = platform::newRequest("POST", url(r), body);
    ASSERT_TRUE(req.has_value());
    ASSERT_TRUE(uploader.sign(*req).has_value());
    auto a = client->send(*req);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->status, 400) << body;
  }
  auto ups = r.uploads();
  ASSERT_EQ(ups.size(), 6u);
  EXPECT_EQ(ups[0].reason, "signature mismatch");
  EXPECT_EQ(ups[1].reason, "signature mismatch");
  EXPECT_EQ(ups[2].reason, "body is not a non-empty array of records");
  EXPECT_TRUE(r.records().empty());
}

// Refused from the start (an outage the tests switch from outside): the
// port answers nothing, yet stays the receiver's, so that no other server
// takes it before the outage ends; switched off and on, it behaves alike.
TEST_F(ReceiverTest, ARefusedPortIsHeldUntilTheOutageEnds) {
  std::string conf = dir.write("conf.json", sourceFile("conf/conf.json"));
  Receiver r(conf, false, 0, {"--outage", "refuse", "--control-port", "0"});
  ASSERT_GT(r.port(), 0) << r.process().err();
  ASSERT_GT(r.controlPort(), 0) << "the start in outage never finished\n" << r.process().out();

  auto answers = [&] {
    httplib::Client c("127.0.0.1", r.port());
    c.set_connection_timeout(2s);
    auto res = c.Get("/uploads");
    return res && res->status == 200;
  };
  auto bindable = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(r.port());
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(answers());
    EXPECT_FALSE(bindable()) << "the refused port was let go";
    ASSERT_TRUE(r.outage("off"));
    EXPECT_TRUE(answers());
    ASSERT_TRUE(r.outage("refuse"));
  }
}

}  // namespace
