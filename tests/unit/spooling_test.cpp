#include "jov/service/spooling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jov/service/reporter.h"
#include "support/capture_logger.h"
#include "support/fake_time.h"
#include "support/fake_transport.h"
#include "support/temp_dir.h"
#include "utils/signer.h"

namespace {

using namespace std::chrono_literals;
using platform::LogLevel;
using report::Delivery;
using report::Outcome;
using testsupport::FakeTransport;
using testsupport::LogLine;
using testsupport::StaticCatalogue;

// An in-memory store that can be told to fail.
class MemoryStore : public service::SpoolStore {
 public:
  tl::expected<void, platform::Error> append(std::int64_t collectTime, std::string_view body) override {
    std::lock_guard lock(mutex);
    if (failAppends) return platform::fail("disk full");
    entries.push_back(spool::Entry{nextId++, collectTime, std::string(body)});
    return {};
  }
  std::optional<spool::Entry> oldest() override {
    std::lock_guard lock(mutex);
    if (entries.empty()) return std::nullopt;
    return entries.front();
  }
  tl::expected<void, platform::Error> remove(const spool::Entry& entry) override {
    std::lock_guard lock(mutex);
    if (failRemoves) return platform::fail("read-only file system");
    std::erase_if(entries, [&](const spool::Entry& e) { return e.id == entry.id; });
    return {};
  }
  spool::Holding holding() const override {
    std::lock_guard lock(mutex);
    spool::Holding h;
    h.entries = entries.size();
    for (const auto& e : entries) h.bytes += e.body.size();
    return h;
  }
  spool::Dropped takeDropped() override {
    std::lock_guard lock(mutex);
    return std::exchange(dropped, spool::Dropped{});
  }
  std::vector<std::int64_t> times() const {
    std::lock_guard lock(mutex);
    std::vector<std::int64_t> out;
    for (const auto& e : entries) out.push_back(e.collectTime);
    return out;
  }

  mutable std::mutex mutex;
  std::deque<spool::Entry> entries;
  std::uint64_t nextId = 1;
  bool failAppends = false;
  bool failRemoves = false;
  spool::Dropped dropped;
};

model::InputMetricPtr sample(std::int64_t t) {
  auto s = std::make_shared<model::InputMetric>();
  s->CollectTime = t;
  s->Data["cpu_util"] = 1.5;
  return s;
}

std::string bodyOf(std::int64_t t) { return "[body of " + std::to_string(t) + "]"; }

Delivery failed(std::int64_t t) { return Delivery{Outcome::failed, 0, bodyOf(t)}; }
Delivery answered(long status, std::int64_t t) {
  return Delivery{status == 201 ? Outcome::sent : Outcome::refused, status, bodyOf(t)};
}

class Spooling : public ::testing::Test {
 protected:
  // A spooling over the memory store (or none), whose replays answer from
  // `answers` (201 when it runs out).
  std::unique_ptr<service::Spooling> make(bool on = true) {
    std::unique_ptr<service::SpoolStore> owned;
    if (on) {
      auto s = std::make_unique<MemoryStore>();
      store = s.get();
      owned = std::move(s);
    }
    return std::make_unique<service::Spooling>(
        std::move(owned), "/var/spool/test",
        [](const model::InputMetric& m) -> std::optional<std::string> {
          if (m.Data.empty()) return std::nullopt;
          return bodyOf(m.CollectTime);
        },
        clock, *logs.jov);
  }
  service::Spooling::Post post() {
    return [this](const std::string& body) {
      posted.push_back(body);
      if (answers.empty()) return Delivery{Outcome::sent, 201, body};
      Delivery d = answers.front();
      answers.pop_front();
      d.body = body;
      return d;
    };
  }
  // One fresh sample through the spooling as the reporter does it.
  void fresh(service::Spooling& s, std::int64_t t, const Delivery& d) {
    ASSERT_TRUE(queue.tryPost(sample(t)));
    auto taken = s.next(queue, post());
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->CollectTime, t);
    s.afterFresh(taken, d);
  }
  std::vector<std::string> texts() const { return logs.jov->texts(); }
  std::size_t count(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& t : texts()) n += t.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  testsupport::CapturedChannels logs;
  testsupport::FakeTime clock{testsupport::utcTime(2026, 12, 15, 10, 0, 0)};
  MemoryStore* store = nullptr;
  model::SampleQueue queue{100};
  std::vector<std::string> posted;
  std::deque<Delivery> answers;
};

TEST(SpoolWorthy, NoResponseAndBusyOrBrokenServiceOnly) {
  struct Case {
    Delivery delivery;
    bool worthy;
  };
  const std::vector<Case> cases = {
      {{Outcome::failed, 0, "b"}, true},     {{Outcome::refused, 408, "b"}, true},
      {{Outcome::refused, 429, "b"}, true},  {{Outcome::refused, 500, "b"}, true},
      {{Outcome::refused, 503, "b"}, true},  {{Outcome::refused, 599, "b"}, true},
      {{Outcome::refused, 400, "b"}, false}, {{Outcome::refused, 401, "b"}, false},
      {{Outcome::refused, 403, "b"}, false}, {{Outcome::refused, 404, "b"}, false},
      {{Outcome::refused, 200, "b"}, false}, {{Outcome::refused, 302, "b"}, false},
      {{Outcome::refused, 600, "b"}, false}, {{Outcome::sent, 201, "b"}, false},
      {{Outcome::notSent, 0, ""}, false},    {{Outcome::empty, 0, ""}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::spoolWorthy(c.delivery), c.worthy)
        << static_cast<int>(c.delivery.outcome) << " " << c.delivery.status;
}

TEST_F(Spooling, SpoolWorthyFailuresAreSpooledWithTheBodyThatWasPosted) {
  auto s = make();
  fresh(*s, 1000, failed(1000));
  fresh(*s, 2000, answered(503, 2000));
  fresh(*s, 3000, answered(400, 3000));
  fresh(*s, 4000, answered(401, 4000));
  fresh(*s, 5000, answered(429, 5000));
  EXPECT_EQ(store->times(), (std::vector<std::int64_t>{1000, 2000, 5000}));
  EXPECT_EQ(store->entries.front().body, bodyOf(1000));
  EXPECT_EQ(texts(), (std::vector<std::string>{"Sample collected at 1000 is spooled for a later upload",
                                               "Sample collected at 2000 is spooled for a later upload",
                                               "Sample collected at 5000 is spooled for a later upload"}));
  EXPECT_FALSE(s->replaying()) << "nothing was accepted yet";
  service::Tally t = s->tally();
  EXPECT_EQ(t.failed, 5u);
  EXPECT_EQ(t.spooled, 3u);
  EXPECT_EQ(t.accepted, 0u);
  EXPECT_TRUE(posted.empty());
}

TEST_F(Spooling, ReplayAfterAnAcceptedUploadOldestFirstOneASecondFreshSamplesFirst) {
  auto s = make();
  fresh(*s, 1000, failed(1000));
  fresh(*s, 2000, failed(2000));
  fresh(*s, 3000, failed(3000));
  logs.jov->clear();
  fresh(*s, 4000, answered(201, 4000));
  EXPECT_TRUE(s->replaying());

  // No fresh sample waits: the oldest goes at once.
  EXPECT_EQ(s->next(queue, post()), nullptr);
  EXPECT_EQ(posted, (std::vector<std::string>{bodyOf(1000)}));
  EXPECT_EQ(store->times(), (std::vector<std::int64_t>{2000, 3000}));

  // A fresh sample that came meanwhile goes before the next replay.
  fresh(*s, 5000, answered(201, 5000));
  EXPECT_EQ(posted.size(), 1u);

  // The next replay waits out the rest of its second first.
  auto sleepsBefore = clock.sleeps().size();
  EXPECT_EQ(s->next(queue, post()), nullptr);
  ASSERT_EQ(clock.sleeps().size(), sleepsBefore + 1);
  EXPECT_EQ(clock.sleeps().back(), 1s);
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_EQ(s->next(queue, post()), nullptr);
  EXPECT_EQ(posted, (std::vector<std::string>{bodyOf(1000), bodyOf(2000)}));
  EXPECT_EQ(s->next(queue, post()), nullptr);  // pacing
  EXPECT_EQ(s->next(queue, post()), nullptr);
  EXPECT_EQ(posted, (std::vector<std::string>{bodyOf(1000), bodyOf(2000), bodyOf(3000)}));
  EXPECT_TRUE(store->entries.empty());
  EXPECT_EQ(s->next(queue, post()), nullptr);  // pacing
  EXPECT_EQ(s->next(queue, post()), nullptr);  // finds none: done
  EXPECT_FALSE(s->replaying());
  EXPECT_EQ(count("Spool replay done: 3 samples uploaded again"), 1u);
  service::Tally t = s->tally();
  EXPECT_EQ(t.replayed, 3u);
  EXPECT_EQ(t.accepted, 2u);
}

TEST_F(Spooling, ReplayFailingAgainStopsUntilTheNextSuccessAndAnotherStatusDropsTheEntry) {
  auto s = make();
  fresh(*s, 1000, failed(1000));
  fresh(*s, 2000, failed(2000));
  fresh(*s, 3000, failed(3000));
  fresh(*s, 4000, answered(201, 4000));

  answers = {answered(503, 0)};
  EXPECT_EQ(s->next(queue, post()), nullptr);
  EXPECT_FALSE(s->replaying());
  EXPECT_EQ(store->times(), (std::vector<std::int64_t>{1000, 2000, 3000})) << "kept for later";
  EXPECT_EQ(count("Spool replay paused until an upload succeeds; the sample collected at 1000 stays spooled"), 1u);

  fresh(*s, 5000, answered(201, 5000));
  ASSERT_TRUE(s->replaying());
  answers = {answered(400, 0), failed(0)};
  clock.advance(1s);
  EXPECT_EQ(s->next(queue, post()), nullptr);
  EXPECT_EQ(store->times(), (std::vector<std::int64_t>{2000, 3000}));
  EXPECT_EQ(count("Spooled sample collected at 1000 dropped: the service refused it with 400"), 1u);
  EXPECT_TRUE(s->replaying());
  clock.advance(1s);
  EXPECT_EQ(s->next(queue, post()), nullptr);  // no response: stop again
  EXPECT_FALSE(s->replaying());
  EXPECT_EQ(store->times(), (std::vector<std::int64_t>{2000, 3000}));
  EXPECT_EQ(s->tally().droppedStatus, 1u);
  EXPECT_EQ(s->tally().replayed, 0u);
}

TEST_F(Spooling, StartsReplayingAtStartUpWhenTheSpoolHoldsEntries) {
  auto memory = std::make_unique<MemoryStore>();
  ASSERT_TRUE(memory->append(1000, bodyOf(1000)));
  ASSERT_TRUE(memory->append(2000, bodyOf(2000)));
  service::Spooling s(
      std::move(memory), "/var/spool/test", [](const model::InputMetric&) { return std::nullopt; }, clock, *logs.jov);
  EXPECT_TRUE(s.replaying());
  EXPECT_EQ(count("Spool /var/spool/test holds 2 samples (" + std::to_string(2 * bodyOf(1000).size()) + " bytes)"), 1u);
  EXPECT_EQ(s.next(queue, post()), nullptr);
  EXPECT_EQ(posted, (std::vector<std::string>{bodyOf(1000)}));
}

TEST_F(Spooling, AStoreThatFailsIsSaidOnceAndOnceMoreWhenItWorksAgain) {
  auto s = make();
  store->failAppends = true;
  fresh(*s, 1000, failed(1000));
  fresh(*s, 2000, failed(2000));
  EXPECT_FALSE(s->keepOverflow(sample(2500)));
  const std::string broken =
      "Spool /var/spool/test cannot be written, samples the service does not take are lost until it can: disk full";
  EXPECT_EQ(logs.jov->lines(), (std::vector<LogLine>{{LogLevel::error, broken}}));
  store->failAppends = false;
  fresh(*s, 3000, failed(3000));
  fresh(*s, 4000, failed(4000));
  EXPECT_EQ(logs.jov->lines(),
            (std::vector<LogLine>{{LogLevel::error, broken},
                                  {LogLevel::info, "Spool /var/spool/test works again"},
                                  {LogLevel::info, "Sample collected at 3000 is spooled for a later upload"},
                                  {LogLevel::info, "Sample collected at 4000 is spooled for a later upload"}}));
  service::Tally t = s->tally();
  EXPECT_EQ(t.failed, 4u);
  EXPECT_EQ(t.spooled, 2u);
  EXPECT_EQ(t.droppedQueue, 1u);
}

TEST_F(Spooling, AnEntryThatCannotBeRemovedAfterItsReplayStopsTheReplay) {
  auto s = make();
  fresh(*s, 1000, failed(1000));
  fresh(*s, 2000, answered(201, 2000));
  store->failRemoves = true;
  EXPECT_EQ(s->next(queue, post()), nullptr);
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_FALSE(s->replaying()) << "it would send the same entry again and again";
  EXPECT_EQ(count("Spool /var/spool/test cannot be updated"), 1u);
}

TEST_F(Spooling, OverflowIsSpooledWhenOnAndCountedAsDroppedWhenOff) {
  auto on = make(true);
  EXPECT_TRUE(on->keepOverflow(sample(1000)));
  EXPECT_EQ(store->times(), (std::vector<std::int64_t>{1000}));
  auto empty = std::make_shared<model::InputMetric>();
  EXPECT_FALSE(on->keepOverflow(empty));  // nothing to upload, nothing lost
  EXPECT_EQ(on->tally().spooled, 1u);
  EXPECT_EQ(on->tally().droppedQueue, 0u);

  auto off = make(false);
  EXPECT_FALSE(off->keepOverflow(sample(1000)));
  EXPECT_EQ(off->tally().droppedQueue, 1u);
}

TEST_F(Spooling, ShutdownSpoolsTheQueueThenTheSampleInFlightOnce) {
  auto s = make();
  ASSERT_TRUE(queue.tryPost(sample(1000)));
  auto inFlight = s->next(queue, post());
  ASSERT_TRUE(inFlight);
  for (std::int64_t t : {2000, 3000, 4000}) ASSERT_TRUE(queue.tryPost(sample(t)));

  s->flush(queue, false);
  EXPECT_EQ(store->times(), (std::vector<std::int64_t>{2000, 3000, 4000}));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(count("3 pending samples spooled before the exit"), 1u);

  // The reporter takes nothing more; what the collection posts now waits
  // for the last flush.
  ASSERT_TRUE(queue.tryPost(sample(5000)));
  EXPECT_EQ(s->next(queue, post()), nullptr);
  EXPECT_EQ(queue.size(), 1u);

  s->flush(queue, true);
  EXPECT_EQ(store->times(), (std::vector<std::int64_t>{2000, 3000, 4000, 5000, 1000}));
  // The upload in flight then fails: it is spooled already.
  s->afterFresh(inFlight, failed(1000));
  EXPECT_EQ(store->entries.size(), 5u);
  EXPECT_EQ(s->tally().spooled, 5u);
  EXPECT_EQ(s->tally().failed, 1u);
}

TEST_F(Spooling, AFailedUploadInFlightAtTheFirstFlushIsSpooledByTheReporter) {
  auto s = make();
  ASSERT_TRUE(queue.tryPost(sample(1000)));
  auto inFlight = s->next(queue, post());
  s->flush(queue, false);
  s->afterFresh(inFlight, failed(1000));
  s->flush(queue, true);
  EXPECT_EQ(store->times(), (std::vector<std::int64_t>{1000}));
}

// The reporter taking a sample while the shutdown flushes, in whatever
// order the threads meet: the sample ends in the spool exactly once (in
// flight for the flush, or left queued for the last one).
TEST_F(Spooling, ASampleTakenAsTheShutdownFlushesIsSpooledOnce) {
  clock.stopRecording();
  for (int round = 0; round < 200; ++round) {
    auto s = make();
    model::SampleQueue q(4);
    std::atomic<bool> go{false};
    std::thread reporter([&] {
      while (!go.load()) std::this_thread::yield();
      (void)s->next(q, post());  // the upload of what it takes never ends
    });
    std::thread collection([&] {
      while (!go.load()) std::this_thread::yield();
      ASSERT_TRUE(q.tryPost(sample(1000)));
    });
    go.store(true);
    for (int i = 0; i < round % 7; ++i) std::this_thread::yield();
    s->flush(q, true);
    // A reporter still waiting is woken by the next sample, and takes none.
    ASSERT_TRUE(q.tryPost(sample(2000)));
    reporter.join();
    collection.join();
    s->flush(q, true);  // what was posted after the flush
    auto times = store->times();
    std::sort(times.begin(), times.end());
    ASSERT_EQ(times, (std::vector<std::int64_t>{1000, 2000})) << "round " << round;
  }
}

// The reporter, the collection (overflowing a small queue) and a shutdown
// at once, against an endpoint that refuses everything: every sample ends
// in the spool exactly once.
TEST_F(Spooling, ReporterCollectionAndShutdownAtOnceLoseNothing) {
  clock.stopRecording();
  auto s = make();
  model::SampleQueue small(8);
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop.load()) {
      if (auto taken = s->next(small, post())) {
        s->afterFresh(taken, failed(taken->CollectTime));
      } else {
        std::this_thread::yield();
      }
    }
  });
  auto produce = [&](int from, int to) {
    for (int t = from; t <= to; ++t) {
      if (auto pushedOut = small.postDropOldest(sample(t))) {
        EXPECT_TRUE(s->keepOverflow(*pushedOut));
      }
    }
  };
  std::thread collection([&] { produce(1, 300); });
  collection.join();
  s->flush(small, false);
  produce(301, 350);  // during the grace period
  s->flush(small, true);
  stop = true;
  ASSERT_TRUE(small.tryPost(sample(351)));  // wakes a reporter waiting for a sample
  reporter.join();
  s->flush(small, true);

  std::map<std::int64_t, int> seen;
  for (std::int64_t t : store->times()) ++seen[t];
  EXPECT_EQ(seen.size(), 351u);
  for (const auto& [t, n] : seen) EXPECT_EQ(n, 1) << t;
  EXPECT_TRUE(posted.empty());
}

TEST_F(Spooling, TallyEveryHourAndOnRequestWithWhatTheSpoolHolds) {
  auto s = make();
  fresh(*s, 1000, answered(201, 1000));
  fresh(*s, 2000, failed(2000));
  fresh(*s, 3000, answered(404, 3000));
  fresh(*s, 4000, Delivery{Outcome::empty, 0, ""});  // nothing to upload: not counted
  store->dropped = spool::Dropped{2, 3, 1};
  (void)s->keepOverflow(std::make_shared<model::InputMetric>());
  logs.jov->clear();

  clock.advance(59min);
  ASSERT_TRUE(queue.tryPost(sample(5000)));
  auto taken = s->next(queue, post());
  EXPECT_TRUE(logs.jov->lines().empty()) << "not an hour yet";
  ASSERT_TRUE(taken);
  s->afterFresh(taken, answered(201, 5000));
  clock.advance(1min);
  ASSERT_TRUE(queue.tryPost(sample(6000)));
  taken = s->next(queue, post());
  const std::string held = std::to_string(bodyOf(2000).size());
  EXPECT_EQ(logs.jov->lines(),
            (std::vector<LogLine>{
                {LogLevel::info, "The service takes uploads again; spooled samples follow while no fresh sample waits"},
                {LogLevel::info,
                 "Samples in the last 60 min: 2 accepted, 2 failed, 1 spooled, 0 replayed, 6 dropped (2 by the size "
                 "bound, 3 by age, 0 by status, 1 corrupt, 0 from the full queue); the spool holds 1 samples, " +
                     held + " bytes"}}));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->CollectTime, 6000) << "the fresh sample before any replay";
  // A new period: the next line counts from here.
  s->afterFresh(taken, failed(6000));
  clock.advance(5min);
  s->logTally();
  EXPECT_EQ(logs.jov->lines().back().text,
            "Samples in the last 5 min: 0 accepted, 1 failed, 1 spooled, 0 replayed, 0 dropped (0 by the size bound, "
            "0 by age, 0 by status, 0 corrupt, 0 from the full queue); the spool holds 2 samples, " +
                std::to_string(2 * bodyOf(2000).size()) + " bytes");
}

TEST_F(Spooling, WithoutASpoolOnlyTheTallyIsKept) {
  auto s = make(false);
  fresh(*s, 1000, failed(1000));
  fresh(*s, 2000, answered(503, 2000));
  fresh(*s, 3000, answered(201, 3000));
  EXPECT_FALSE(s->replaying());
  EXPECT_TRUE(logs.jov->lines().empty());
  s->flush(queue, true);
  (void)s->keepOverflow(sample(4000));
  clock.advance(10min);
  s->logTally();
  EXPECT_EQ(logs.jov->lines(),
            (std::vector<LogLine>{{LogLevel::info,
                                   "Samples in the last 10 min: 1 accepted, 2 failed, 0 spooled, 0 replayed, 1 dropped "
                                   "(0 by the size bound, 0 by age, 0 by status, 0 corrupt, 1 from the full queue); "
                                   "no spool"}}));
}

// The reporter with a spooling attached, over the real store and uploader:
// a refused connection keeps the upload body, which goes out again after
// the next accepted upload, signed with the date of that moment.
TEST(ReporterWithSpool, RefusedUploadIsReplayedFromDiskSignedAfresh) {
  testsupport::CapturedChannels logs;
  testsupport::TempDir dir;
  testsupport::FakeTime clock{testsupport::utcTime(2026, 12, 15, 10, 0, 0)};
  StaticCatalogue catalogue;
  auto general = std::make_shared<utils::GeneralConfig>();
  general->InstanceId = "inst-1";
  general->ProjectId = "proj";
  general->AccessKey = "AK";
  general->SecretKey = "secret";
  report::Uploader uploader(clock, catalogue, general, *logs.jov);
  FakeTransport transport;
  const std::string where = dir.file("spool");
  auto makeSpooling = [&] {
    return std::make_unique<service::Spooling>(
        std::make_unique<service::DiskSpool>(where, spool::Limits{}, clock, *logs.jov), where,
        [&](const model::InputMetric& m) { return uploader.encode(m, false); }, clock, *logs.jov);
  };
  const std::int64_t collected = platform::wholeSecondMillis(clock.now());
  {
    auto spooling = makeSpooling();
    service::Reporter reporter(transport, "http://127.0.0.1:9/V1.0/proj/metric-data", uploader, *logs.jov);
    reporter.attach(*spooling);
    model::SampleQueue queue(100);
    transport.answers.push_back(platform::fail("connect: Connection refused"));
    ASSERT_TRUE(queue.tryPost(sample(collected)));
    reporter.sendNext(queue);
    EXPECT_EQ(spooling->tally().spooled, 1u);
  }
  ASSERT_EQ(transport.sent.size(), 1u);
  const std::string body = *transport.sent[0].body;
  EXPECT_NE(body.find(std::to_string(collected)), std::string::npos) << body;

  // A new start: the spool on disk is found and replayed at once.
  clock.advance(2h);
  auto spooling = makeSpooling();
  EXPECT_TRUE(spooling->replaying());
  service::Reporter reporter(transport, "http://127.0.0.1:9/V1.0/proj/metric-data", uploader, *logs.jov);
  reporter.attach(*spooling);
  model::SampleQueue queue(100);
  reporter.sendNext(queue);
  ASSERT_EQ(transport.sent.size(), 2u);
  EXPECT_EQ(*transport.sent[1].body, body) << "the same records, collection time included";
  EXPECT_EQ(transport.sent[1].header.get(utils::kDateHeader), "20261215T120000Z");
  EXPECT_NE(transport.sent[1].header.get("Authorization"), transport.sent[0].header.get("Authorization"));
  EXPECT_EQ(spooling->tally().replayed, 1u);
  EXPECT_EQ(spooling->tally().spooled, 0u);
  reporter.sendNext(queue);  // paced: finds the spool empty a second later
  reporter.sendNext(queue);
  EXPECT_FALSE(spooling->replaying());
  EXPECT_EQ(spooling->tally().replayed, 1u);
  EXPECT_EQ(transport.sent.size(), 2u);
}

}  // namespace
