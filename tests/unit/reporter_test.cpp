#include "jov/service/reporter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>

#include "jov/report/report.h"
#include "support/capture_logger.h"
#include "support/fake_time.h"
#include "support/temp_dir.h"
#include "utils/signer.h"

namespace {

using platform::LogLevel;
using testsupport::LogLine;

// Answers from a script and keeps every request it was given.
class FakeTransport : public platform::HttpTransport {
 public:
  tl::expected<platform::HttpResponse, std::string> send(const platform::HttpRequest& req) override {
    std::lock_guard lock(mutex);
    sent.push_back(req);
    if (answers.empty()) return platform::HttpResponse{201};
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  std::mutex mutex;
  std::vector<platform::HttpRequest> sent;
  std::deque<tl::expected<platform::HttpResponse, std::string>> answers;
};

class StaticCatalogue : public model::MetricCatalogue {
 public:
  std::string_view unitOf(std::string_view n) const override { return n == "cpu_util" ? "%" : ""; }
  std::string_view typeOf(std::string_view n) const override { return n == "cpu_util" ? "float" : ""; }
};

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
  ReporterTest() {
    context.time = &clock;
    context.catalogue = &catalogue;
    context.general = config();
  }
  void send(const std::string& url, model::MetricDataMap data) {
    report::SendMetricData(transport, url, model::InputMetric{1765771500000, std::move(data)}, false, context);
  }
  std::vector<LogLine> jovLines() const { return logs.jov->lines(); }

  testsupport::CapturedChannels logs;
  testsupport::FakeTime clock{testsupport::utcTime(2025, 12, 15, 4, 5, 6)};
  StaticCatalogue catalogue;
  FakeTransport transport;
  report::Context context;
  const std::string url = "http://127.0.0.1:9/V1.0/proj/metric-data";
};

// Re-signs a sent request without its Authorization header.
std::string resign(platform::HttpRequest req) {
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
  EXPECT_EQ(req.header.get("Authorization").rfind(
                "SDK-HMAC-SHA256 Credential=AK/20251215/region-1/JOV/sdk_request, "
                "SignedHeaders=content-type;host;x-sdk-date, Signature=",
                0),
            0u);
  ASSERT_TRUE(req.body.has_value());
  EXPECT_EQ(*req.body,
            R"([{"metric":{"namespace":"SERVICE.HOV","dimensions":[{"name":"instance_id","value":"inst-1"}],)"
            R"("metric_name":"cpu_util"},"ttl":604800,"collect_time":1765771500000,"value":12.35,"unit":"%","type":"float"}])");
  EXPECT_EQ(jovLines(), (std::vector<LogLine>{{LogLevel::info, "Send metric success"}}));
}

struct OutcomeCase {
  tl::expected<platform::HttpResponse, std::string> answer;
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
        OutcomeCase{tl::unexpected(std::string("connection refused")),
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

TEST_F(ReporterTest, EndpointEndingInSlashIsSentUnchangedAndSignedWithoutTheEmptySegment) {
  std::string doubled = service::joinUrl("http://127.0.0.1:9/", "proj", "/metric-data");
  EXPECT_EQ(doubled, "http://127.0.0.1:9//V1.0/proj/metric-data");
  send(doubled, {{"cpu_util", 1}});
  ASSERT_EQ(transport.sent.size(), 1u);
  auto& req = transport.sent[0];
  EXPECT_EQ(req.url.text, doubled);
  EXPECT_EQ(req.url.path, "//V1.0/proj/metric-data");
  EXPECT_EQ(utils::canonicalURI(req), "/V1.0/proj/metric-data/");
  EXPECT_EQ(req.header.get("Authorization"), resign(req));
}

TEST_F(ReporterTest, DateHeaderIsUtcWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "America/St_Johns", 1);  // UTC-3:30, a different day before 03:30 UTC
  tzset();
  clock.set(testsupport::utcTime(2025, 1, 1, 1, 2, 3));
  send(url, {{"cpu_util", 1}});
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.sent[0].header.get("x-sdk-date"), "20250101T010203Z");
  EXPECT_NE(transport.sent[0].header.get("Authorization").find("Credential=AK/20250101/"), std::string::npos);
}

TEST_F(ReporterTest, AuthHeaderStepReplacesEarlierValues) {
  auto req = platform::newRequest("POST", url, std::string("[]"));
  ASSERT_TRUE(req.has_value());
  req->header.set("content-type", "text/plain");
  req->header.set("X-SDK-DATE", "19700101T000000Z");
  auto err = report::generateAuthHeader(*req, context);
  EXPECT_FALSE(err);
  EXPECT_EQ(req->header.entries().size(), 3u);
  EXPECT_EQ(req->header.get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(req->header.get("x-sdk-date"), "20251215T040506Z");
  EXPECT_TRUE(jovLines().empty());
}

TEST_F(ReporterTest, SecretNeverReachesTheLogOrTheWire) {
  transport.answers.push_back(tl::unexpected(std::string("boom")));
  send(url, {{"cpu_util", 1}});
  for (const auto& l : jovLines()) EXPECT_EQ(l.text.find("top-secret-value"), std::string::npos);
  for (const auto& e : transport.sent[0].header.entries())
    for (const auto& v : e.values) EXPECT_EQ(v.find("top-secret-value"), std::string::npos);
}

TEST_F(ReporterTest, TaskUploadsEachSampleInTurnAfterFailures) {
  auto data = std::make_shared<model::SampleQueue>(100);
  auto agRes = std::make_shared<model::SampleQueue>(100);
  data->post(std::make_shared<const model::InputMetric>(model::InputMetric{60000, {{"cpu_util", 12.3456}}}));
  data->post(nullptr);  // skipped, not a crash
  data->post(std::make_shared<const model::InputMetric>(
      model::InputMetric{60000, {{"load_average1", std::numeric_limits<double>::infinity()}}}));
  data->post(std::make_shared<const model::InputMetric>(model::InputMetric{120000, {{"mem_util", 0.1}}}));
  transport.answers.push_back(tl::unexpected(std::string("timed out")));
  agRes->post(std::make_shared<const model::InputMetric>(model::InputMetric{1, {}}));

  service::ReporterOptions options;
  options.transport = &transport;
  options.context = context;
  options.url = [this] { return url; };
  options.samples = 4;
  service::SendMetricTask(data, agRes, options);

  EXPECT_EQ(data->size(), 0u);
  EXPECT_EQ(agRes->size(), 1u);  // never read here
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

TEST(BuildUrl, JoinsEndpointProjectAndPathFromTheConfigurations) {
  testsupport::TempDir dir;
  dir.write("conf.json", R"({"InstanceId":"i","ProjectId":"p-1","AccessKey":"a","SecretKey":"s","RegionId":"r"})");
  dir.write("conf_jov.json", R"({"Endpoint":"https://127.0.0.1:8443"})");
  testsupport::ScopedCwd cwd(dir.path());
  testsupport::CapturedChannels logs;
  EXPECT_EQ(service::BuildUrl("/metric-data"), "https://127.0.0.1:8443/V1.0/p-1/metric-data");
}

}  // namespace
