// A hangup's reload on a test agent: each file that loads replaces the
// one in use, one that does not leaves it; and the reporter picks up
// whatever is in use at each upload.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jov/config/config.h"
#include "jov/model/upload.h"
#include "jov/report/report.h"
#include "jov/service/reporter.h"
#include "manager/agent.h"
#include "platform/http.h"
#include "status/keeper.h"
#include "support/capture_logger.h"
#include "support/fake_time.h"
#include "support/reporter_rig.h"
#include "support/temp_dir.h"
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
    t.agent.metrics()->Init();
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
      std::string ak = t.agent.generalConfig().get()->AccessKey;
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

// The reporter over a spool-less rig whose files a test rewrites and
// reloads, as a hangup does.
class ReporterRoute : public ::testing::Test {
 protected:
  // Uploads one sample through the reporter.
  void upload() { rig.step(60000, platform::HttpResponse{201}); }
  void reload(const std::string& accessKey, const std::string& endpoint, const std::string& proxy = "") {
    rig.dir.write("conf.json", testsupport::generalJson(accessKey));
    rig.dir.write("conf_jov.json", testsupport::jovJson(endpoint, proxy));
    ASSERT_TRUE(rig.general.reload());
    ASSERT_TRUE(rig.jov.reload());
  }
  std::string lastAuthorization() { return rig.transport.sent.back().header.get("Authorization"); }

  testsupport::ReporterRig rig{false};
};

TEST_F(ReporterRoute, EachUploadGoesWhereAndAsTheRecordsOfThatMomentSay) {
  reload("AK-1", "https://first.example");
  upload();
  EXPECT_EQ(rig.transport.sent.back().url.text, "https://first.example/V1.0/proj/metric-data");
  EXPECT_NE(lastAuthorization().find("Credential=AK-1/"), std::string::npos) << lastAuthorization();
  upload();  // the same records: the same route
  reload("AK-1", "https://second.example");
  upload();
  EXPECT_EQ(rig.transport.sent.back().url.text, "https://second.example/V1.0/proj/metric-data");
  reload("AK-2", "https://second.example");
  upload();
  EXPECT_NE(lastAuthorization().find("Credential=AK-2/"), std::string::npos) << lastAuthorization();
  EXPECT_EQ(rig.transport.sent.size(), 4u);
  // Neither change touched the proxy: the one client (and its open
  // connection) served all four.
  EXPECT_EQ(rig.clients.size(), 1u);
}

TEST_F(ReporterRoute, AChangedProxyGetsANewClientAndTheSameOneDoesNot) {
  reload("AK-1", "https://a.example");
  upload();
  reload("AK-1", "https://a.example", "http://u:p@proxy.example:3128");
  upload();
  ASSERT_EQ(rig.clients.size(), 2u);
  ASSERT_TRUE(rig.clients[1].proxy.has_value());
  EXPECT_EQ(rig.clients[1].proxy->address, "http://proxy.example:3128");
  // Read again from a file: a new record with the same proxy.
  reload("AK-1", "https://b.example", "http://u:p@proxy.example:3128");
  upload();
  EXPECT_EQ(rig.clients.size(), 2u);
  // The password alone changed: the proxy would refuse the old one.
  reload("AK-1", "https://b.example", "http://u:q@proxy.example:3128");
  upload();
  EXPECT_EQ(rig.clients.size(), 3u);
  reload("AK-1", "https://b.example");
  upload();
  ASSERT_EQ(rig.clients.size(), 4u);
  EXPECT_FALSE(rig.clients[3].proxy.has_value());
  EXPECT_EQ(rig.logs.jov->count("Uploads go through the proxy http://proxy.example:3128"), 2u);
  EXPECT_EQ(rig.logs.jov->count("Uploads go directly to the service, through no proxy"), 1u);
  EXPECT_EQ(rig.transport.sent.size(), 5u);
}

// An Endpoint that makes no upload address is refused when the file loads
// (a start retries, a hangup keeps the file in use), with the words -check
// uses; one that parses but names a scheme the client does not speak loads,
// and each of its uploads is a failure -status counts and a spool keeps.
TEST(EndpointSetting, OneThatMakesNoUploadAddressIsRefusedAtLoadAndAtReload) {
  struct Case {
    const char* name;
    std::string file;  // conf_jov.json
    bool loads;
  };
  const std::string good = "http://127.0.0.1:9";
  const Case cases[] = {
      {"no scheme", jovJson("127.0.0.1:9"), false},
      {"empty", jovJson(""), false},
      {"absent", "{}", false},
      {"null", R"({"Endpoint": null})", false},
      {"a space in the path", jovJson("http://127.0.0.1:9/a b"), false},
      {"a port past 65535", jovJson("http://127.0.0.1:99999"), false},
      {"a control character", jovJson("http://127.0.0.1:9/\\u0001"), false},
      {"https", jovJson("https://ces.example.com"), true},
      {"ftp", jovJson("ftp://127.0.0.1:9"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At load: refused with -check's reason, and retried until it is fixed.
    {
      testsupport::TempDir dir;
      testsupport::CapturedChannels logs;
      testsupport::FakeTime clock{testsupport::utcTime(2026, 12, 15, 10, 0, 0)};
      dir.write("conf_jov.json", c.file);
      jov::config::JovConfigFile file(dir.path(), *logs.jov, clock);
      EXPECT_EQ(file.read().has_value(), c.loads);
      if (!c.loads) {
        const auto lines = logs.jov->lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].text.rfind("Parsing jov configuration file error: cannot read field Endpoint: the upload "
                                      "address does not parse: invalid URL ",
                                      0),
                  0u)
            << lines[0].text;
        clock.onSleep = [&] { dir.write("conf_jov.json", jovJson(good)); };
        file.load();
        EXPECT_EQ(clock.sleeps().size(), 1u);
        EXPECT_EQ(file.get()->Endpoint, good);
      }
    }
    // At a reload: the file in use stays.
    testsupport::ReporterRig rig;
    rig.dir.write("conf_jov.json", c.file);
    EXPECT_EQ(rig.jov.reload().has_value(), c.loads);
    if (!c.loads) {
      EXPECT_EQ(rig.jov.get()->Endpoint, good);
    }
    if (!c.loads || std::string(c.name) != "ftp") continue;

    // Through the real client: no request goes out, and the attempt is a
    // transport failure that counts and would be spooled.
    auto client = platform::newHttpClient({});
    report::Uploader uploader(rig.clock, rig.catalogue, rig.general.get(), *rig.logs.jov);
    const std::string url = report::uploadUrl(rig.jov.get()->Endpoint, "proj");
    report::Delivery d = uploader.deliver(*client, url, *testsupport::sampleAt(60000), false);
    EXPECT_EQ(d.outcome, report::Outcome::failed);
    EXPECT_TRUE(service::spoolWorthy(d));
    status::Keeper keeper({rig.dir.path(), "1.0.0", 1, rig.clock, *rig.logs.common});
    keeper.attempted(60000, false, d);
    status::Record r = keeper.snapshot();
    EXPECT_EQ(r.lastTenMinutes.failed, 1u);
    ASSERT_TRUE(r.lastFailure.has_value());
    EXPECT_EQ(r.lastFailure->reason, status::Reason::transport) << r.lastFailure->detail;
  }
}

}  // namespace
