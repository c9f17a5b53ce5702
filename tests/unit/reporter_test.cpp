#include "jov/service/reporter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "jov/report/report.h"
#include "jov/service/collect.h"
#include "support/capture_logger.h"
#include "support/fake_time.h"
#include "support/fake_transport.h"
#include "support/test_agent.h"
#include "utils/signer.h"

namespace {

using platform::LogLevel;
using testsupport::FakeTransport;
using testsupport::LogLine;
using testsupport::StaticCatalogue;

std::shared_ptr<const utils::GeneralConfig> config() {
  auto c = std::make_shared<utils::GeneralConfig>();
  c->InstanceId = "inst-1";
  c->ProjectId = "proj";
  c->AccessKey = "AK";
  c->SecretKey = "top-secret-value";
  c->RegionId = "region-1";
  return c;
}

class ReporterTest : public ::testing::Test {
 protected:
  void send(const std::string& url, model::MetricDataMap data) {
    uploader.send(transport, url, model::InputMetric{1765771500000, std::move(data)}, false);
  }
  std::vector<LogLine> jovLines() const { return logs.jov->lines(); }

  testsupport::CapturedChannels logs;
  testsupport::FakeTime clock{testsupport::utcTime(2025, 12, 15, 4, 5, 6)};
  StaticCatalogue catalogue;
  FakeTransport transport;
  report::Uploader uploader{clock, catalogue, config(), *logs.jov};
  const std::string url = "http://127.0.0.1:9/V1.0/proj/metric-data";
};

// Re-signs a sent request without its Authorization header.
std::string resign(const platform::HttpRequest& req) {
  platform::HttpRequest copy;
  copy.method = req.method;
  copy.url = req.url;
  copy.body = req.body;
  for (const auto& e : req.header.entries()) {
    if (e.name == "Authorization") continue;
    for (const auto& v : e.values) copy.header.add(e.name, v);
  }
  auto s = utils::NewSigner("JOV", *config());
  auto auth = s.GetAuthorization(&copy);
  return auth ? *auth : "sign failed: " + auth.error().message();
}

TEST_F(ReporterTest, CreatedIsSuccessAndTheRequestIsSignedAsSent) {
  send(url, {{"cpu_util", 12.3456}});
  ASSERT_EQ(transport.sent.size(), 1u);
  const auto& req = transport.sent[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url.text, url);
  EXPECT_EQ(req.header.entries().size(), 3u);
  EXPECT_EQ(req.header.get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(req.header.get("x-sdk-date"), "20251215T040506Z");
  EXPECT_EQ(req.header.get("Authorization"), resign(req));
  EXPECT_EQ(req.header.get("Authorization")
                .rfind("SDK-HMAC-SHA256 Credential=AK/20251215/region-1/JOV/sdk_request, "
                       "SignedHeaders=content-type;host;x-sdk-date, Signature=",
                       0),
            0u);
  ASSERT_TRUE(req.body.has_value());
  EXPECT_EQ(
      *req.body,
      R"([{"metric":{"namespace":"SERVICE.HOV","dimensions":[{"name":"instance_id","value":"inst-1"}],)"
      R"("metric_name":"cpu_util"},"ttl":604800,"collect_time":1765771500000,"value":12.35,"unit":"%","type":"float"}])");
  EXPECT_EQ(jovLines(), (std::vector<LogLine>{{LogLevel::info, "Send metric success"}}));
}

struct OutcomeCase {
  tl::expected<platform::HttpResponse, platform::Error> answer;
  LogLine line;
};

class OutcomeTest : public ReporterTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, LoggedOnceWithoutRetry) {
  transport.answers.push_back(GetParam().answer);
  send(url, {{"cpu_util", 1}});
  EXPECT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(jovLines(), std::vector<LogLine>{GetParam().line});
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OutcomeTest,
    ::testing::Values(
        OutcomeCase{platform::HttpResponse{200}, {LogLevel::info, "Failed to send metric and the response code:200"}},
        OutcomeCase{platform::HttpResponse{204}, {LogLevel::info, "Failed to send metric and the response code:204"}},
        OutcomeCase{platform::HttpResponse{302}, {LogLevel::info, "Failed to send metric and the response code:302"}},
        OutcomeCase{platform::HttpResponse{500}, {LogLevel::info, "Failed to send metric and the response code:500"}},
        OutcomeCase{platform::fail(std::string("connection refused")),
                    {LogLevel::error, "request error connection refused"}}));

TEST_F(ReporterTest, NonFiniteValueSendsNothing) {
  send(url, {{"cpu_util", 1}, {"mem_util", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_TRUE(transport.sent.empty());
  EXPECT_EQ(jovLines(), (std::vector<LogLine>{{LogLevel::info, "Failed marshall jov metric data.\n"}}));
}

TEST_F(ReporterTest, AddressThatDoesNotParseSendsNothing) {
  send("::not a url::", {{"cpu_util", 1}});
  EXPECT_TRUE(transport.sent.empty());
  auto lines = jovLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::error);
  EXPECT_EQ(lines[0].text.rfind("Create request Error:invalid URL \"::not a url::\": ", 0), 0u) << lines[0].text;
}

TEST(UrlBuilder, TrailingSlashesOfTheEndpointAreDropped) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:9", "http://127.0.0.1:9/V1.0/proj/metric-data"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/V1.0/proj/metric-data"},
      {"http://127.0.0.1:9///", "http://127.0.0.1:9/V1.0/proj/metric-data"},
      {"https://127.0.0.1:9/base/", "https://127.0.0.1:9/base/V1.0/proj/metric-data"},
  };
  for (const auto& [endpoint, want] : cases) {
    EXPECT_EQ(service::UrlBuilder(endpoint, "proj").build("/metric-data"), want) << endpoint;
  }
}

TEST_F(ReporterTest, EndpointEndingInSlashIsSentToTheSingleSlashPath) {
  std::string joined = service::UrlBuilder("http://127.0.0.1:9/", "proj").build("/metric-data");
  send(joined, {{"cpu_util", 1}});
  ASSERT_EQ(transport.sent.size(), 1u);
  auto& req = transport.sent[0];
  EXPECT_EQ(req.url.path, "/V1.0/proj/metric-data");
  EXPECT_EQ(utils::canonicalURI(req), "/V1.0/proj/metric-data/");
  EXPECT_EQ(req.header.get("Authorization"), resign(req));
}

TEST_F(ReporterTest, DateHeaderIsUtcWhateverTheLocalZone) {
  {
    testsupport::ScopedTimeZone tz("America/St_Johns");  // UTC-3:30, a different day before 03:30 UTC
    clock.set(testsupport::utcTime(2025, 1, 1, 1, 2, 3));
    send(url, {{"cpu_util", 1}});
  }
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.sent[0].header.get("x-sdk-date"), "20250101T010203Z");
  EXPECT_NE(transport.sent[0].header.get("Authorization").find("Credential=AK/20250101/"), std::string::npos);
}

TEST_F(ReporterTest, AuthHeaderStepReplacesEarlierValues) {
  auto req = platform::newRequest("POST", url, std::string("[]"));
  ASSERT_TRUE(req.has_value());
  req->header.set("content-type", "text/plain");
  req->header.set("X-SDK-DATE", "19700101T000000Z");
  auto signed_ = uploader.sign(*req);
  EXPECT_TRUE(signed_.has_value());
  EXPECT_EQ(req->header.entries().size(), 3u);
  EXPECT_EQ(req->header.get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(req->header.get("x-sdk-date"), "20251215T040506Z");
  EXPECT_TRUE(jovLines().empty());
}

TEST_F(ReporterTest, SecretNeverReachesTheLogOrTheWire) {
  transport.answers.push_back(platform::fail(std::string("boom")));
  send(url, {{"cpu_util", 1}});
  for (const auto& l : jovLines()) EXPECT_EQ(l.text.find("top-secret-value"), std::string::npos);
  for (const auto& e : transport.sent[0].header.entries())
    for (const auto& v : e.values) EXPECT_EQ(v.find("top-secret-value"), std::string::npos);
}

TEST_F(ReporterTest, TaskUploadsEachSampleInTurnAfterFailures) {
  auto data = std::make_shared<model::SampleQueue>(100);
  data->post(std::make_shared<const model::InputMetric>(model::InputMetric{60000, {{"cpu_util", 12.3456}}}));
  data->post(nullptr);  // skipped, not a crash
  data->post(std::make_shared<const model::InputMetric>(
      model::InputMetric{60000, {{"load_average1", std::numeric_limits<double>::infinity()}}}));
  data->post(std::make_shared<const model::InputMetric>(model::InputMetric{120000, {{"mem_util", 0.1}}}));
  transport.answers.push_back(platform::fail(std::string("timed out")));

  service::Reporter reporter(transport, url, uploader, *logs.jov);
  for (int i = 0; i < 4; ++i) reporter.sendNext(*data);

  EXPECT_EQ(data->size(), 0u);
  ASSERT_EQ(transport.sent.size(), 2u);
  EXPECT_NE(transport.sent[1].body->find("\"collect_time\":120000"), std::string::npos);
  EXPECT_EQ(jovLines(), (std::vector<LogLine>{
                            {LogLevel::debug, "origin data is: collect_time=60000 cpu_util:12.3456"},
                            {LogLevel::error, "request error timed out"},
                            {LogLevel::debug, "origin data is: collect_time=60000 load_average1:inf"},
                            {LogLevel::info, "Failed marshall jov metric data.\n"},
                            {LogLevel::debug, "origin data is: collect_time=120000 mem_util:0.1"},
                            {LogLevel::info, "Send metric success"},
                        }));
}

model::InputMetricPtr sampleAt(std::int64_t t, model::MetricDataMap data) {
  return std::make_shared<const model::InputMetric>(model::InputMetric{t, std::move(data)});
}

TEST_F(ReporterTest, SampleWithoutMetricsIsNotSent) {
  EXPECT_EQ(uploader.send(transport, url, model::InputMetric{60000, {}}, false), report::Outcome::empty);
  EXPECT_TRUE(transport.sent.empty());
}

TEST_F(ReporterTest, EmptySamplesAreSkippedAndSaidOncePerRunOfThem) {
  auto data = std::make_shared<model::SampleQueue>(100);
  for (const auto& s : {sampleAt(60000, {}), sampleAt(120000, {}), sampleAt(180000, {{"cpu_util", 1}}),
                        sampleAt(240000, {}), sampleAt(300000, {})})
    data->post(s);
  service::Reporter reporter(transport, url, uploader, *logs.jov);
  for (int i = 0; i < 5; ++i) reporter.sendNext(*data);

  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_NE(transport.sent[0].body->find("\"collect_time\":180000"), std::string::npos);
  auto said = [](std::int64_t t) {
    return LogLine{LogLevel::info, "Sample collected at " + std::to_string(t) +
                                       " has no metrics and is not uploaded; later empty samples are not logged "
                                       "until one with metrics arrives"};
  };
  std::vector<LogLine> infos;
  for (const auto& l : jovLines()) {
    if (l.level != LogLevel::debug) infos.push_back(l);
  }
  EXPECT_EQ(infos, (std::vector<LogLine>{said(60000), {LogLevel::info, "Send metric success"}, said(240000)}));
}

// Takes requests and answers none until released, as a server that
// accepts and then stays silent does until the time limit ends it.
class HangingTransport : public platform::HttpTransport {
 public:
  tl::expected<platform::HttpResponse, platform::Error> send(const platform::HttpRequest& req) override {
    std::unique_lock lock(mutex_);
    sent_.push_back(req);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return platform::fail(std::string("operation timed out"));
  }
  bool waitForCalls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<platform::HttpRequest> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::HttpRequest> sent_;
  bool released_ = false;
};

// Hands out numbered samples and keeps an eye on every one of them.
class CountingCollector : public collectors::CollectorInterface {
 public:
  model::InputMetricPtr Collect(std::int64_t collectTime) override {
    auto s = sampleAt(collectTime, {{"cpu_util", 1}});
    std::lock_guard lock(mutex);
    made.push_back(s);
    return s;
  }
  std::size_t alive() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& w : made) n += w.expired() ? 0 : 1;
    return n;
  }
  std::mutex mutex;
  std::vector<std::weak_ptr<const model::InputMetric>> made;
};

TEST_F(ReporterTest, EndpointThatNeverAnswersNeitherBlocksCollectionNorGrowsMemory) {
  constexpr std::size_t kCapacity = 100;
  constexpr int kMinutes = 30;  // the queue holds 20 minutes of samples
  auto data = std::make_shared<model::SampleQueue>(kCapacity);
  auto agData = std::make_shared<model::BatchQueue>(100);
  std::vector<std::shared_ptr<CountingCollector>> collectors;
  service::CollectorList list;
  for (int i = 0; i < 5; ++i) {
    collectors.push_back(std::make_shared<CountingCollector>());
    list.push_back(collectors.back());
  }
  const auto start = testsupport::utcTime(2026, 12, 15, 10, 1, 0);
  clock.set(start);
  service::CollectSchedule schedule(list, data, agData, clock, *logs.jov);

  HangingTransport hanging;
  std::thread reporter([&] {
    service::Reporter r(hanging, url, uploader, *logs.jov);
    for (std::size_t i = 0; i < 1 + kCapacity; ++i) r.sendNext(*data);  // the hung one, then the queue's worth
  });

  auto alive = [&] {
    std::size_t n = 0;
    for (auto& c : collectors) n += c->alive();
    return n;
  };
  int finished = 0;
  for (int minute = 0; minute < kMinutes; ++minute) {
    // Each firing gets a thread of its own, as under the scheduler.
    std::promise<void> done;
    auto ended = done.get_future();
    std::thread run([&] {
      schedule.run();
      done.set_value();
    });
    bool returned = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) hanging.release();  // lets the stuck run end so the test can report it
    run.join();
    if (!returned) break;
    ++finished;
    if (minute == 0) {
      ASSERT_TRUE(hanging.waitForCalls(1));
    }
    while (agData->tryTake()) {
    }
    EXPECT_LE(data->size(), kCapacity);
    // Queued samples, the one stuck in the upload, and the windows of at
    // most six runs: dropped samples are gone.
    EXPECT_LE(alive(), kCapacity + 1 + std::size_t{5} * 6) << "minute " << minute;
    clock.advance(std::chrono::seconds(60));
  }
  EXPECT_EQ(finished, kMinutes) << "a collection run waited on the reporter";
  EXPECT_EQ(schedule.droppedSamples(), kMinutes * 5 - 1 - kCapacity);
  EXPECT_EQ(alive(), kCapacity + 1) << "after a hand-over only the queue and the hung upload hold samples";
  EXPECT_EQ(schedule.counter(), 0);
  for (const auto& line : logs.jov->lines()) EXPECT_EQ(line.text.find("skipped"), std::string::npos);

  hanging.release();
  reporter.join();
  auto sent = hanging.sent();
  ASSERT_EQ(sent.size(), 1 + kCapacity);
  auto minuteOf = [&](const platform::HttpRequest& r) {
    auto body = *r.body;
    auto at = body.find("\"collect_time\":") + 15;
    auto ms = std::stoll(body.substr(at));
    return (ms - platform::wholeSecondMillis(start)) / 60000;
  };
  EXPECT_EQ(minuteOf(sent[0]), 0);
  EXPECT_EQ(minuteOf(sent[1]), kMinutes - kCapacity / 5) << "the oldest waiting samples were the ones dropped";
  EXPECT_EQ(minuteOf(sent.back()), kMinutes - 1);
  EXPECT_EQ(data->size(), 0u);
}

TEST(BuildUrl, JoinsEndpointProjectAndPathFromTheConfigurations) {
  testsupport::TestAgent t;
  t.dir.write("conf.json", R"({"InstanceId":"i","ProjectId":"p-1","AccessKey":"a","SecretKey":"s","RegionId":"r"})");
  t.dir.write("conf_jov.json", R"({"Endpoint":"https://127.0.0.1:8443"})");
  EXPECT_EQ(t.agent.url("/metric-data"), "https://127.0.0.1:8443/V1.0/p-1/metric-data");
}

}  // namespace
