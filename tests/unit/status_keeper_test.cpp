// The state record as the reporter and the schedule feed it: what each
// upload's end makes of it, the STATUS line after a run's uploads, the
// file on disk (mode, atomic, no secret) and its JSON form read back.

#include "status/keeper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "jov/service/reporter.h"
#include "platform/error.h"
#include "status/record.h"
#include "support/reporter_rig.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReporterRig;

// Feeds a status::Keeper the way the agent would and checks the record it leaves in the rig's
// directory. A test announces a run with collected(), ends its uploads through the rig's reporter,
// which passes them to the keeper hooked in by watchWith(), then parses the file and compares it.
// The rig's clock stands still unless a test advances it, starting at 10:00:00, so ages and run
// lines come out exact. The last two tests leave the keeper aside and take the JSON form of
// status::Record alone.
constexpr std::int64_t kPid = 4242;

// A reporter rig with a keeper watching it, its record in the rig's
// directory.
struct Watched {
  // The keeper needs the rig's directory, clock and log, so the rig is built first. The run sink
  // captures this, so a Watched must stay where it was constructed.
  explicit Watched(bool withSpool) : rig(withSpool) {
    keeper = std::make_unique<status::Keeper>(
        status::Keeper::Setup{rig.dir.path(), "1.0.0", kPid, rig.clock, *rig.logs.common});
    // Two different fixed numbers, so that full and resumed handshakes swapped on the way to the
    // file would show.
    keeper->setHandshakeProbe([] { return status::Handshakes{2, 3}; });
    keeper->setRunSink([this](const std::string& line) { runLines.push_back(line); });
    rig.reporter().watchWith(*keeper);
  }
  std::int64_t now() { return platform::wholeSecondMillis(rig.clock.now()); }
  // One collection run of one sample, now, answered so.
  void run(tl::expected<platform::HttpResponse, platform::Error> answer) {
    // The time is read once, so the collection and the upload carry the same stamp. collected()
    // comes first: it tells the keeper how many uploads to expect, and the end of the last one
    // completes the run.
    std::int64_t t = now();
    keeper->collected(t, 1);
    rig.step(t, std::move(answer));
  }
  // Parses the file anew at each call, so it shows what was last written and not what the keeper
  // holds in memory. A record that does not parse fails the test but yields a default Record, so
  // callers never dereference an empty result.
  status::Record onDisk() const {
    auto r = status::parseRecord(rig.dir.read(status::kRecordName));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : status::Record{};
  }

  // Members are destroyed in reverse order: the keeper goes before the rig whose clock and log it
  // was set up with.
  ReporterRig rig;
  std::unique_ptr<status::Keeper> keeper;
  std::vector<std::string> runLines;
};

// The record shows the route the reporter tells: the proxy and the upload
// offset of the configurations in use.
TEST(StatusKeeper, TheRouteIsTheOneTheReporterTells) {
  ReporterRig rig(true);
  // Written after the rig was built, so the values come into use only with the reload below.
  rig.dir.write("conf_jov.json",
                R"({"Endpoint":"http://127.0.0.1:9","Proxy":"http://proxy.example:3128","UploadOffset":17})");
  ASSERT_TRUE(rig.jov.reload());
  status::Keeper keeper(status::Keeper::Setup{rig.dir.path(), "1.0.0", kPid, rig.clock, *rig.logs.common});
  rig.reporter().watchWith(keeper);
  status::Record r = keeper.snapshot();
  EXPECT_EQ(r.proxy, "http://proxy.example:3128");
  EXPECT_EQ(r.uploadOffsetSeconds, 17);
  ASSERT_TRUE(r.spool);
  EXPECT_EQ(r.spool->entries, 0u);
}

TEST(StatusKeeper, OkAfterAnAcceptedRunAndSaysSoOnce) {
  Watched w(true);
  // With no run yet, an explicit write() is what puts a first record on disk.
  w.keeper->write();
  EXPECT_EQ(w.onDisk().state, status::State::starting);
  w.run(platform::HttpResponse{201});
  status::Record r = w.onDisk();
  EXPECT_EQ(r.state, status::State::ok);
  EXPECT_EQ(r.pid, kPid);
  // The clock has not moved since the run, so now() is still the time the upload ended.
  EXPECT_EQ(r.lastSuccess, w.now());
  ASSERT_TRUE(r.lastUpload);
  EXPECT_EQ(r.lastUpload->status, 201);
  EXPECT_FALSE(r.lastFailure);
  EXPECT_EQ(r.lastHour, (status::Counts{.collected = 1, .uploaded = 1}));
  EXPECT_EQ(r.proxy, std::nullopt) << "direct";
  EXPECT_EQ(r.uploadOffsetSeconds, std::nullopt) << "no offset";
  ASSERT_TRUE(r.handshakes);
  EXPECT_EQ(r.handshakes->full, 2U);
  EXPECT_EQ(r.handshakes->resumed, 3U);
  ASSERT_TRUE(r.spool);
  EXPECT_EQ(r.spool->entries, 0U);
  // Comparing the whole vector also proves that the early write() produced no run line of its own.
  EXPECT_EQ(w.runLines, std::vector<std::string>{"ok: 1 uploads at 10:00:00 accepted; spool empty"});
}

// From the stop signal on, the record says "stopping" whatever the uploads
// do, and is written at once.
TEST(StatusKeeper, StoppingFromTheSignalToTheExit) {
  Watched w(true);
  w.run(platform::HttpResponse{201});
  ASSERT_EQ(w.onDisk().state, status::State::ok);
  w.keeper->stopping();
  EXPECT_EQ(w.onDisk().state, status::State::stopping);
  w.rig.clock.advance(std::chrono::seconds(1));
  w.run(platform::HttpResponse{201});  // an upload that ends during the grace
  EXPECT_EQ(w.onDisk().state, status::State::stopping);
  // rfind with position 0 can match only at the very start, which makes this a "begins with" test.
  EXPECT_EQ(w.runLines.back().rfind("stopping: ", 0), 0u) << w.runLines.back();
}

// One failed answer and what the record and the run line make of it. A status of 0 means that no
// HTTP answer came; spooled is the hour's count, 0 without a spool.
struct FailureCase {
  const char* name;
  bool withSpool;
  tl::expected<platform::HttpResponse, platform::Error> answer;
  status::State state;
  long status;
  status::Reason reason;
  std::uint64_t spooled;
  const char* runLine;
};

TEST(StatusKeeper, AFailedRunAfterASuccessNamesItsReason) {
  const std::string farDate = "Tue, 15 Dec 2026 10:21:00 GMT";  // 20 minutes ahead of the rig's clock
  // The two 401 rows differ only in the server's date. At the failing run the rig's clock reads
  // 10:01:00, so 10:21:00 is 1200 s off and blames the clock, while 10:01:00 is 0 s off and stays
  // a plain 4xx.
  const FailureCase cases[] = {
      {"503 with a spool", true, platform::HttpResponse{503}, status::State::degraded, 503, status::Reason::serverError,
       1, "degraded: 0 uploads at 10:01:00 accepted, 1 failed (503, 5xx); spool holds 1 samples"},
      {"503 without a spool", false, platform::HttpResponse{503}, status::State::degraded, 503,
       status::Reason::serverError, 0, "degraded: 0 uploads at 10:01:00 accepted, 1 failed (503, 5xx); no spool"},
      {"refused connection", false,
       platform::fail("POST http://127.0.0.1:9/x: Connection refused", platform::ErrorKind::connection),
       status::State::degraded, 0, status::Reason::connection, 0,
       "degraded: 0 uploads at 10:01:00 accepted, 1 failed (connection); no spool"},
      {"401 with the clock 20 minutes off", false, platform::HttpResponse{401, farDate}, status::State::degraded, 401,
       status::Reason::clockProblem, 0,
       "degraded: 0 uploads at 10:01:00 accepted, 1 failed (401, clock problem); no spool"},
      {"401 with the clock right", false, platform::HttpResponse{401, "Tue, 15 Dec 2026 10:01:00 GMT"},
       status::State::degraded, 401, status::Reason::clientError, 0,
       "degraded: 0 uploads at 10:01:00 accepted, 1 failed (401, 4xx); no spool"},
  };
  // Each case gets a fresh rig and keeper, so counts and run lines start from nothing. The
  // accepted run at 10:00:00 gives the first line, the failing one at 10:01:00 the second.
  for (const auto& c : cases) {
    Watched w(c.withSpool);
    w.run(platform::HttpResponse{201});
    w.rig.clock.advance(1min);
    w.run(c.answer);
    status::Record r = w.onDisk();
    // A success within ten minutes: data still arrives.
    EXPECT_EQ(status::stateName(r.state), status::stateName(c.state)) << c.name;
    ASSERT_TRUE(r.lastFailure) << c.name;
    EXPECT_EQ(r.lastFailure->status, c.status) << c.name;
    // Names are compared instead of enum values so that a mismatch prints readable text.
    EXPECT_EQ(status::reasonName(r.lastFailure->reason), status::reasonName(c.reason)) << c.name;
    EXPECT_EQ(r.lastHour.failed, 1U) << c.name;
    EXPECT_EQ(r.lastHour.spooled, c.spooled) << c.name;
    // Must stop the test when a line is missing, as the next check indexes element 1.
    ASSERT_EQ(w.runLines.size(), 2U) << c.name;
    EXPECT_EQ(w.runLines[1], c.runLine) << c.name;
  }
}

TEST(StatusKeeper, FailingWithoutASuccessUnlessTheSpoolKeepsTheData) {
  for (bool withSpool : {true, false}) {
    Watched w(withSpool);
    w.run(platform::HttpResponse{503});
    // After a first failure with no success to lean on, only the spool makes the difference: with
    // it the data is kept and the state is degraded, without it failing.
    EXPECT_EQ(w.onDisk().state, withSpool ? status::State::degraded : status::State::failing) << withSpool;
    // Three minutes on, still nothing taken: failing either way.
    for (int i = 0; i < 3; ++i) {
      // Runs fail at 10:01, 10:02 and 10:03. With the one at 10:00 that makes 4 failures, the last
      // of them three minutes after the first attempt, when a spool no longer holds the state at
      // degraded.
      w.rig.clock.advance(1min);
      w.run(platform::HttpResponse{503});
    }
    status::Record r = w.onDisk();
    EXPECT_EQ(r.state, status::State::failing) << withSpool;
    EXPECT_EQ(r.lastHour.failed, 4U) << withSpool;
  }
}

TEST(StatusKeeper, RecoversToOkAndReplaysCountWithTheSpoolsOldestAge) {
  Watched w(true);
  w.run(platform::HttpResponse{503});
  const std::int64_t spooledAt = w.now();
  w.rig.clock.advance(1min);
  w.run(platform::HttpResponse{503});
  w.rig.clock.advance(1min);
  // Reading does not refresh the file: it was last written at 10:01, when the oldest sample, from
  // 10:00, was 60 s old. That the clock now says 10:02 does not turn this into 120.
  status::Record r = w.onDisk();
  ASSERT_TRUE(r.spool);
  EXPECT_EQ(r.spool->entries, 2U);
  EXPECT_EQ(r.spool->oldestAgeSeconds, 60);

  w.run(platform::HttpResponse{201});  // the service is back: replay starts
  EXPECT_EQ(w.onDisk().state, status::State::ok);
  w.rig.reporter().step(w.rig.queue);  // replays the oldest
  r = w.onDisk();
  EXPECT_EQ(r.lastHour.replayed, 1U);
  ASSERT_TRUE(r.lastUpload);
  EXPECT_TRUE(r.lastUpload->replay);
  EXPECT_EQ(r.lastUpload->collectTime, spooledAt);
  EXPECT_EQ(r.spool->entries, 1U);
  // Again 60, but for another sample: the one from 10:00 has been replayed, and the one from 10:01
  // is now the oldest at 10:02.
  EXPECT_EQ(r.spool->oldestAgeSeconds, 60);
  EXPECT_EQ(r.state, status::State::ok);
}

// Two writes a run (the collection and the run's end) rather than one
// per upload; a failure is written the moment it happens.
TEST(StatusKeeper, WritesAtTheRunsEndAndAtEachFailureNotAtEveryAcceptedUpload) {
  Watched w(false);
  const std::int64_t t = w.now();
  // Announces three samples, so the run stays open until three uploads have ended.
  w.keeper->collected(t, 3);
  const std::string collectedText = w.rig.dir.read(status::kRecordName);
  EXPECT_EQ(w.onDisk().lastHour.collected, 3U);

  w.rig.step(t, platform::HttpResponse{201});
  // The accepted upload has changed the uploaded count in memory, so a rewrite here would alter
  // the text even with the clock at rest.
  EXPECT_EQ(w.rig.dir.read(status::kRecordName), collectedText) << "rewritten after an accepted upload mid-run";

  w.rig.step(t, platform::HttpResponse{503});
  status::Record r = w.onDisk();
  ASSERT_TRUE(r.lastFailure) << "a failure waits for the run's end";
  EXPECT_EQ(r.lastFailure->status, 503);
  // The write caused by the failure also carries the earlier success, which had not reached the
  // disk until now.
  EXPECT_EQ(r.lastHour.uploaded, 1U);
  // Two of three uploads have ended, so the run has no line yet.
  EXPECT_TRUE(w.runLines.empty());

  // The third end completes the run, which brings both the write and the single run line, with one
  // failure among the three.
  w.rig.step(t, platform::HttpResponse{201});
  r = w.onDisk();
  EXPECT_EQ(r.lastHour.uploaded, 2U) << "the run's end is not written";
  EXPECT_EQ(r.lastSuccess, t);
  EXPECT_EQ(w.runLines,
            std::vector<std::string>{"degraded: 2 uploads at 10:00:00 accepted, 1 failed (503, 5xx); no spool"});
}

TEST(StatusKeeper, DroppedSamplesMakeItFailing) {
  Watched w(false);
  w.run(platform::HttpResponse{201});
  // Without a spool there is nowhere to keep the sample, so the call returns false and the sample
  // counts as dropped.
  EXPECT_FALSE(w.rig.reporter().keepOverflow(testsupport::sampleAt(w.now())));
  // The test asks for the write itself, so it proves nothing about when a drop reaches the disk
  // unaided.
  w.keeper->write();
  status::Record r = w.onDisk();
  EXPECT_EQ(r.lastHour.dropped, 1U);
  // The accepted upload a moment ago does not help: lost data outweighs a recent success.
  EXPECT_EQ(r.state, status::State::failing);
}

TEST(StatusKeeper, TheFileIsReplacedWholeReadableOnlyByUserAndGroupWithoutSecrets) {
  Watched w(true);
  w.run(platform::fail("POST https://svc/x: SSL certificate problem", platform::ErrorKind::tls));
  struct stat st {};
  ASSERT_EQ(::stat(w.rig.dir.file(status::kRecordName).c_str(), &st), 0);
  // The mask strips the file type bits from st_mode. What remains is read and write for the owner,
  // read for the group and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0640U);
  // Nothing but the record and the rig's own files: no temporary left.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(w.rig.dir.path())) names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"conf.json", "conf_jov.json", "status.json"}));
  const std::string text = w.rig.dir.read(status::kRecordName);
  // The rig's conf.json signs with the access key "AK" and the secret key "secret".
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // Searched with its quotes, so that the two letters inside some longer word do not count as a
  // hit.
  EXPECT_EQ(text.find("\"AK\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"reason\":\"TLS\""), std::string::npos) << text;
}

TEST(StatusKeeper, ProgressNeedsBothTheScheduleAndTheReporter) {
  Watched w(false);
  w.run(platform::HttpResponse{201});
  EXPECT_TRUE(w.keeper->progressing());
  // 61 s without a turn is too long for the reporter, so the fresh collection alone does not count
  // as progress.
  w.rig.clock.advance(61s);
  w.keeper->collected(w.now(), 1);
  EXPECT_FALSE(w.keeper->progressing()) << "the reporter has not turned for a minute";
  w.keeper->turned();
  EXPECT_TRUE(w.keeper->progressing());
  // From here the reporter turns at each step and only the collection ages: 50 + 50 = 100 s still
  // passes, 20 s more make 120 s and do not.
  w.rig.clock.advance(50s);
  w.keeper->turned();
  w.rig.clock.advance(50s);
  w.keeper->turned();
  EXPECT_TRUE(w.keeper->progressing()) << "a collection 100 s ago";
  w.rig.clock.advance(20s);
  w.keeper->turned();
  EXPECT_FALSE(w.keeper->progressing()) << "no collection for two minutes";
}

TEST(StatusRecord, ReadsBackWhatItWrites) {
  status::Record r;
  r.version = "1.0.0";
  r.pid = 77;
  r.startTime = 1'000;
  r.writeTime = 2'000;
  r.state = status::State::degraded;
  r.lastCollection = 1'500;
  r.firstAttempt = 1'600;
  // The detail holds quotes and a line break, which must be escaped in JSON and come back
  // unchanged.
  r.lastUpload = status::UploadEnd{1'700, 1'000, true, 0, status::Reason::timeout, "timed out \"x\"\n"};
  r.lastFailure = r.lastUpload;
  // Six different counts, and the reverse order for the ten minutes, so that a swapped pair or
  // window shows up.
  r.lastHour = {1, 2, 3, 4, 5, 6};
  r.lastTenMinutes = {6, 5, 4, 3, 2, 1};
  r.latestRunFailed = true;
  r.spool = status::SpoolView{3, 12288, std::nullopt};
  r.lastReload = status::Reload{1'800, false, "conf.json did not load"};
  r.uploadOffsetSeconds = 17;
  r.handshakes = status::Handshakes{2, 40};
  auto back = status::parseRecord(status::toJson(r));
  ASSERT_TRUE(back) << back.error().message();
  // Two equal texts would hide a field that toJson leaves out, hence the direct checks on the
  // parsed record below.
  EXPECT_EQ(status::toJson(*back), status::toJson(r));
  EXPECT_EQ(back->lastUpload->detail, "timed out \"x\"\n");
  EXPECT_EQ(back->handshakes->resumed, 40U);

  // Values that are not set take two forms: handshakes and the upload offset lose their key, while
  // the spool keeps its key with null.
  status::Record bare;
  const std::string text = status::toJson(bare);
  EXPECT_EQ(text.find("handshakes"), std::string::npos);
  EXPECT_EQ(text.find("upload_offset_seconds"), std::string::npos);
  EXPECT_NE(text.find("\"spool\":null"), std::string::npos);
}

TEST(StatusRecord, RefusesWhatItDidNotWrite) {
  const std::string good = status::toJson(status::Record{});
  // Swaps one piece of a valid record. If the piece is not found, replace() gets npos and throws,
  // so a change of the JSON form cannot quietly turn a case into a test of the unchanged text.
  auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The last row keeps the braces balanced by moving the old object under "x", so the text is
  // still valid JSON and the refusal comes from the type of last_hour.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty"},
      {"[1]", "not an object"},
      {replaced("\"state\":\"starting\"", "\"state\":\"fine\""), "\"state\" is not a known name"},
      {replaced("\"pid\":0", "\"pid\":\"0\""), "\"pid\" is not an integer"},
      {replaced("\"last_hour\":{", "\"last_hour\":null,\"x\":{"), "\"last_hour\" is not an object"},
  };
  for (const auto& [text, why] : cases) {
    auto r = status::parseRecord(text);
    EXPECT_FALSE(r) << why;
    // Only reasons that begin with a quoted field name are looked for in the message; the first
    // two are mere labels.
    if (!r && why.front() == '"') {
      EXPECT_NE(r.error().message().find(why), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
