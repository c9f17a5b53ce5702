#include "jov/service/offset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "jov/config/config.h"
#include "jov/service/reporter.h"
#include "support/fake_time.h"
#include "support/reporter_rig.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using jov::config::UploadOffset;
using Mode = jov::config::UploadOffset::Mode;

struct OffsetValue {
  const char* json;  // the value of "UploadOffset", or "" for no key
  bool loads;
  UploadOffset offset{};
};

TEST(UploadOffsetSetting, ValuesAndBadValues) {
  const OffsetValue cases[] = {
      {"", true, {}},
      {"null", true, {}},
      {R"("off")", true, {}},
      {R"("auto")", true, {Mode::automatic, 0}},
      {"0", true, {Mode::fixed, 0}},
      {"17", true, {Mode::fixed, 17}},
      {"17.0", true, {Mode::fixed, 17}},
      {"50", true, {Mode::fixed, 50}},
      {"51", false},
      {"-1", false},
      {"2.5", false},
      {"1e1", true, {Mode::fixed, 10}},
      {R"("Auto")", false},
      {R"("17")", false},
      {R"("")", false},
      {"true", false},
      {"[]", false},
      {"{}", false},
  };
  for (const auto& c : cases) {
    std::string text = R"({"Endpoint": "https://x.example.com")";
    if (*c.json != '\0') text += std::string(R"(, "UploadOffset": )") + c.json;
    text += "}";
    auto r = jov::config::decodeJovConfig(text);
    ASSERT_EQ(r.has_value(), c.loads) << c.json;
    if (r) {
      EXPECT_EQ(r->Offset, c.offset) << c.json;
    } else {
      EXPECT_NE(r.error().message().find("UploadOffset"), std::string::npos) << r.error().message();
    }
  }
  // The key matches in any letter case, as every key does.
  auto lower = jov::config::decodeJovConfig(R"({"Endpoint": "https://x.example.com", "uploadoffset": "auto"})");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->Offset.mode, Mode::automatic);
}

TEST(UploadOffsetSetting, ABadValueAtAReloadKeepsTheFileInUse) {
  testsupport::ReporterRig rig;
  rig.setUploadOffset("20");
  rig.dir.write("conf_jov.json", R"({"Endpoint":"http://127.0.0.1:9","UploadOffset":"soon"})");
  EXPECT_FALSE(rig.jov.reload());
  EXPECT_EQ(rig.jov.get()->Offset, (UploadOffset{Mode::fixed, 20}));
  EXPECT_EQ(rig.reporter().uploadOffset(), std::optional<std::chrono::seconds>(20s));
}

// The published FNV-1a test vectors, and offsets pinned once (worked out
// apart from this code by the definition in offset.h): a change to the
// function would move every host of a fleet to another second at the next
// upgrade.
TEST(AutoUploadOffset, StableFunction) {
  EXPECT_EQ(service::fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(service::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(service::fnv1a64("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(service::fnv1a64("bar", service::fnv1a64("foo")), service::fnv1a64("foobar"));

  const auto a = service::autoUploadOffset("4c4c4544003510", "web-01", "AK0001");
  EXPECT_EQ(a, service::autoUploadOffset("4c4c4544003510", "web-01", "AK0001"));
  EXPECT_EQ(a.count(), 31);
  EXPECT_EQ(service::autoUploadOffset("", "", "").count(), 33);
}

// Many hosts: every second of [4, 54) is used, none much more than
// another, whichever of the three inputs tells the hosts apart.
TEST(AutoUploadOffset, SpreadOverManyHosts) {
  constexpr int kHosts = 20000;  // 400 a second: a quarter off the mean is five standard deviations
  const double mean = static_cast<double>(kHosts) / service::kAutoOffsetSpan;
  struct Fleet {
    const char* name;
    std::function<std::chrono::seconds(int)> offsetOf;
  };
  const Fleet fleets[] = {
      {"distinct keys, one image, one name",
       [](int i) { return service::autoUploadOffset("0123456789abcdef", "localhost", "AK" + std::to_string(i)); }},
      {"distinct names, one image, one key",
       [](int i) { return service::autoUploadOffset("0123456789abcdef", "node-" + std::to_string(i), "AK"); }},
      {"distinct machine ids",
       [](int i) { return service::autoUploadOffset(std::to_string(i * 7919), "localhost", "AK"); }},
  };
  for (const auto& fleet : fleets) {
    std::map<std::int64_t, int> perSecond;
    for (int i = 0; i < kHosts; ++i) ++perSecond[fleet.offsetOf(i).count()];
    ASSERT_EQ(perSecond.size(), static_cast<std::size_t>(service::kAutoOffsetSpan)) << fleet.name;
    EXPECT_EQ(perSecond.begin()->first, service::kAutoOffsetFirst) << fleet.name;
    EXPECT_EQ(perSecond.rbegin()->first, service::kAutoOffsetFirst + service::kAutoOffsetSpan - 1) << fleet.name;
    for (const auto& [second, n] : perSecond) {
      EXPECT_GT(n, 0.75 * mean) << fleet.name << ": second " << second;
      EXPECT_LT(n, 1.25 * mean) << fleet.name << ": second " << second;
    }
  }
  // The zero byte after each input: moving text from one input to the
  // next gives another host.
  int same = 0;
  for (int i = 0; i < 200; ++i) {
    std::string k = "K" + std::to_string(i);
    same += service::autoUploadOffset("m", "h" + k, "") == service::autoUploadOffset("m", "h", k) ? 1 : 0;
  }
  EXPECT_LT(same, 20);
}

TEST(AutoUploadOffset, OffsetInUseAndHowItIsSaid) {
  const service::HostIdentity host{"abc", "web-01"};
  EXPECT_EQ(service::uploadOffsetInUse({}, host, "AK"), std::nullopt);
  EXPECT_EQ(service::uploadOffsetInUse({Mode::fixed, 50}, host, "AK"), std::optional<std::chrono::seconds>(50s));
  const auto automatic = service::autoUploadOffset("abc", "web-01", "AK");
  EXPECT_EQ(service::uploadOffsetInUse({Mode::automatic, 0}, host, "AK"), automatic);
  EXPECT_EQ(service::describeOffsetInUse({}, host, "AK"), "off");
  EXPECT_EQ(service::describeOffsetInUse({Mode::fixed, 7}, host, "AK"), "7 s (fixed)");
  EXPECT_EQ(service::describeOffsetInUse({Mode::automatic, 0}, host, "AK"),
            std::to_string(automatic.count()) + " s (auto)");
}

// A host keeps its lifetime; a fleet's lifetimes cover the whole span
// evenly, and hosts that share an upload second still differ in it.
TEST(ConnectionLifetime, StableAndSpreadApartFromTheOffset) {
  const service::HostIdentity host{"4c4c4544003510", "web-01"};
  const auto a = service::connectionLifetime(host, "AK0001");
  EXPECT_EQ(a, service::connectionLifetime(host, "AK0001"));
  EXPECT_EQ(a.count(), 1502);

  constexpr int kHosts = 6000;  // 100 a ten-second bucket
  std::map<std::int64_t, int> perBucket;
  std::map<std::int64_t, std::set<std::int64_t>> lifetimesAtOffset;
  for (int i = 0; i < kHosts; ++i) {
    const service::HostIdentity h{"0123456789abcdef", "node-" + std::to_string(i)};
    const auto life = service::connectionLifetime(h, "AK");
    ASSERT_GE(life, service::kLifetimeFirst);
    ASSERT_LT(life, service::kLifetimeFirst + service::kLifetimeSpan);
    ++perBucket[(life - service::kLifetimeFirst).count() / 10];
    lifetimesAtOffset[service::autoUploadOffset(h.machineId, h.hostName, "AK").count()].insert(life.count() / 60);
  }
  ASSERT_EQ(perBucket.size(), static_cast<std::size_t>(service::kLifetimeSpan.count() / 10));
  for (const auto& [bucket, n] : perBucket) {
    EXPECT_GT(n, 55) << "bucket " << bucket;  // 100 +- 4.5 standard deviations
    EXPECT_LT(n, 145) << "bucket " << bucket;
  }
  // Every upload second sees every minute of the span.
  for (const auto& [offset, minutes] : lifetimesAtOffset) {
    EXPECT_EQ(minutes.size(), static_cast<std::size_t>(service::kLifetimeSpan.count() / 60)) << "offset " << offset;
  }
}

TEST(HostIdentity, MachineIdFromEtcElseDbusTrimmed) {
  testsupport::TempDir root;
  EXPECT_EQ(service::readHostIdentity(root.path()).machineId, "");
  std::filesystem::create_directories(root.file("var/lib/dbus"));
  root.write("var/lib/dbus/machine-id", "dbus-id\n");
  EXPECT_EQ(service::readHostIdentity(root.path()).machineId, "dbus-id");
  std::filesystem::create_directories(root.file("etc"));
  root.write("etc/machine-id", "\n");  // empty on an image made to be cloned
  EXPECT_EQ(service::readHostIdentity(root.path() + "/").machineId, "dbus-id");
  root.write("etc/machine-id", "  0123abcd\n");
  service::HostIdentity id = service::readHostIdentity(root.path());
  EXPECT_EQ(id.machineId, "0123abcd");
  EXPECT_FALSE(id.hostName.empty());
}

// ---- The reporter with an offset, on the fake clock ------------------------

const platform::WallTime kMinuteStart = testsupport::utcTime(2026, 12, 15, 10, 0, 0);
const std::int64_t kT0 = platform::wholeSecondMillis(kMinuteStart);

// A reporter whose clock is `after` into the minute of kT0, with the five
// samples of that minute queued; notes when each upload starts.
struct OffsetRig {
  explicit OffsetRig(const std::string& offset, std::chrono::seconds after, bool withSpool = true) : rig(withSpool) {
    rig.clock.set(kMinuteStart + after);
    rig.setUploadOffset(offset);
    for (int i = 0; i < 5; ++i) rig.queue.post(testsupport::sampleAt(kT0));
    rig.transport.whileSending = [this] { sentAt.push_back(rig.clock.now() - kMinuteStart); };
  }
  service::Reporter& reporter() { return rig.reporter(); }
  void steps(int n) {
    for (int i = 0; i < n; ++i) reporter().step(rig.queue);
  }
  testsupport::ReporterRig rig;
  std::vector<platform::WallClock::duration> sentAt;
};

TEST(ReporterOffset, TheMinutesSamplesWaitForTheirSecondThenGoBackToBack) {
  struct Case {
    const char* offset;
    std::chrono::seconds clockAt;  // into the samples' minute when the reporter looks
    std::vector<std::chrono::nanoseconds> sleeps;
    std::chrono::seconds sentAt;
  };
  const Case cases[] = {
      {"20", 4s, {16s}, 20s},       // one wait, to the second
      {"50", 1s, {30s, 19s}, 50s},  // waits of at most kIdlePoll: two in a minute, not five
      {"3", 4s, {}, 4s},            // the second has passed: at once
      {R"("off")", 1s, {}, 1s},     // as soon as collected
      {"50", 70s, {}, 70s},         // a minute late already: at once
      {"0", 0s, {}, 0s},            //
      {"20", -5s, {}, -5s},         // collected "later" than now (clock set back): at once
  };
  for (const auto& c : cases) {
    OffsetRig r(c.offset, c.clockAt);
    r.steps(5 + static_cast<int>(c.sleeps.size()));
    SCOPED_TRACE(std::string(c.offset) + " at " + std::to_string(c.clockAt.count()) + " s");
    EXPECT_EQ(r.rig.postedTimes(), std::vector<std::int64_t>(5, kT0));
    EXPECT_EQ(r.rig.clock.sleeps(), c.sleeps);
    EXPECT_EQ(r.sentAt, std::vector<platform::WallClock::duration>(5, c.sentAt));
  }
}

// With a spool, a minute's samples are written to it while they wait for
// their second, so that a crash then loses nothing; the upload's end
// decides whether they stay, and nothing is written twice.
TEST(ReporterOffset, TheWaitingMinuteIsHeldInTheSpoolUntilItsUploadEnds) {
  using Answer = tl::expected<platform::HttpResponse, platform::Error>;
  struct Case {
    const char* name;
    std::optional<Answer> answer;  // none: a shutdown during the wait
    std::size_t left;              // entries the spool keeps
  };
  const Case cases[] = {
      {"accepted", Answer(platform::HttpResponse{201}), 0},
      {"503: worth a later try", Answer(platform::HttpResponse{503}), 5},
      {"no response", Answer(platform::fail(std::string("connection refused"))), 5},
      {"400: refused for good", Answer(platform::HttpResponse{400}), 0},
      {"a shutdown during the wait", std::nullopt, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ReporterRig rig;
    rig.clock.set(kMinuteStart + 4s);
    rig.setUploadOffset("20");
    for (int i = 0; i < 5; ++i) {
      auto sample = testsupport::sampleAt(kT0);
      rig.reporter().holdDurably(sample);
      rig.queue.post(sample);
    }
    EXPECT_EQ(rig.store->times(), std::vector<std::int64_t>(5, kT0)) << "held while they wait";
    EXPECT_EQ(rig.reporter().tally().spooled, 0u) << "not spooled yet";
    if (!c.answer) {
      rig.reporter().flush(rig.queue, true);
      EXPECT_EQ(rig.logs.jov->count("5 pending samples spooled before the exit"), 1u);
    } else {
      for (int i = 0; i < 5; ++i) rig.transport.answers.push_back(*c.answer);
      rig.clock.set(kMinuteStart + 20s);
      for (int i = 0; i < 5; ++i) rig.reporter().step(rig.queue);
      EXPECT_EQ(rig.postedTimes(), std::vector<std::int64_t>(5, kT0)) << "each once, none replayed";
    }
    EXPECT_EQ(rig.store->times(), std::vector<std::int64_t>(c.left, kT0));
    EXPECT_EQ(rig.reporter().tally().spooled, c.left);
  }
}

// A replay sends what was spooled before, never a sample held while it
// waits: that one goes as a fresh upload at its second.
TEST(ReporterOffset, AReplayStopsAtTheSamplesHeldWhileTheyWait) {
  testsupport::ReporterRig rig;
  rig.clock.set(kMinuteStart + 4s);
  rig.setUploadOffset("20");
  ASSERT_TRUE(rig.store->append(1000, rig.bodyOf(1000)));
  rig.pacing.replayStart = [] { return std::chrono::milliseconds(0); };
  auto sample = testsupport::sampleAt(kT0);
  rig.reporter().holdDurably(sample);
  rig.queue.post(sample);
  ASSERT_TRUE(rig.reporter().replaying());
  for (int i = 0; i < 3; ++i) rig.reporter().step(rig.queue);
  EXPECT_EQ(rig.postedTimes(), (std::vector<std::int64_t>{1000}));
  EXPECT_FALSE(rig.reporter().replaying());
  rig.clock.set(kMinuteStart + 20s);
  rig.reporter().step(rig.queue);
  EXPECT_EQ(rig.postedTimes(), (std::vector<std::int64_t>{1000, kT0}));
  EXPECT_TRUE(rig.store->times().empty());
}

TEST(ReporterOffset, AutoIsTheHostsOwnOffset) {
  testsupport::ReporterRig rig;
  rig.pacing.host = {"0123abcd", "web-01"};
  rig.setUploadOffset(R"("auto")");
  EXPECT_EQ(rig.reporter().uploadOffset(), service::autoUploadOffset("0123abcd", "web-01", "AK"));
  rig.setUploadOffset(R"("off")");
  EXPECT_EQ(rig.reporter().uploadOffset(), std::nullopt);
}

// The reporter's client retires its connections at the host's lifetime.
TEST(ReporterOffset, TheClientRetiresConnectionsAtTheHostsLifetime) {
  testsupport::ReporterRig rig;
  rig.pacing.host = {"0123abcd", "web-01"};
  rig.step(kT0, platform::HttpResponse(201));
  std::lock_guard lock(rig.clientsMutex);
  ASSERT_EQ(rig.clients.size(), 1u);
  EXPECT_EQ(rig.clients[0].maxLifetime, service::connectionLifetime(rig.pacing.host, "AK"));
}

// A shutdown while the samples wait for their second: they are spooled as
// queued samples are, and none is uploaded.
TEST(ReporterOffset, ShutdownDoesNotWaitForTheOffset) {
  OffsetRig r("30", 4s);
  r.rig.clock.onSleep = [&r] {
    if (r.rig.clock.sleeps().size() == 1) r.reporter().flush(r.rig.queue, true);
  };
  r.steps(6);
  EXPECT_TRUE(r.rig.postedTimes().empty());
  EXPECT_EQ(r.rig.store->times(), std::vector<std::int64_t>(5, kT0));
  EXPECT_EQ(r.rig.logs.jov->count("5 pending samples spooled before the exit"), 1u);
}

// With an offset, a replay starts at the drawn moment, then keeps its pace
// of one a second; a fresh sample whose second has come goes first.
TEST(ReporterOffset, ReplayStartsAtADrawnMomentAndKeepsItsPace) {
  OffsetRig r("20", 4s);
  for (std::int64_t t : {1000, 2000, 3000, 4000}) ASSERT_TRUE(r.rig.store->append(t, r.rig.bodyOf(t)));
  r.rig.pacing.replayStart = [] { return std::chrono::milliseconds(12500); };
  ASSERT_TRUE(r.reporter().replaying());
  // Replays at 16.5, 17.5, 18.5, 19.5 s; the five fresh samples at 20 s.
  while (r.sentAt.size() < 9) r.steps(1);
  using std::chrono::milliseconds;
  const std::vector<platform::WallClock::duration> want = {16500ms, 17500ms, 18500ms, 19500ms, 20s, 20s, 20s, 20s, 20s};
  EXPECT_EQ(r.sentAt, want);
  EXPECT_EQ(r.rig.postedTimes(), (std::vector<std::int64_t>{1000, 2000, 3000, 4000, kT0, kT0, kT0, kT0, kT0}));
}

TEST(ReporterOffset, FreshSampleDueGoesBeforeADueReplay) {
  OffsetRig r("5", 6s);
  for (std::int64_t t : {1000, 2000}) ASSERT_TRUE(r.rig.store->append(t, r.rig.bodyOf(t)));
  r.rig.pacing.replayStart = [] { return std::chrono::milliseconds(0); };
  r.steps(8);  // five fresh, a replay, its pace, a replay
  EXPECT_EQ(r.rig.postedTimes(), (std::vector<std::int64_t>{kT0, kT0, kT0, kT0, kT0, 1000, 2000}));
}

// Without an offset a replay starts at once, whatever a draw would say.
TEST(ReporterOffset, WithoutAnOffsetAReplayStartsAtOnce) {
  testsupport::ReporterRig rig;
  ASSERT_TRUE(rig.store->append(1000, rig.bodyOf(1000)));
  rig.pacing.replayStart = [] { return std::chrono::milliseconds(30000); };
  rig.reporter().step(rig.queue);
  EXPECT_EQ(rig.postedTimes(), (std::vector<std::int64_t>{1000}));
  EXPECT_TRUE(rig.clock.sleeps().empty());
}

}  // namespace
