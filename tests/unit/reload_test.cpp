// A hangup's reload on a test agent: each file that loads replaces the
// one in use, one that does not leaves it; and the reporter's route picks
// up whatever is in use at each upload.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jov/model/upload.h"
#include "manager/agent.h"
#include "manager/route.h"
#include "support/capture_logger.h"
#include "support/fake_time.h"
#include "support/test_agent.h"

namespace {

using platform::LogLevel;
using testsupport::LogLine;

std::string generalJson(const std::string& accessKey) {
  return R"({"InstanceId":"i-1","ProjectId":"p-1","AccessKey":")" + accessKey +
         R"(","SecretKey":"s-1","RegionId":"r-1"})";
}
std::string jovJson(const std::string& endpoint) { return R"({"Endpoint":")" + endpoint + R"("})"; }

class Reload : public ::testing::Test {
 protected:
  Reload() {
    t.dir.write("conf.json", generalJson("AK-1"));
    t.dir.write("conf_jov.json", jovJson("https://first.example"));
    t.agent.loadGeneralConfig();
    t.agent.initMetricsService();
    t.logs.common->clear();
    t.logs.jov->clear();
  }
  testsupport::TestAgent t;
};

TEST_F(Reload, FilesThatLoadReplaceTheOnesInUseWithOneInfoLineEach) {
  t.agent.jovConfig().get()->Enable.store(true);  // as the update listener may have set it
  t.dir.write("conf.json", generalJson("AK-2"));
  t.dir.write("conf_jov.json", jovJson("https://second.example"));
  t.agent.reload();

  EXPECT_EQ(t.agent.url("/metric-data"), "https://second.example/V1.0/p-1/metric-data");
  EXPECT_EQ(t.agent.generalConfig().get()->AccessKey, "AK-2");
  EXPECT_EQ(t.agent.uploader()->config()->AccessKey, "AK-2");
  // Enable is the listener's, not the file's: it survives the reload.
  EXPECT_TRUE(t.agent.jovConfig().get()->Enable.load());
  EXPECT_EQ(t.logs.common->lines(),
            (std::vector<LogLine>{{LogLevel::info, "Reloaded conf.json; it applies from the next upload"}}));
  EXPECT_EQ(t.logs.jov->lines(),
            (std::vector<LogLine>{{LogLevel::info, "Reloaded conf_jov.json; it applies from the next upload"}}));
}

TEST_F(Reload, FilesThatDoNotLoadLeaveTheOnesInUseWithTheReasonAtErrorLevel) {
  auto general = t.agent.generalConfig().get();
  auto jov = t.agent.jovConfig().get();
  std::remove(t.dir.file("conf.json").c_str());
  t.dir.write("conf_jov.json", R"({"Endpoint": 42})");
  t.agent.reload();

  EXPECT_EQ(t.agent.generalConfig().get(), general);
  EXPECT_EQ(t.agent.jovConfig().get(), jov);
  EXPECT_EQ(t.agent.url("/metric-data"), "https://first.example/V1.0/p-1/metric-data");
  auto common = t.logs.common->lines();
  ASSERT_EQ(common.size(), 2u);
  EXPECT_EQ(common[0].level, LogLevel::error);
  EXPECT_EQ(common[0].text.rfind("Loading general configuration file error: ", 0), 0u) << common[0].text;
  EXPECT_EQ(common[1], (LogLine{LogLevel::error,
                                "Reloading conf.json failed; the configuration in use stays: No config "
                                "file found, please check if conf.json is missing."}));
  auto jovLines = t.logs.jov->lines();
  ASSERT_EQ(jovLines.size(), 2u);
  EXPECT_EQ(jovLines[0].text.rfind("Parsing jov configuration file error: ", 0), 0u) << jovLines[0].text;
  EXPECT_EQ(jovLines[1], (LogLine{LogLevel::error,
                                  "Reloading conf_jov.json failed; the configuration in use stays: "
                                  "Config file validation failed, please re-check the content on it."}));
}

TEST_F(Reload, ReadersNeverSeeAHalfReplacedRecord) {
  // Readers on other tasks while reloads swap the records: each reader
  // sees one whole record or the other (TSan watches for races).
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      std::string url = t.agent.url("/metric-data");
      EXPECT_TRUE(url == "https://first.example/V1.0/p-1/metric-data" ||
                  url == "https://second.example/V1.0/p-1/metric-data")
          << url;
      std::string ak = t.agent.uploader()->config()->AccessKey;
      EXPECT_TRUE(ak == "AK-1" || ak == "AK-2") << ak;
    }
  });
  for (int i = 0; i < 50; ++i) {
    bool odd = i % 2 != 0;
    t.dir.write("conf.json", generalJson(odd ? "AK-1" : "AK-2"));
    t.dir.write("conf_jov.json", jovJson(odd ? "https://first.example" : "https://second.example"));
    t.agent.reload();
  }
  stop = true;
  reader.join();
}

TEST_F(Reload, AHangupReloadsOnceRunningAndNeverReachesTheShutdownsQueue) {
  t.dir.write("conf_jov.json", jovJson("https://second.example"));
  // Not running yet: the hangup is dropped.
  t.agent.deliverSignal(SIGHUP);
  t.agent.startReloading();
  EXPECT_EQ(t.agent.signalQueue().size(), 0u);
  EXPECT_EQ(t.agent.url("/metric-data"), "https://first.example/V1.0/p-1/metric-data");
  EXPECT_TRUE(t.logs.jov->lines().empty());

  t.agent.deliverSignal(SIGHUP);
  for (int i = 0; i < 500 && t.logs.jov->lines().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(t.agent.url("/metric-data"), "https://second.example/V1.0/p-1/metric-data");
  EXPECT_EQ(t.logs.jov->count("Reloaded conf_jov.json; it applies from the next upload"), 1u);
  EXPECT_EQ(t.agent.signalQueue().size(), 0u);
  // Interrupt and terminate still go to the shutdown.
  t.agent.deliverSignal(SIGINT);
  EXPECT_EQ(t.agent.signalQueue().size(), 1u);
}

// Keeps every request and the options of the client it was made with.
struct Sent {
  std::mutex mutex;
  std::vector<platform::HttpRequest> requests;
  std::vector<platform::HttpClientOptions> clients;
};

class RecordingTransport : public platform::HttpTransport {
 public:
  explicit RecordingTransport(Sent& sent) : sent_(sent) {}
  tl::expected<platform::HttpResponse, platform::Error> send(const platform::HttpRequest& req) override {
    std::lock_guard lock(sent_.mutex);
    sent_.requests.push_back(req);
    return platform::HttpResponse{201};
  }

 private:
  Sent& sent_;
};

class Route : public ::testing::Test {
 protected:
  manager::UploadRoute route{[this](const platform::HttpClientOptions& o) {
                               sent.clients.push_back(o);
                               return std::make_unique<RecordingTransport>(sent);
                             },
                             time, model::DefaultCatalogue(), log};

  static std::shared_ptr<const utils::GeneralConfig> general(const std::string& accessKey) {
    auto g = std::make_shared<utils::GeneralConfig>();
    g->InstanceId = "i-1";
    g->ProjectId = "p-1";
    g->AccessKey = accessKey;
    g->SecretKey = "secret";
    g->RegionId = "r-1";
    return g;
  }
  static std::shared_ptr<const jov::config::JOVConfig> jov(const std::string& endpoint, const std::string& proxy = "") {
    auto j = std::make_shared<jov::config::JOVConfig>();
    j->Endpoint = endpoint;
    if (!proxy.empty()) j->Proxy = *platform::parseHttpProxy(proxy);
    return j;
  }
  // Uploads one sample through the reporter for these records.
  void upload(const std::shared_ptr<const utils::GeneralConfig>& g,
              const std::shared_ptr<const jov::config::JOVConfig>& j) {
    model::SampleQueue q(1);
    auto sample = std::make_shared<model::InputMetric>();
    sample->CollectTime = 60000;
    sample->Data["cpu_util"] = 1.5;
    q.post(sample);
    route.reporterFor(g, j).sendNext(q);
  }
  std::string lastAuthorization() { return sent.requests.back().header.get("Authorization"); }

  testsupport::FakeTime time{platform::WallTime(std::chrono::hours(24 * 20000))};
  testsupport::CaptureLogger log;
  Sent sent;
};

TEST_F(Route, TheSameRecordsKeepTheSameReporterAndClient) {
  auto g = general("AK-1");
  auto j = jov("https://first.example");
  service::Reporter* first = &route.reporterFor(g, j);
  EXPECT_EQ(&route.reporterFor(g, j), first);
  EXPECT_EQ(sent.clients.size(), 1u);
}

TEST_F(Route, EachUploadGoesWhereAndAsTheRecordsOfThatMomentSay) {
  auto g1 = general("AK-1"), g2 = general("AK-2");
  auto j1 = jov("https://first.example"), j2 = jov("https://second.example");
  upload(g1, j1);
  EXPECT_EQ(sent.requests.back().url.text, "https://first.example/V1.0/p-1/metric-data");
  EXPECT_NE(lastAuthorization().find("Credential=AK-1/"), std::string::npos) << lastAuthorization();
  upload(g1, j2);
  EXPECT_EQ(sent.requests.back().url.text, "https://second.example/V1.0/p-1/metric-data");
  upload(g2, j2);
  EXPECT_NE(lastAuthorization().find("Credential=AK-2/"), std::string::npos) << lastAuthorization();
  // Neither change touched the proxy: the one client (and its open
  // connection) served all three.
  EXPECT_EQ(sent.clients.size(), 1u);
}

TEST_F(Route, AChangedProxyGetsANewClientAndTheSameOneDoesNot) {
  upload(general("AK-1"), jov("https://a.example"));
  upload(general("AK-1"), jov("https://a.example", "http://u:p@proxy.example:3128"));
  ASSERT_EQ(sent.clients.size(), 2u);
  ASSERT_TRUE(sent.clients[1].proxy.has_value());
  EXPECT_EQ(sent.clients[1].proxy->address, "http://proxy.example:3128");
  // Read again from a file: a new record with the same proxy.
  upload(general("AK-1"), jov("https://b.example", "http://u:p@proxy.example:3128"));
  EXPECT_EQ(sent.clients.size(), 2u);
  // The password alone changed: the proxy would refuse the old one.
  upload(general("AK-1"), jov("https://b.example", "http://u:q@proxy.example:3128"));
  EXPECT_EQ(sent.clients.size(), 3u);
  upload(general("AK-1"), jov("https://b.example"));
  ASSERT_EQ(sent.clients.size(), 4u);
  EXPECT_FALSE(sent.clients[3].proxy.has_value());
  EXPECT_EQ(log.count("Uploads go through the proxy http://proxy.example:3128"), 2u);
  EXPECT_EQ(log.count("Uploads go directly to the service, through no proxy"), 1u);
}

}  // namespace
