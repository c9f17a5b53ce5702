/*
 * Follows a metric sample on its way to the service: a body is built, signed and posted, and the
 * outcome decides whether the sample counts as accepted, waits in a spool to be sent again, or is
 * lost. The first tests call an uploader directly over a fake transport; later ones drive a
 * reporter step by step, feeding it through a queue and choosing the answers beforehand. An upload
 * for which no answer was queued is accepted. Clocks are fake, so pauses are read from recorded
 * sleeps instead of being waited for. Log lines are compared as whole texts in many places, so a
 * changed wording breaks tests here. The last group runs real threads to show that a shutdown or a
 * silent endpoint neither loses samples nor doubles them.
 */
#include "jov/service/reporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "jov/report/report.h"
#include "jov/service/collect.h"
#include "support/capture_logger.h"
#include "support/fake_time.h"
#include "support/fake_transport.h"
#include "support/reporter_rig.h"
#include "support/test_agent.h"
#include "utils/signer.h"

namespace {

using platform::LogLevel;
using testsupport::FakeTransport;
using testsupport::LogLine;
using testsupport::StaticCatalogue;

// The values come back in the expectations: the instance in the body's dimensions, the key and
// region in the credential scope, and the secret as the text that must appear nowhere.
std::shared_ptr<const utils::GeneralConfig> config() {
  auto c = std::make_shared<utils::GeneralConfig>();
  c->InstanceId = "inst-1";
  c->ProjectId = "proj";
  c->AccessKey = "AK";
  c->SecretKey = "top-secret-value";
  c->RegionId = "region-1";
  return c;
}

// The members are built in the order they are declared, and the uploader is constructed from the
// clock, the catalogue and the log channel, so it has to stay below them.
class ReporterTest : public ::testing::Test {
 protected:
  void send(const std::string& url, model::MetricDataMap data) {
    // The sample is stamped 04:05:00 UTC on 15 December 2025, six seconds before the fixture's
    // clock. A body that used the upload time, or a date header that used the collection time,
    // would therefore show up.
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
  // The request is rebuilt field by field so that the signer sees what was really sent. Comparing
  // its result with the sent header shows that nothing covered by the signature changed after
  // signing.
  platform::HttpRequest copy;
  copy.method = req.method;
  copy.url = req.url;
  copy.body = req.body;
  for (const auto& e : req.header.entries()) {
    // A signature cannot cover the header that carries it, so this one stays out of the copy.
    if (e.name == "Authorization") continue;
    for (const auto& v : e.values) copy.header.add(e.name, v);
  }
  auto s = utils::NewSigner("JOV", *config());
  auto auth = s.GetAuthorization(&copy);
  // A signing error becomes a text that no real header equals, so the comparison in the calling
  // test fails and prints the reason.
  return auth ? *auth : "sign failed: " + auth.error().message();
}

// Only the start of the Authorization header is spelled out here. The signature itself is checked
// by signing the sent request a second time with the same configuration.
TEST_F(ReporterTest, CreatedIsSuccessAndTheRequestIsSignedAsSent) {
  send(url, {{"cpu_util", 12.3456}});
  ASSERT_EQ(transport.sent.size(), 1u);
  const auto& req = transport.sent[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url.text, url);
  // The three entries are the content type, the date and the authorization. The host is among the
  // signed headers without being stored as an entry.
  EXPECT_EQ(req.header.entries().size(), 3u);
  EXPECT_EQ(req.header.get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(req.header.get("x-sdk-date"), "20251215T040506Z");
  EXPECT_EQ(req.header.get("Authorization"), resign(req));
  // A search backwards from position 0 can match only at the very start, so a result of 0 means
  // that the header begins with this text.
  EXPECT_EQ(req.header.get("Authorization")
                .rfind("SDK-HMAC-SHA256 Credential=AK/20251215/region-1/JOV/sdk_request, "
                       "SignedHeaders=content-type;host;x-sdk-date, Signature=",
                       0),
            0u);
  ASSERT_TRUE(req.body.has_value());
  // The body is compared byte for byte, field order included. The value 12.3456 leaves as 12.35,
  // rounded to two decimals, while the collection time is passed on unchanged in milliseconds.
  EXPECT_EQ(
      *req.body,
      R"([{"metric":{"namespace":"SERVICE.HOV","dimensions":[{"name":"instance_id","value":"inst-1"}],)"
      R"("metric_name":"cpu_util"},"ttl":604800,"collect_time":1765771500000,"value":12.35,"unit":"%","type":"float"}])");
  EXPECT_EQ(jovLines(), (std::vector<LogLine>{{LogLevel::info, "Send metric success"}}));
}

// Pairs what the transport returns, either a response or an error without one, with the single log
// line it must lead to.
struct OutcomeCase {
  tl::expected<platform::HttpResponse, platform::Error> answer;
  LogLine line;
};

class OutcomeTest : public ReporterTest, public ::testing::WithParamInterface<OutcomeCase> {};

// One request and one line per answer: the uploader does not try again by itself. Another attempt
// is the business of the reporter and its spool.
TEST_P(OutcomeTest, LoggedOnceWithoutRetry) {
  transport.answers.push_back(GetParam().answer);
  send(url, {{"cpu_util", 1}});
  EXPECT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(jovLines(), std::vector<LogLine>{GetParam().line});
}

// Even 200 and 204 are logged as failures, because the service confirms an upload with 201. An
// answer with another status is logged at info level, a request that got no response at error
// level.
INSTANTIATE_TEST_SUITE_P(
    Answers, OutcomeTest,
    ::testing::Values(
        OutcomeCase{platform::HttpResponse{200}, {LogLevel::info, "Failed to send metric and the response code:200"}},
        OutcomeCase{platform::HttpResponse{204}, {LogLevel::info, "Failed to send metric and the response code:204"}},
        OutcomeCase{platform::HttpResponse{302}, {LogLevel::info, "Failed to send metric and the response code:302"}},
        OutcomeCase{platform::HttpResponse{500}, {LogLevel::info, "Failed to send metric and the response code:500"}},
        OutcomeCase{platform::fail(std::string("connection refused")),
                    {LogLevel::error, "request error connection refused"}}));

// JSON has no notation for NaN, and one such value stops the whole sample: the valid cpu_util
// beside it is not sent either. The line break at the end of the log text is part of the
// comparison.
TEST_F(ReporterTest, NonFiniteValueSendsNothing) {
  send(url, {{"cpu_util", 1}, {"mem_util", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_TRUE(transport.sent.empty());
  EXPECT_EQ(jovLines(), (std::vector<LogLine>{{LogLevel::info, "Failed marshall jov metric data.\n"}}));
}

TEST_F(ReporterTest, AddressThatDoesNotParseSendsNothing) {
  send("::not a url::", {{"cpu_util", 1}});
  EXPECT_TRUE(transport.sent.empty());
  auto lines = jovLines();
  // Checked with ASSERT because the next lines read the first element, which would not exist if
  // nothing had been logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::error);
  // Only the start is compared; what follows the last colon is the parser's own explanation and
  // may vary.
  EXPECT_EQ(lines[0].text.rfind("Create request Error:invalid URL \"::not a url::\": ", 0), 0u) << lines[0].text;
}

// However many slashes end the endpoint, exactly one stands before the version segment. A base
// path such as /base is kept.
TEST(UploadUrl, TrailingSlashesOfTheEndpointAreDropped) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:9", "http://127.0.0.1:9/V1.0/proj/metric-data"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/V1.0/proj/metric-data"},
      {"http://127.0.0.1:9///", "http://127.0.0.1:9/V1.0/proj/metric-data"},
      {"https://127.0.0.1:9/base/", "https://127.0.0.1:9/base/V1.0/proj/metric-data"},
  };
  for (const auto& [endpoint, want] : cases) {
    EXPECT_EQ(report::uploadUrl(endpoint, "proj"), want) << endpoint;
  }
}

// The path on the wire and the path that is signed differ on purpose: the canonical form gets a
// slash at its end, the request does not. Changing either one alone would break the signature's
// match.
TEST_F(ReporterTest, EndpointEndingInSlashIsSentToTheSingleSlashPath) {
  std::string joined = report::uploadUrl("http://127.0.0.1:9/", "proj");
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
    // In that zone this moment is 21:32:03 on 31 December 2024. Local time would thus change the
    // day and the year, both in the date header and in the credential scope, which must carry the
    // same date.
    clock.set(testsupport::utcTime(2025, 1, 1, 1, 2, 3));
    send(url, {{"cpu_util", 1}});
  }
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.sent[0].header.get("x-sdk-date"), "20250101T010203Z");
  EXPECT_NE(transport.sent[0].header.get("Authorization").find("Credential=AK/20250101/"), std::string::npos);
}

// The step has to be repeatable on a request that already has these headers, since a leftover date
// or content type next to the new one would make the signed values ambiguous.
TEST_F(ReporterTest, AuthHeaderStepReplacesEarlierValues) {
  auto req = platform::newRequest("POST", url, std::string("[]"));
  ASSERT_TRUE(req.has_value());
  // The names are written in another case than the uploader uses. The count of three entries below
  // shows that they were replaced and not added a second time.
  req->header.set("content-type", "text/plain");
  req->header.set("X-SDK-DATE", "19700101T000000Z");
  auto signed_ = uploader.sign(*req);
  EXPECT_TRUE(signed_.has_value());
  EXPECT_EQ(req->header.entries().size(), 3u);
  EXPECT_EQ(req->header.get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(req->header.get("x-sdk-date"), "20251215T040506Z");
  EXPECT_TRUE(jovLines().empty());
}

// The upload is made to fail so that the error path writes to the log as well. The secret may only
// feed the signature, so neither a log line nor a header value may contain it.
TEST_F(ReporterTest, SecretNeverReachesTheLogOrTheWire) {
  transport.answers.push_back(platform::fail(std::string("boom")));
  send(url, {{"cpu_util", 1}});
  for (const auto& l : jovLines()) EXPECT_EQ(l.text.find("top-secret-value"), std::string::npos);
  for (const auto& e : transport.sent[0].header.entries())
    for (const auto& v : e.values) EXPECT_EQ(v.find("top-secret-value"), std::string::npos);
}

// Builds a sample the way the queue carries it: shared and immutable, with the collection time in
// milliseconds.
model::InputMetricPtr sampleWith(std::int64_t t, model::MetricDataMap data) {
  return std::make_shared<const model::InputMetric>(model::InputMetric{t, std::move(data)});
}

// Four entries lead to two requests. The first upload times out, the null entry uses up a step
// silently, the infinite value fails before anything is sent, and the last sample gets the default
// success. No failure keeps the next entry from its turn.
TEST(ReporterStep, UploadsEachSampleInTurnAfterFailures) {
  testsupport::ReporterRig rig(false);
  rig.queue.post(sampleWith(60000, {{"cpu_util", 12.3456}}));
  rig.queue.post(nullptr);  // skipped, not a crash
  rig.queue.post(sampleWith(60000, {{"load_average1", std::numeric_limits<double>::infinity()}}));
  rig.queue.post(sampleWith(120000, {{"mem_util", 0.1}}));
  rig.transport.answers.push_back(platform::fail(std::string("timed out")));

  // One step for each posted entry, the null one included. With no spool, a step on an empty queue
  // waits for a sample, so a further step here would not return.
  for (int i = 0; i < 4; ++i) rig.reporter().step(rig.queue);

  EXPECT_EQ(rig.queue.size(), 0u);
  ASSERT_EQ(rig.transport.sent.size(), 2u);
  EXPECT_NE(rig.transport.sent[1].body->find("\"collect_time\":120000"), std::string::npos);
  EXPECT_EQ(rig.transport.sent[1].url.text, "http://127.0.0.1:9/V1.0/proj/metric-data");
  // The debug line is written before the body is built. It therefore shows the unrounded 12.3456,
  // and also the infinite value that never becomes a request.
  EXPECT_EQ(rig.logs.jov->lines(), (std::vector<LogLine>{
                                       {LogLevel::debug, "origin data is: collect_time=60000 cpu_util:12.3456"},
                                       {LogLevel::error, "request error timed out"},
                                       {LogLevel::debug, "origin data is: collect_time=60000 load_average1:inf"},
                                       {LogLevel::info, "Failed marshall jov metric data.\n"},
                                       {LogLevel::debug, "origin data is: collect_time=120000 mem_util:0.1"},
                                       {LogLevel::info, "Send metric success"},
                                   }));
}

// An empty sample has an outcome of its own, distinct from a failure, so that the reporter can
// leave it out of its counts.
TEST_F(ReporterTest, SampleWithoutMetricsIsNotSent) {
  EXPECT_EQ(uploader.send(transport, url, model::InputMetric{60000, {}}, false), report::Outcome::empty);
  EXPECT_TRUE(transport.sent.empty());
}

// The samples at 60000 and 240000 each open a run of empty ones and are logged; those at 120000
// and 300000 continue a run and stay silent. The sample with metrics at 180000 ends the first run.
TEST(ReporterStep, EmptySamplesAreSkippedAndSaidOncePerRunOfThem) {
  testsupport::ReporterRig rig(false);
  for (const auto& s : {sampleWith(60000, {}), sampleWith(120000, {}), sampleWith(180000, {{"cpu_util", 1}}),
                        sampleWith(240000, {}), sampleWith(300000, {})})
    rig.queue.post(s);
  for (int i = 0; i < 5; ++i) rig.reporter().step(rig.queue);

  EXPECT_EQ(rig.postedTimes(), (std::vector<std::int64_t>{180000}));
  auto said = [](std::int64_t t) {
    return LogLine{LogLevel::info, "Sample collected at " + std::to_string(t) +
                                       " has no metrics and is not uploaded; later empty samples of its "
                                       "collector are not logged until it has metrics again"};
  };
  std::vector<LogLine> infos;
  // Debug lines are left out, as only the lines an operator normally sees are limited to one per
  // run.
  for (const auto& l : rig.logs.jov->lines()) {
    if (l.level != LogLevel::debug) infos.push_back(l);
  }
  EXPECT_EQ(infos, (std::vector<LogLine>{said(60000), {LogLevel::info, "Send metric success"}, said(240000)}));
  EXPECT_EQ(rig.reporter().tally(), (service::TallyCounts{.accepted = 1})) << "empty samples are not counted";
}

// Five collectors a minute, all their samples stamped with the run's time;
// the third comes back empty for three minutes, has metrics once, then is
// empty again. Its line comes at the start of each stretch only, however
// the others fare.
TEST(ReporterStep, ACollectorWithALastingProblemIsSaidOncePerStretch) {
  testsupport::ReporterRig rig(false);
  // Traced by minute: the third collector is empty at 60000, 120000 and 180000, has metrics at
  // 240000, and is empty again at 300000 and 360000. That makes two stretches, with lines at 60000
  // and 300000.
  const bool thirdHasMetrics[] = {false, false, false, true, false, false};
  for (int minute = 0; minute < 6; ++minute) {
    const std::int64_t t = std::int64_t{60000} * (minute + 1);
    // The samples posted here carry just a time and their metrics, and an empty one has no metrics
    // to tell it by. The order within a minute is what sets the collectors apart, so it must be
    // the same in each minute.
    for (int collector = 0; collector < 5; ++collector) {
      bool empty = collector == 2 && !thirdHasMetrics[minute];
      // The last collector fails once on its own, in the second minute.
      empty = empty || (collector == 4 && minute == 1);
      rig.queue.post(empty ? sampleWith(t, {}) : sampleWith(t, {{"cpu_util", 1}}));
    }
  }
  for (int i = 0; i < 30; ++i) rig.reporter().step(rig.queue);
  std::vector<std::int64_t> said;
  // The time is read back from the text: the number starts right after the fixed prefix, and the
  // conversion stops at the blank behind it.
  for (const auto& l : rig.logs.jov->lines())
    if (l.text.find(" has no metrics") != std::string::npos)
      said.push_back(std::stoll(l.text.substr(std::string("Sample collected at ").size())));
  // 120000 belongs to the last collector, whose single empty sample is a stretch of its own. It is
  // reported although the third collector is in the middle of a silent stretch.
  EXPECT_EQ(said, (std::vector<std::int64_t>{60000, 120000, 300000}));
  // Six samples were empty, five from the third collector and one from the last, which leaves 24
  // uploads.
  EXPECT_EQ(rig.postedTimes().size(), 30u - 6u);
}

// A sample is worth keeping only if the same body may be accepted later: when no response came, or
// on 408, 429 and the 5xx range. A refusal such as 400 or 403 would just be repeated.
TEST(SpoolWorthy, NoResponseAndBusyOrBrokenServiceOnly) {
  using report::Outcome;
  struct Case {
    Outcome outcome;
    long status;
    bool worthy;
  };
  // 599 and 600 mark the upper end of the range that is retried. The last rows show that a sample
  // that was sent, could not be sent, or was empty is not spooled.
  const std::vector<Case> cases = {
      {Outcome::failed, 0, true},     {Outcome::refused, 408, true},  {Outcome::refused, 429, true},
      {Outcome::refused, 500, true},  {Outcome::refused, 503, true},  {Outcome::refused, 599, true},
      {Outcome::refused, 400, false}, {Outcome::refused, 401, false}, {Outcome::refused, 403, false},
      {Outcome::refused, 404, false}, {Outcome::refused, 200, false}, {Outcome::refused, 302, false},
      {Outcome::refused, 600, false}, {Outcome::sent, 201, false},    {Outcome::notSent, 0, false},
      {Outcome::empty, 0, false},
  };
  for (const auto& c : cases) {
    report::Delivery delivery;
    delivery.outcome = c.outcome;
    delivery.status = c.status;
    // The outcome and status are printed on failure, since the loop would otherwise not tell which
    // row was wrong.
    EXPECT_EQ(service::spoolWorthy(delivery), c.worthy) << static_cast<int>(c.outcome) << " " << c.status;
  }
}

using Answer = tl::expected<platform::HttpResponse, platform::Error>;

// The debug line a step writes when it takes a fresh sample from the queue. The value 1.5 is the
// one that testsupport::sampleAt puts in its samples. Replays write no such line.
LogLine origin(std::int64_t t) {
  return {LogLevel::debug, "origin data is: collect_time=" + std::to_string(t) + " cpu_util:1.5"};
}
LogLine infoLine(std::string text) { return {LogLevel::info, std::move(text)}; }
// Logged for an accepted upload whether the sample is fresh or comes from the spool.
const LogLine kSuccess{LogLevel::info, "Send metric success"};

// One case of the reporter's step: what waits before it, what the service
// answers, and what the step (or steps) left behind.
struct StepCase {
  // Each field has a default, so a case names only what differs from a quiet run. The language
  // requires designated initializers to follow the order of declaration, so moving a field here
  // means reordering the cases too.
  const char* name = "";
  bool spool = true;
  std::vector<std::int64_t> spooled{};  // in the spool when the reporter starts
  std::vector<std::int64_t> queued{};
  // Used up one per request; once they run out, the transport accepts.
  std::vector<Answer> answers{};
  bool shutdownFirst = false;  // the shutdown's first flush comes before the steps
  int steps = 1;

  // Collection times of the requests in the order they were sent, with fresh samples and replays
  // mixed.
  std::vector<std::int64_t> posted{};
  std::vector<std::int64_t> spooledAfter{};
  std::vector<LogLine> lines{};
  service::TallyCounts tally{};
  bool replayingAfter = false;
  // The waits asked of the fake clock. An empty list means that the step went straight to an
  // upload.
  std::vector<std::chrono::nanoseconds> sleeps{};
};

class ReporterSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(ReporterSteps, UploadSpoolReplayOrWait) {
  const StepCase& c = GetParam();
  testsupport::ReporterRig rig(c.spool);
  // The spool is filled before rig.reporter() is first called, because the reporter looks at it on
  // starting and turns the replay on if it holds entries.
  for (std::int64_t t : c.spooled) ASSERT_TRUE(rig.store->append(t, rig.bodyOf(t)));
  for (std::int64_t t : c.queued) rig.queue.post(testsupport::sampleAt(t));
  for (const auto& a : c.answers) rig.transport.answers.push_back(a);
  service::Reporter& reporter = rig.reporter();
  rig.logs.jov->clear();  // what the reporter said on starting
  if (c.shutdownFirst) reporter.flush(rig.queue, false);

  // With a reporter that has been flushed, these steps show what it does once the shutdown has
  // begun.
  for (int i = 0; i < c.steps; ++i) reporter.step(rig.queue);

  EXPECT_EQ(rig.postedTimes(), c.posted);
  // A rig made without a spool has no store to ask.
  if (rig.store) {
    EXPECT_EQ(rig.store->times(), c.spooledAfter);
  }
  EXPECT_EQ(rig.logs.jov->lines(), c.lines);
  EXPECT_EQ(reporter.tally(), c.tally);
  EXPECT_EQ(reporter.replaying(), c.replayingAfter);
  EXPECT_EQ(rig.clock.sleeps(), c.sleeps);
  // Whatever was queued must have been taken, by the steps or by the flush.
  EXPECT_EQ(rig.queue.size(), 0u);
}

// The cases follow the order of choice in a step: a fresh sample first, then a due replay, else a
// wait. In NothingDueWaitsForTheNextReplay, the first step sends 500 at once; the second finds 600
// not yet due and only sleeps for a second. A failed replay leaves the tally untouched, since its
// sample was counted when it was spooled. After the shutdown's flush, a step just sleeps for the
// idle poll, even with entries to replay. The names become test names and so must be unique and
// free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReporterSteps,
    ::testing::Values(
        StepCase{.name = "FreshAccepted",
                 .queued = {1000},
                 .posted = {1000},
                 .lines = {origin(1000), kSuccess},
                 .tally = {.accepted = 1}},
        StepCase{.name = "FreshWithoutResponseIsSpooled",
                 .queued = {1000},
                 .answers = {platform::fail(std::string("connection refused"))},
                 .posted = {1000},
                 .spooledAfter = {1000},
                 .lines = {origin(1000),
                           {LogLevel::error, "request error connection refused"},
                           infoLine("Sample collected at 1000 is spooled for a later upload")},
                 .tally = {.failed = 1, .spooled = 1}},
        StepCase{.name = "FreshBusyServiceIsSpooled",
                 .queued = {1000},
                 .answers = {platform::HttpResponse{503}},
                 .posted = {1000},
                 .spooledAfter = {1000},
                 .lines = {origin(1000), infoLine("Failed to send metric and the response code:503"),
                           infoLine("Sample collected at 1000 is spooled for a later upload")},
                 .tally = {.failed = 1, .spooled = 1}},
        StepCase{.name = "FreshRefusedForGoodIsNotSpooled",
                 .queued = {1000},
                 .answers = {platform::HttpResponse{400}},
                 .posted = {1000},
                 .lines = {origin(1000), infoLine("Failed to send metric and the response code:400")},
                 .tally = {.failed = 1}},
        StepCase{.name = "FreshFailedWithoutASpoolIsLost",
                 .spool = false,
                 .queued = {1000},
                 .answers = {platform::HttpResponse{503}},
                 .posted = {1000},
                 .lines = {origin(1000), infoLine("Failed to send metric and the response code:503")},
                 .tally = {.failed = 1}},
        StepCase{.name = "FreshGoesBeforeADueReplay",
                 .spooled = {500},
                 .queued = {1000},
                 .posted = {1000},
                 .spooledAfter = {500},
                 .lines = {origin(1000), kSuccess},
                 .tally = {.accepted = 1},
                 .replayingAfter = true},
        StepCase{.name = "ReplayDue",
                 .spooled = {500, 600},
                 .posted = {500},
                 .spooledAfter = {600},
                 .lines = {kSuccess, {LogLevel::debug, "Spooled sample collected at 500 uploaded"}},
                 .tally = {.replayed = 1},
                 .replayingAfter = true},
        StepCase{.name = "ReplayFailedPausesAndKeepsTheEntry",
                 .spooled = {500, 600},
                 .answers = {platform::HttpResponse{503}},
                 .posted = {500},
                 .spooledAfter = {500, 600},
                 .lines = {infoLine("Failed to send metric and the response code:503"),
                           infoLine("Spool replay paused until an upload succeeds; the sample collected at 500 stays "
                                    "spooled")}},
        StepCase{.name = "ReplayRefusedForGoodDropsTheEntry",
                 .spooled = {500, 600},
                 .answers = {platform::HttpResponse{400}},
                 .posted = {500},
                 .spooledAfter = {600},
                 .lines = {infoLine("Failed to send metric and the response code:400"),
                           infoLine("Spooled sample collected at 500 dropped: the service refused it with 400")},
                 .tally = {.droppedStatus = 1},
                 .replayingAfter = true},
        StepCase{.name = "NothingDueWaitsForTheNextReplay",
                 .spooled = {500, 600},
                 .steps = 2,
                 .posted = {500},
                 .spooledAfter = {600},
                 .lines = {kSuccess, {LogLevel::debug, "Spooled sample collected at 500 uploaded"}},
                 .tally = {.replayed = 1},
                 .replayingAfter = true,
                 .sleeps = {std::chrono::seconds(1)}},
        StepCase{.name = "ShutdownFlushSpoolsWhatWaitsAndTakesNoMore",
                 .spooled = {500},
                 .queued = {1000, 2000},
                 .shutdownFirst = true,
                 .spooledAfter = {500, 1000, 2000},
                 .lines = {infoLine("2 pending samples spooled before the exit")},
                 .tally = {.spooled = 2},
                 .replayingAfter = true,
                 .sleeps = {service::kIdlePoll}}),
    [](const ::testing::TestParamInfo<StepCase>& p) { return std::string(p.param.name); });

// Entries left by an earlier run are taken as a reason to try at once, without waiting for an
// accepted upload first. The byte count in the line is the sum of the bodies alone.
TEST(ReporterSpool, StartsReplayingAtStartUpWhenTheSpoolHoldsEntries) {
  testsupport::ReporterRig rig;
  ASSERT_TRUE(rig.store->append(1000, rig.bodyOf(1000)));
  ASSERT_TRUE(rig.store->append(2000, rig.bodyOf(2000)));
  EXPECT_TRUE(rig.reporter().replaying());
  EXPECT_EQ(rig.logs.jov->texts(),
            (std::vector<std::string>{"Spool /var/spool/test holds 2 samples (" +
                                      std::to_string(rig.bodyOf(1000).size() + rig.bodyOf(2000).size()) +
                                      " bytes); they are uploaded again while no fresh sample waits"}));
}

// The spool on disk, its directory swapped for a link after an outage:
// nothing in it can follow, so no replay is promised and the tally holds
// nothing. Put back, it is promised and replayed.
TEST(ReporterSpool, NoReplayIsPromisedFromASpoolThatCannotBeRead) {
  namespace fs = std::filesystem;
  // The rig's own spool is off because this test builds its reporter over a real store, in the
  // rig's directory.
  testsupport::ReporterRig rig(false);
  const std::string where = rig.dir.file("spool");
  const std::string moved = rig.dir.file("moved");
  service::Reporter reporter(
      rig.general, rig.jov, rig.transports(), rig.clock, rig.catalogue, *rig.logs.jov,
      std::make_unique<service::Spooling>(
          std::make_unique<spool::DiskStore>(where, spool::Limits{}, rig.clock, *rig.logs.jov), where, *rig.logs.jov));
  // The samples are stamped close to the fake clock's time, as a spool can also drop entries by
  // age.
  const std::int64_t now = platform::wholeSecondMillis(rig.clock.now());
  // The answer is queued before the step, and a fresh sample goes ahead of any replay, so the
  // answer belongs to the sample posted here.
  auto step = [&](std::int64_t t, tl::expected<platform::HttpResponse, platform::Error> answer) {
    rig.transport.answers.push_back(std::move(answer));
    rig.queue.post(testsupport::sampleAt(t));
    reporter.step(rig.queue);
  };
  const std::string follow = "The service takes uploads again; spooled samples follow while no fresh sample waits";
  // Empties the log and closes the current tally period, so it must not be called between an
  // action and the check of that action's own lines.
  auto heldLine = [&] {
    rig.logs.jov->clear();
    reporter.logTally();
    return rig.logs.jov->texts().back();
  };
  // Two failed uploads put two samples in the spool, the older one first.
  for (std::int64_t t : {now - 120000, now - 60000}) step(t, platform::fail(std::string("refused")));
  EXPECT_NE(heldLine().find("the spool holds 2 samples"), std::string::npos) << heldLine();

  // The entries could still be reached through the link, but the store does not read through it.
  // To the reporter the spool then counts as empty.
  fs::rename(where, moved);
  fs::create_directory_symlink(moved, where);
  rig.logs.jov->clear();
  // An accepted upload normally starts the replay. Here it must neither announce nor start one, as
  // there is nothing it could send.
  step(now, platform::HttpResponse{201});
  EXPECT_EQ(rig.logs.jov->count(follow), 0u);
  EXPECT_FALSE(reporter.replaying());
  EXPECT_NE(heldLine().find("the spool holds 0 samples, 0 bytes"), std::string::npos) << heldLine();

  // This removes the link and not the directory it points to. It has to go first, because the
  // directory cannot be renamed onto it.
  fs::remove(where);
  fs::rename(moved, where);
  rig.logs.jov->clear();
  // The next accepted upload looks at the spool again. An earlier look that found nothing does not
  // switch the replay off for good.
  step(now + 60000, platform::HttpResponse{201});
  EXPECT_EQ(rig.logs.jov->count(follow), 1u);
  EXPECT_TRUE(reporter.replaying());
  // No replay has been sent so far, so the first one is due without moving the clock.
  rig.transport.answers.push_back(platform::HttpResponse{201});
  reporter.step(rig.queue);
  EXPECT_EQ(rig.postedTimes().back(), now - 120000) << "the oldest spooled sample follows";
}

TEST(ReporterSpool, ReplayAfterAnAcceptedUploadOldestFirstOneASecondFreshSamplesFirst) {
  using namespace std::chrono_literals;
  testsupport::ReporterRig rig;
  service::Reporter& reporter = rig.reporter();
  // Each call posts one sample and takes one step. The three failures fill the spool but do not
  // start a replay, which needs a sign that the service accepts uploads.
  for (std::int64_t t : {1000, 2000, 3000}) rig.step(t, platform::fail(std::string("refused")));
  EXPECT_FALSE(reporter.replaying()) << "nothing was accepted yet";
  rig.logs.jov->clear();
  rig.step(4000, platform::HttpResponse{201});
  EXPECT_TRUE(reporter.replaying());
  EXPECT_EQ(rig.logs.jov->count("The service takes uploads again; spooled samples follow while no fresh sample waits"),
            1u);

  // No fresh sample waits: the oldest goes at once.
  reporter.step(rig.queue);
  // The last 1000 is the replay. It left the spool only after the service had accepted it.
  EXPECT_EQ(rig.postedTimes(), (std::vector<std::int64_t>{1000, 2000, 3000, 4000, 1000}));
  EXPECT_EQ(rig.store->times(), (std::vector<std::int64_t>{2000, 3000}));

  // A fresh sample that came meanwhile goes before the next replay.
  rig.step(5000, platform::HttpResponse{201});
  EXPECT_EQ(rig.postedTimes().back(), 5000);

  // The next replay waits out the rest of its second first.
  auto sleepsBefore = rig.clock.sleeps().size();
  // The fake clock has not moved since the replay of 1000, so the whole second is still to wait.
  // This step only sleeps; the upload is left to the next one, which gives a fresh sample the
  // chance to go first.
  reporter.step(rig.queue);
  ASSERT_EQ(rig.clock.sleeps().size(), sleepsBefore + 1);
  EXPECT_EQ(rig.clock.sleeps().back(), 1s);
  EXPECT_EQ(rig.postedTimes().size(), 6u);
  for (int i = 0; i < 4; ++i) reporter.step(rig.queue);  // replay, pacing, replay, pacing
  // Sleeping moves the fake clock on, which is why the two remaining replays become due without
  // the test advancing it.
  EXPECT_EQ(rig.postedTimes(), (std::vector<std::int64_t>{1000, 2000, 3000, 4000, 1000, 5000, 2000, 3000}));
  EXPECT_TRUE(rig.store->times().empty());
  reporter.step(rig.queue);  // finds none: done
  EXPECT_FALSE(reporter.replaying());
  // The three are 1000, 2000 and 3000. The end is noticed only by a step that finds the spool
  // empty, not by the one that sends the last entry.
  EXPECT_EQ(rig.logs.jov->count("Spool replay done: 3 samples uploaded again"), 1u);
  service::TallyCounts t = reporter.tally();
  EXPECT_EQ(t.replayed, 3u);
  // Only the fresh samples 4000 and 5000 count as accepted; replays have a count of their own, so
  // no sample is counted as a success twice.
  EXPECT_EQ(t.accepted, 2u);
}

TEST(ReporterSpool, ReplayPausedByAFailureResumesAfterTheNextAcceptedUpload) {
  using namespace std::chrono_literals;
  testsupport::ReporterRig rig;
  // Filled before the reporter starts, so the replay is on from the first step.
  for (std::int64_t t : {1000, 2000, 3000}) ASSERT_TRUE(rig.store->append(t, rig.bodyOf(t)));
  service::Reporter& reporter = rig.reporter();
  // The 503 meets the replay of 1000. The entry stays spooled and the replay pauses.
  rig.transport.answers = {platform::HttpResponse{503}};
  reporter.step(rig.queue);
  ASSERT_FALSE(reporter.replaying());

  // No answer is left, so this sample is accepted, and that resumes the replay.
  rig.queue.post(testsupport::sampleAt(5000));
  reporter.step(rig.queue);
  ASSERT_TRUE(reporter.replaying());
  // The two answers meet the next two replays: 400 refuses sample 1000 for good, so it is dropped
  // and the replay goes on; the lost connection on 2000 keeps the entry and pauses the replay.
  rig.transport.answers = {platform::HttpResponse{400}, platform::fail(std::string("refused"))};
  // Without the advance, the step would use its turn to wait for the next replay instead of
  // sending it.
  rig.clock.advance(1s);
  reporter.step(rig.queue);
  EXPECT_EQ(rig.store->times(), (std::vector<std::int64_t>{2000, 3000}));
  EXPECT_TRUE(reporter.replaying());
  rig.clock.advance(1s);
  reporter.step(rig.queue);  // no response: stop again
  EXPECT_FALSE(reporter.replaying());
  EXPECT_EQ(rig.store->times(), (std::vector<std::int64_t>{2000, 3000}));
  EXPECT_EQ(rig.postedTimes(), (std::vector<std::int64_t>{1000, 5000, 1000, 2000}));
  // Neither failed replay shows up as failed. Only the drop of 1000 is counted, next to the fresh
  // sample that was accepted.
  EXPECT_EQ(reporter.tally(), (service::TallyCounts{.accepted = 1, .droppedStatus = 1}));
}

TEST(ReporterSpool, AStoreThatFailsIsSaidOnceAndOnceMoreWhenItWorksAgain) {
  testsupport::ReporterRig rig;
  const Answer busy = platform::HttpResponse{503};
  const LogLine failed{LogLevel::info, "Failed to send metric and the response code:503"};
  // From here on each attempt to keep a sample fails, whether it comes from a failed upload or
  // from the full queue.
  rig.store->failAppends = true;
  rig.step(1000, busy);
  rig.step(2000, busy);
  EXPECT_FALSE(rig.reporter().keepOverflow(testsupport::sampleAt(2500)));
  const LogLine broken{LogLevel::error,
                       "Spool /var/spool/test cannot be written, samples the service does not take are lost until it "
                       "can: disk full"};
  // The second failed upload and the overflow add no further complaint about the store: it is
  // reported when its state changes, not once per lost sample.
  EXPECT_EQ(rig.jovLinesButDebug(), (std::vector<LogLine>{failed, broken, failed}));
  rig.store->failAppends = false;
  rig.step(3000, busy);
  rig.step(4000, busy);
  // The first append that works is announced before the sample it kept, and the later one says
  // nothing more about the store.
  EXPECT_EQ(rig.jovLinesButDebug(),
            (std::vector<LogLine>{failed, broken, failed, failed, infoLine("Spool /var/spool/test works again"),
                                  infoLine("Sample collected at 3000 is spooled for a later upload"), failed,
                                  infoLine("Sample collected at 4000 is spooled for a later upload")}));
  // All four uploads count as failed. The two that could not be spooled are not counted again as
  // dropped, while the overflowing sample, which was never uploaded, appears as lost from the
  // queue.
  EXPECT_EQ(rig.reporter().tally(), (service::TallyCounts{.failed = 4, .spooled = 2, .droppedQueue = 1}));
}

TEST(ReporterSpool, AnEntryThatCannotBeRemovedAfterItsReplayStopsTheReplay) {
  testsupport::ReporterRig rig;
  ASSERT_TRUE(rig.store->append(1000, rig.bodyOf(1000)));
  // The upload of the entry succeeds, but its removal does not. It would still be the oldest entry
  // at the next replay, so going on would post the same sample without end.
  rig.store->failRemoves = true;
  rig.reporter().step(rig.queue);
  EXPECT_EQ(rig.postedTimes(), (std::vector<std::int64_t>{1000}));
  EXPECT_FALSE(rig.reporter().replaying()) << "it would send the same entry again and again";
  EXPECT_EQ(rig.logs.jov->count("Spool /var/spool/test cannot be updated, samples the service does not take are lost "
                                "until it can: read-only file system"),
            1u);
}

TEST(ReporterSpool, OverflowIsSpooledWhenOnAndCountedAsDroppedWhenOff) {
  testsupport::ReporterRig on;
  EXPECT_TRUE(on.reporter().keepOverflow(testsupport::sampleAt(1000)));
  EXPECT_EQ(on.store->times(), (std::vector<std::int64_t>{1000}));
  // What is stored is the finished body and not the sample, so a later replay needs only a new
  // signature.
  EXPECT_EQ(on.store->entries().front().body, on.bodyOf(1000)) << "the body an upload would post";
  // A false result thus has two meanings: the sample was lost, or it held nothing to keep. The
  // tally below tells them apart, as the empty sample adds nothing to it.
  EXPECT_FALSE(on.reporter().keepOverflow(std::make_shared<model::InputMetric>())) << "nothing to upload, nothing lost";
  EXPECT_EQ(on.reporter().tally(), (service::TallyCounts{.spooled = 1}));

  // Without a spool the pushed-out sample is gone at once, and the count is its only trace.
  testsupport::ReporterRig off(false);
  EXPECT_FALSE(off.reporter().keepOverflow(testsupport::sampleAt(1000)));
  EXPECT_EQ(off.reporter().tally(), (service::TallyCounts{.droppedQueue = 1}));
}

// Samples the shutdown cannot spool are lost, and the tally counts them as
// the state record does.
TEST(ReporterSpool, SamplesLostAtTheExitAreCounted) {
  testsupport::ReporterRig rig;
  // Both queued samples meet a store that cannot write, so the flush has nowhere to put them. They
  // count as lost at the exit and not as failed, since no upload was tried.
  rig.store->failAppends = true;
  rig.queue.post(testsupport::sampleAt(1000));
  rig.queue.post(testsupport::sampleAt(2000));
  rig.reporter().flush(rig.queue, false);
  EXPECT_EQ(rig.logs.jov->count("2 pending samples could not be spooled and are lost"), 1u);
  EXPECT_EQ(rig.reporter().tally(), (service::TallyCounts{.droppedAtExit = 2}));
}

// A flush while an upload is on the wire: the last flush takes the sample
// in flight, and the upload's failure does not spool it a second time; the
// first flush leaves it to the reporter, which spools it on the failure.
TEST(ReporterSpool, ASampleInFlightAtTheShutdownIsSpooledOnce) {
  for (bool lastFlush : {true, false}) {
    testsupport::ReporterRig rig;
    service::Reporter& reporter = rig.reporter();
    rig.queue.post(testsupport::sampleAt(1000));
    rig.transport.whileSending = [&] {
      // This runs while the upload of 1000 is still under way, so the flush must not wait for that
      // upload to end; two more samples are queued for it to find.
      for (std::int64_t t : {2000, 3000}) rig.queue.post(testsupport::sampleAt(t));
      reporter.flush(rig.queue, lastFlush);
    };
    rig.transport.answers.push_back(platform::fail(std::string("refused")));
    reporter.step(rig.queue);
    // The order is the same for two reasons. The last flush spools the queue and then the sample
    // in flight; after a first flush, the step itself adds 1000 once the upload has failed.
    EXPECT_EQ(rig.store->times(), (std::vector<std::int64_t>{2000, 3000, 1000})) << lastFlush;
    EXPECT_EQ(rig.logs.jov->count(lastFlush ? "3 pending samples spooled before the exit"
                                            : "2 pending samples spooled before the exit"),
              1u);
    EXPECT_EQ(rig.logs.jov->count("Sample collected at 1000 is spooled for a later upload"), lastFlush ? 0u : 1u);
    // Either way 1000 counts once as failed and once as spooled, no matter which side wrote it.
    EXPECT_EQ(reporter.tally(), (service::TallyCounts{.failed = 1, .spooled = 3})) << lastFlush;

    // The reporter takes nothing more; what the collection posts now waits
    // for the last flush.
    rig.queue.post(testsupport::sampleAt(4000));
    // Returns without taking the sample: a flushed reporter leaves the queue alone, so nothing new
    // gets in flight behind the shutdown's back.
    reporter.step(rig.queue);
    EXPECT_EQ(rig.queue.size(), 1u);
    rig.transport.whileSending = nullptr;
    // Takes only 4000. The upload of 1000 is over, so it is no longer in flight and is not written
    // again.
    reporter.flush(rig.queue, true);
    EXPECT_EQ(rig.store->times(), (std::vector<std::int64_t>{2000, 3000, 1000, 4000}));
    EXPECT_EQ(rig.postedTimes(), (std::vector<std::int64_t>{1000}));
  }
}

// The reporter taking a sample while the shutdown flushes, in whatever
// order the threads meet: the sample ends in the spool exactly once (in
// flight for the flush, or left queued for the last one).
TEST(ReporterSpool, ASampleTakenAsTheShutdownFlushesIsSpooledOnce) {
  // Which thread comes first is up to the scheduler, so the race is repeated to meet many of the
  // possible orders.
  for (int round = 0; round < 200; ++round) {
    testsupport::ReporterRig rig;
    rig.clock.stopRecording();
    service::Reporter& reporter = rig.reporter();
    model::SampleQueue q(4);
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    // The upload of what the reporter takes ends only after the flushes.
    rig.transport.whileSending = [&] {
      // If the reporter takes the sample, its upload is held here until the first flush is over.
      // The failure then arrives after the flush has already dealt with the sample in flight.
      std::unique_lock lock(gateMutex);
      gateChanged.wait(lock, [&] { return open; });
    };
    rig.transport.answers.push_back(platform::fail(std::string("refused")));
    // Both threads spin on this flag so that they start together and are not spread out by the
    // time it takes to create them.
    std::atomic<bool> go{false};
    std::thread reporterTask([&] {
      while (!go.load()) std::this_thread::yield();
      reporter.step(q);
    });
    std::thread collection([&] {
      while (!go.load()) std::this_thread::yield();
      ASSERT_TRUE(q.tryPost(testsupport::sampleAt(1000)));
    });
    go.store(true);
    // Zero to six yields, depending on the round, shift the flush against the two threads.
    for (int i = 0; i < round % 7; ++i) std::this_thread::yield();
    reporter.flush(q, true);
    // A reporter still waiting is woken by the next sample, and takes none.
    ASSERT_TRUE(q.tryPost(testsupport::sampleAt(2000)));
    {
      // The flag is changed under the mutex the waiting thread checks it with; otherwise the
      // notification could fall between its check and its wait and be lost.
      std::lock_guard lock(gateMutex);
      open = true;
    }
    gateChanged.notify_all();
    reporterTask.join();
    collection.join();
    reporter.flush(q, true);  // what was posted after the flush
    auto times = rig.store->times();
    // The order of the entries depends on who came first: 1000 may be spooled before or after
    // 2000. Only the set is fixed, and a doubled entry would still show after sorting.
    std::sort(times.begin(), times.end());
    ASSERT_EQ(times, (std::vector<std::int64_t>{1000, 2000})) << "round " << round;
  }
}

// The reporter, the collection (overflowing a small queue) and a shutdown
// at once, against an endpoint that refuses everything: every sample ends
// in the spool exactly once.
TEST(ReporterSpool, ReporterCollectionAndShutdownAtOnceLoseNothing) {
  testsupport::ReporterRig rig;
  rig.clock.stopRecording();
  service::Reporter& reporter = rig.reporter();
  // More refusals than the 351 samples posted below, so no request falls back to the default
  // success. An accepted upload would start a replay and take entries out of the spool.
  for (int i = 0; i < 400; ++i) rig.transport.answers.push_back(platform::fail(std::string("refused")));
  model::SampleQueue small(8);
  std::atomic<bool> stop{false};
  std::thread reporterTask([&] {
    while (!stop.load()) reporter.step(small);
  });
  // Plays the part of the collection: when the queue of 8 is full, the oldest sample is handed
  // back, and it has to go to the spool or it would be lost.
  auto produce = [&](int from, int to) {
    for (int t = from; t <= to; ++t) {
      if (auto pushedOut = small.postDropOldest(testsupport::sampleAt(t))) {
        EXPECT_TRUE(reporter.keepOverflow(*pushedOut));
      }
    }
  };
  std::thread collection([&] { produce(1, 300); });
  // Joined before the flush so that samples 1 to 300 have all been posted by then.
  collection.join();
  reporter.flush(small, false);
  produce(301, 350);  // during the grace period
  reporter.flush(small, true);
  stop = true;
  ASSERT_TRUE(small.tryPost(testsupport::sampleAt(351)));  // wakes a reporter waiting for a sample
  reporterTask.join();
  reporter.flush(small, true);

  // Counts how often each time occurs in the spool. The size of 300 + 50 + 1 = 351 shows that none
  // was lost, and the count of one for each shows that none was written twice.
  std::map<std::int64_t, int> seen;
  for (std::int64_t t : rig.store->times()) ++seen[t];
  EXPECT_EQ(seen.size(), 351u);
  for (const auto& [t, n] : seen) EXPECT_EQ(n, 1) << t;
}

TEST(ReporterTally, EveryHourAndOnRequestWithWhatTheSpoolHolds) {
  using namespace std::chrono_literals;
  testsupport::ReporterRig rig;
  service::Reporter& reporter = rig.reporter();
  // Sets up the first period: one accepted, one failed and spooled, and one refused with 404,
  // which counts as failed but is not kept.
  rig.step(1000, platform::HttpResponse{201});
  rig.step(2000, platform::fail(std::string("refused")));
  rig.step(3000, platform::HttpResponse{404});
  rig.queue.post(std::make_shared<model::InputMetric>());  // nothing to upload: not counted
  reporter.step(rig.queue);
  // The store reports its own losses. As the tally line below shows, these are 2 by size, 3 by age
  // and 1 corrupt.
  rig.store->dropped = spool::Dropped{2, 3, 1};
  (void)reporter.keepOverflow(std::make_shared<model::InputMetric>());
  rig.logs.jov->clear();

  // One minute short of the period, so the accepted sample 5000 must not bring the tally line.
  rig.clock.advance(59min);
  rig.step(5000, platform::HttpResponse{201});
  EXPECT_EQ(
      rig.jovLinesButDebug(),
      (std::vector<LogLine>{
          kSuccess, infoLine("The service takes uploads again; spooled samples follow while no fresh sample waits")}))
      << "not an hour yet";
  rig.logs.jov->clear();
  rig.clock.advance(1min);
  // The hour is now full. The line comes out before this sample is dealt with, so its failure
  // belongs to the next period: the line counts 1000 and 5000 as accepted, 2000 and 3000 as
  // failed. The drops add up to 2 + 3 + 1 = 6.
  rig.step(6000, platform::fail(std::string("refused")));
  const std::string held = std::to_string(rig.bodyOf(2000).size());
  ASSERT_FALSE(rig.logs.jov->lines().empty());
  EXPECT_EQ(
      rig.logs.jov->lines().front(),
      infoLine("Samples in the last 60 min: 2 accepted, 2 failed, 1 spooled, 0 replayed, 6 dropped (2 by the size "
               "bound, 3 by age, 0 by status, 1 corrupt, 0 from the full queue, 0 at the exit); the spool holds 1 "
               "samples, " +
               held + " bytes"));
  EXPECT_EQ(rig.postedTimes().back(), 6000) << "the fresh sample before any replay";
  // A new period: the next line counts from here.
  rig.clock.advance(5min);
  // On request the line comes before an hour is over and names the minutes really covered. It
  // holds only sample 6000; the six drops already reported are not repeated, while the spool's
  // content is a current state and includes both 2000 and 6000.
  reporter.logTally();
  EXPECT_EQ(rig.logs.jov->lines().back().text,
            "Samples in the last 5 min: 0 accepted, 1 failed, 1 spooled, 0 replayed, 0 dropped (0 by the size bound, "
            "0 by age, 0 by status, 0 corrupt, 0 from the full queue, 0 at the exit); the spool holds 2 samples, " +
                std::to_string(rig.bodyOf(2000).size() + rig.bodyOf(6000).size()) + " bytes");
}

TEST(ReporterTally, WithoutASpoolOnlyTheTallyIsKept) {
  using namespace std::chrono_literals;
  testsupport::ReporterRig rig(false);
  service::Reporter& reporter = rig.reporter();
  // One answer for each of the three samples, in order. Both failures would be worth spooling, so
  // only the lack of a spool keeps them from being sent again.
  rig.transport.answers = {platform::fail(std::string("refused")), platform::HttpResponse{503},
                           platform::HttpResponse{201}};
  for (std::int64_t t : {1000, 2000, 3000}) rig.queue.post(testsupport::sampleAt(t));
  for (int i = 0; i < 3; ++i) reporter.step(rig.queue);
  EXPECT_FALSE(reporter.replaying());
  rig.logs.jov->clear();
  // The queue is already empty, so the flush neither logs nor counts anything.
  reporter.flush(rig.queue, true);
  (void)reporter.keepOverflow(testsupport::sampleAt(4000));
  rig.clock.advance(10min);
  reporter.logTally();
  // The drop from the full queue is sample 4000. The two failed uploads are not listed as dropped,
  // although nothing will send them again.
  EXPECT_EQ(rig.logs.jov->lines(),
            (std::vector<LogLine>{infoLine("Samples in the last 10 min: 1 accepted, 2 failed, 0 spooled, 0 replayed, 1 "
                                           "dropped (0 by the size bound, 0 by age, 0 by status, 0 corrupt, 1 from the "
                                           "full queue, 0 at the exit); no spool")}));
}

// Over the real store on disk: a refused connection keeps the upload
// body, which the next start finds and sends again, signed with the date
// of that moment.
TEST(ReporterSpool, RefusedUploadIsReplayedFromDiskSignedAfresh) {
  using namespace std::chrono_literals;
  testsupport::ReporterRig rig(false);
  const std::string where = rig.dir.file("spool");
  // Each call makes a new reporter over the same directory, as a restart of the process would.
  // Only what is on disk passes from one to the next.
  auto start = [&] {
    return std::make_unique<service::Reporter>(
        rig.general, rig.jov, rig.transports(), rig.clock, rig.catalogue, *rig.logs.jov,
        std::make_unique<service::Spooling>(
            std::make_unique<spool::DiskStore>(where, spool::Limits{}, rig.clock, *rig.logs.jov), where,
            *rig.logs.jov));
  };
  const std::int64_t collected = platform::wholeSecondMillis(rig.clock.now());
  {
    auto reporter = start();
    rig.transport.answers.push_back(platform::fail(std::string("connect: Connection refused")));
    rig.queue.post(testsupport::sampleAt(collected));
    // The connection fails, so the step leaves the upload body in the spool on disk. The first
    // reporter is then destroyed at the end of the block, before the second one opens the
    // directory.
    reporter->step(rig.queue);
    EXPECT_EQ(reporter->tally().spooled, 1u);
  }
  ASSERT_EQ(rig.transport.sent.size(), 1u);
  const std::string body = *rig.transport.sent[0].body;
  EXPECT_NE(body.find(std::to_string(collected)), std::string::npos) << body;

  // A new start: the spool on disk is found and replayed at once.
  rig.clock.advance(2h);
  auto reporter = start();
  EXPECT_TRUE(reporter->replaying());
  reporter->step(rig.queue);
  ASSERT_EQ(rig.transport.sent.size(), 2u);
  EXPECT_EQ(*rig.transport.sent[1].body, body) << "the same records, collection time included";
  // The date is that of the replay, two hours after the first attempt, while the body keeps the
  // time of collection. The date is signed, so the Authorization header has to differ as well.
  EXPECT_EQ(rig.transport.sent[1].header.get(utils::kDateHeader), "20261215T120000Z");
  EXPECT_NE(rig.transport.sent[1].header.get("Authorization"), rig.transport.sent[0].header.get("Authorization"));
  // Counts start at zero with the new reporter; the earlier failure and spooling stay with the old
  // one.
  EXPECT_EQ(reporter->tally(), (service::TallyCounts{.replayed = 1}));
  reporter->step(rig.queue);  // paced: finds the spool empty a second later
  reporter->step(rig.queue);
  EXPECT_FALSE(reporter->replaying());
  EXPECT_EQ(rig.transport.sent.size(), 2u);
}

// Takes requests and answers none until released, as a server that
// accepts and then stays silent does until the time limit ends it.
class HangingTransport : public platform::HttpTransport {
 public:
  tl::expected<platform::HttpResponse, platform::Error> send(const platform::HttpRequest& req) override {
    // The request is recorded and announced before the wait begins, so a test can know that an
    // upload is stuck. The wait gives up the mutex, which lets the other methods run meanwhile.
    std::unique_lock lock(mutex_);
    sent_.push_back(req);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return platform::fail(std::string("operation timed out"));
  }
  // Limited to ten seconds of real time: if the upload never comes, the test fails instead of
  // hanging. False means that the limit was reached.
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
    // Returns a copy made under the lock, as the sending thread may still add to the list.
    return sent_;
  }

 private:
  std::mutex mutex_;
  // Serves both waits, the one for a recorded call and the one for the release, which is why it is
  // signalled with notify_all.
  std::condition_variable changed_;
  std::vector<platform::HttpRequest> sent_;
  // Never set back: once released, later uploads fail at once without waiting.
  bool released_ = false;
};

// Hands out numbered samples and keeps an eye on every one of them.
class CountingCollector : public collectors::CollectorInterface {
 public:
  model::InputMetricPtr Collect(std::int64_t collectTime) override {
    auto s = sampleWith(collectTime, {{"cpu_util", 1}});
    // The lock is needed because the collection runs on a thread of its own while the test counts.
    std::lock_guard lock(mutex);
    made.push_back(s);
    return s;
  }
  // Counts the samples that someone still holds. An expired entry means that the last owner has
  // let go.
  std::size_t alive() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& w : made) n += w.expired() ? 0 : 1;
    return n;
  }
  std::mutex mutex;
  // Weak pointers watch the samples without keeping them; a shared pointer here would itself hold
  // the memory this test wants to see released.
  std::vector<std::weak_ptr<const model::InputMetric>> made;
};

TEST(ReporterStep, EndpointThatNeverAnswersNeitherBlocksCollectionNorGrowsMemory) {
  // Five collectors fill the queue in 20 minutes, so during the last ten of the 30 the oldest
  // samples have to be pushed out.
  constexpr std::size_t kCapacity = 100;
  constexpr int kMinutes = 30;  // the queue holds 20 minutes of samples
  testsupport::ReporterRig rig(false);
  auto data = std::make_shared<model::SampleQueue>(kCapacity);
  auto agData = std::make_shared<model::BatchQueue>(100);
  std::vector<std::shared_ptr<CountingCollector>> collectors;
  service::CollectorList list;
  for (int i = 0; i < 5; ++i) {
    // The same object goes into both lists: the schedule uses it through the interface, the test
    // keeps the concrete type to count its samples.
    collectors.push_back(std::make_shared<CountingCollector>());
    list.push_back(collectors.back());
  }
  const auto start = testsupport::utcTime(2026, 12, 15, 10, 1, 0);
  rig.clock.set(start);
  service::CollectSchedule schedule(list, data, agData, rig.clock, *rig.logs.jov);

  HangingTransport hanging;
  service::Reporter reporter(rig.general, rig.jov, testsupport::clientsThrough(hanging), rig.clock, rig.catalogue,
                             *rig.logs.jov);
  std::thread reporterTask([&] {
    // The first step hangs in its upload until the release. The other hundred empty the full queue
    // afterwards, and a further one would wait for a sample.
    for (std::size_t i = 0; i < 1 + kCapacity; ++i) reporter.step(*data);  // the hung one, then the queue's worth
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
    // A run that waited for the reporter would not end within ten seconds; a normal run does no
    // waiting.
    bool returned = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) hanging.release();  // lets the stuck run end so the test can report it
    run.join();
    if (!returned) break;
    ++finished;
    if (minute == 0) {
      // Makes sure that one sample has left the queue before it fills up. The counts after the
      // loop rely on exactly one sample being out.
      ASSERT_TRUE(hanging.waitForCalls(1));
    }
    // Takes away the finished batches, which would otherwise keep their samples alive and spoil
    // the count below.
    while (agData->tryTake()) {
    }
    EXPECT_LE(data->size(), kCapacity);
    // Queued samples, the one stuck in the upload, and the windows of at
    // most six runs: dropped samples are gone.
    EXPECT_LE(alive(), kCapacity + 1 + std::size_t{5} * 6) << "minute " << minute;
    rig.clock.advance(std::chrono::seconds(60));
  }
  EXPECT_EQ(finished, kMinutes) << "a collection run waited on the reporter";
  // 150 samples were made, one is in the hung upload and 100 are queued, which leaves 49 dropped.
  EXPECT_EQ(schedule.droppedSamples(), kMinutes * 5 - 1 - kCapacity);
  // The run at the thirtieth minute ended with a hand-over, so the collection windows hold nothing
  // and only 100 + 1 samples are left.
  EXPECT_EQ(alive(), kCapacity + 1) << "after a hand-over only the queue and the hung upload hold samples";
  EXPECT_EQ(schedule.counter(), 0);
  for (const auto& line : rig.logs.jov->lines()) EXPECT_EQ(line.text.find("skipped"), std::string::npos);

  // Must come before the join, as the reporter's thread cannot end while its upload hangs.
  hanging.release();
  reporterTask.join();
  auto sent = hanging.sent();
  ASSERT_EQ(sent.size(), 1 + kCapacity);
  // Turns the collection time in a body back into the number of the run. The searched text is 15
  // characters long, so the digits start right behind it.
  auto minuteOf = [&](const platform::HttpRequest& r) {
    auto body = *r.body;
    auto at = body.find("\"collect_time\":") + 15;
    auto ms = std::stoll(body.substr(at));
    return (ms - platform::wholeSecondMillis(start)) / 60000;
  };
  EXPECT_EQ(minuteOf(sent[0]), 0);
  // The 49 dropped are the four left from minute 0 and the five of each minute from 1 to 9, so the
  // queue begins with minute 10, that is 30 - 100 / 5.
  EXPECT_EQ(minuteOf(sent[1]), kMinutes - kCapacity / 5) << "the oldest waiting samples were the ones dropped";
  EXPECT_EQ(minuteOf(sent.back()), kMinutes - 1);
  EXPECT_EQ(data->size(), 0u);
}

// The project comes from one file and the endpoint from the other, with the version segment
// between them. The path passed in brings its own leading slash.
TEST(BuildUrl, JoinsEndpointProjectAndPathFromTheConfigurations) {
  testsupport::TestAgent t;
  t.dir.write("conf.json", R"({"InstanceId":"i","ProjectId":"p-1","AccessKey":"a","SecretKey":"s","RegionId":"r"})");
  t.dir.write("conf_jov.json", R"({"Endpoint":"https://127.0.0.1:8443"})");
  EXPECT_EQ(t.agent.url("/metric-data"), "https://127.0.0.1:8443/V1.0/p-1/metric-data");
}

}  // namespace
