#include "manager/shutdown.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/capture_logger.h"
#include "support/fake_time.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_agent.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeTime;
using testsupport::utcTime;

struct TimeCase {
  const char* tz;
  std::chrono::nanoseconds fraction;
  std::string want;
};

TEST(LocalTimeText, FractionOffsetAndZone) {
  const std::vector<TimeCase> cases = {
      {"UTC0", 0ns, "2026-12-15 04:05:06 +0000 UTC"},
      {"UTC0", 500ms, "2026-12-15 04:05:06.5 +0000 UTC"},
      {"UTC0", 123456789ns, "2026-12-15 04:05:06.123456789 +0000 UTC"},
      {"UTC0", 120ms, "2026-12-15 04:05:06.12 +0000 UTC"},
      {"UTC0", 1ns, "2026-12-15 04:05:06.000000001 +0000 UTC"},
      {"UTC0", 100us, "2026-12-15 04:05:06.0001 +0000 UTC"},
      {"IST-5:30", 0ns, "2026-12-15 09:35:06 +0530 IST"},
      {"ABC+3", 250ms, "2026-12-15 01:05:06.25 -0300 ABC"},
      {"XYZ+10", 0ns, "2026-12-14 18:05:06 -1000 XYZ"},
  };
  for (const auto& c : cases) {
    testsupport::ScopedTimeZone tz(c.tz);
    EXPECT_EQ(manager::localTimeText(utcTime(2026, 12, 15, 4, 5, 6) + c.fraction), c.want) << c.tz;
  }
}

TEST(LocalTimeText, SummerTimeAbbreviation) {
  testsupport::ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(manager::localTimeText(utcTime(2026, 7, 1, 12, 0, 0)), "2026-07-01 14:00:00 +0200 CEST");
  EXPECT_EQ(manager::localTimeText(utcTime(2026, 1, 1, 12, 0, 0)), "2026-01-01 13:00:00 +0100 CET");
}

// A clock whose sleeps also run a step the test chooses.
struct Shutdown {
  testsupport::ScopedTimeZone tz{"UTC0"};
  testsupport::CapturedChannels channels;
  FakeTime time{utcTime(2026, 12, 15, 4, 5, 6) + 750ms};
  manager::SignalQueue signals{1};
  heartbeat::HeartBeatQueue records{1};
  std::vector<std::pair<heartbeat::StatusEnum, std::int64_t>> built;
  std::vector<int> exits;
  std::size_t sleepsAtExit = 0;

  manager::ShutdownHandler handler() {
    return manager::ShutdownHandler(
        time,
        [this](heartbeat::StatusEnum status, std::int64_t t) {
          built.emplace_back(status, t);
          return heartbeat::HBEntityBuilder("inst", true).build(status, t, "", "");
        },
        *channels.common,
        [this](int status) {
          exits.push_back(status);
          sleepsAtExit = time.sleeps().size();
        });
  }
  void run() { handler().handle(signals, records); }
};

struct SignalCase {
  int sig;
  heartbeat::StatusEnum status;
  std::string statusText;
  std::string line;
};

TEST(HandleOsSignal, RecordLineWaitAndExit) {
  const std::vector<SignalCase> cases = {
      {SIGTERM, heartbeat::StatusUpgrading, "upgrading",
       "Agent is upgrading at: 2026-12-15 04:05:06.75 +0000 UTC, signal is terminated"},
      {SIGINT, heartbeat::StatusStopped, "stopped",
       "Shutdown agent at: 2026-12-15 04:05:06.75 +0000 UTC, signal is interrupt"},
  };
  for (const auto& c : cases) {
    Shutdown s;
    ASSERT_TRUE(s.signals.tryPost(c.sig));
    s.run();

    ASSERT_EQ(s.built.size(), 1u) << c.sig;
    EXPECT_EQ(s.built[0].first, c.status);
    // Whole seconds, in milliseconds: not the 750 ms of the clock.
    EXPECT_EQ(s.built[0].second, 1797307506000);
    ASSERT_EQ(s.records.size(), 1u);
    auto record = s.records.take();
    EXPECT_EQ(record->Status, c.statusText);
    EXPECT_EQ(record->TimeStamp, 1797307506000);

    EXPECT_EQ(s.channels.common->lines(), (std::vector<testsupport::LogLine>{{platform::LogLevel::info, c.line}}));
    EXPECT_EQ(s.time.sleeps(), (std::vector<std::chrono::nanoseconds>{10s}));
    EXPECT_EQ(s.exits, (std::vector<int>{0}));
    EXPECT_EQ(s.sleepsAtExit, 1u);  // the exit comes after the wait
  }
}

// An agent with a spool: what waits for the reporter when the signal comes
// is spooled before the grace period, what comes during it just before
// the exit, with the tally line.
TEST(HandleOsSignal, PendingSamplesAreSpooledAtTheSignalAndAgainJustBeforeTheExit) {
  testsupport::TestAgent t;
  t.dir.write("conf.json", R"({"InstanceId":"i-1","ProjectId":"p","AccessKey":"a","SecretKey":"s","RegionId":"r"})");
  t.dir.write("conf_jov.json", R"({"Endpoint":"https://127.0.0.1:1","Spool":{"Dir":"spool"}})");
  t.agent.loadGeneralConfig();
  t.agent.metrics()->Init();
  t.logs.jov->clear();
  auto spooled = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(t.dir.file("spool")))
      n += e.path().extension() == ".entry" ? 1 : 0;
    return n;
  };
  auto post = [&](std::int64_t time) {
    auto sample = std::make_shared<model::InputMetric>();
    sample->CollectTime = time;
    sample->Data["cpu_util"] = 1.5;
    t.agent.metrics()->queues().rawData()->post(sample);
  };
  post(60000);
  post(120000);
  std::vector<std::string> order;
  t.time.onSleep = [&] {
    order.push_back("sleep with " + std::to_string(spooled()) + " spooled");
    post(180000);  // collected during the grace period
  };
  manager::SignalQueue signals(1);
  heartbeat::HeartBeatQueue records(1);
  const manager::ShutdownHandler handler(
      t.time,
      [&](heartbeat::StatusEnum status, std::int64_t time) {
        order.push_back("record");
        return heartbeat::HBEntityBuilder("i-1", false).build(status, time, "", "");
      },
      *t.logs.common, [&](int) { order.push_back("exit with " + std::to_string(spooled()) + " spooled"); },
      t.agent.metrics().get(), &t.agent.health());
  ASSERT_TRUE(signals.tryPost(SIGINT));
  handler.handle(signals, records);

  EXPECT_EQ(order, (std::vector<std::string>{"record", "sleep with 2 spooled", "exit with 3 spooled"}));
  EXPECT_EQ(t.time.sleeps(), (std::vector<std::chrono::nanoseconds>{10s}));
  EXPECT_EQ(t.agent.metrics()->queues().rawData()->size(), 0u);
  auto lines = t.logs.jov->texts();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "2 pending samples spooled before the exit");
  EXPECT_EQ(lines[1], "1 pending samples spooled before the exit");
  EXPECT_EQ(lines[2].rfind("Samples in the last 0 min: 0 accepted, 0 failed, 3 spooled, 0 replayed, 0 dropped ", 0), 0u)
      << lines[2];
  EXPECT_NE(lines[2].find("; the spool holds 3 samples, "), std::string::npos) << lines[2];
}

// Without a reporter (a signal before the metrics service has started)
// nothing is spooled and the shutdown goes on as ever.
TEST(HandleOsSignal, BeforeTheMetricsServiceThereIsNothingToSpool) {
  testsupport::TestAgent t;
  manager::SignalQueue signals(1);
  heartbeat::HeartBeatQueue records(1);
  std::vector<int> exits;
  const manager::ShutdownHandler handler(
      t.time,
      [](heartbeat::StatusEnum status, std::int64_t time) {
        return heartbeat::HBEntityBuilder("", false).build(status, time, "", "");
      },
      *t.logs.common, [&](int status) { exits.push_back(status); }, t.agent.metrics().get(), &t.agent.health());
  ASSERT_TRUE(signals.tryPost(SIGTERM));
  handler.handle(signals, records);
  EXPECT_EQ(exits, (std::vector<int>{0}));
  EXPECT_TRUE(t.logs.jov->lines().empty());
}

TEST(HandleOsSignal, LaterSignalsChangeNothing) {
  Shutdown s;
  int duringWait = 0;
  s.time.onSleep = [&] {
    // Deliveries during the wait: one fits the queue, the rest are dropped.
    if (s.signals.tryPost(SIGINT)) ++duringWait;
    if (s.signals.tryPost(SIGTERM)) ++duringWait;
  };
  ASSERT_TRUE(s.signals.tryPost(SIGINT));
  s.run();
  EXPECT_EQ(duringWait, 1);
  EXPECT_EQ(s.built.size(), 1u);
  EXPECT_EQ(s.records.size(), 1u);
  EXPECT_EQ(s.channels.common->lines().size(), 1u);
  EXPECT_EQ(s.time.sleeps(), (std::vector<std::chrono::nanoseconds>{10s}));
  EXPECT_EQ(s.exits, (std::vector<int>{0}));
  EXPECT_EQ(s.signals.size(), 1u);  // still there, never taken
}

TEST(HandleOsSignal, RecordTimeIsNotAfterTheLoggedTime) {
  // A clock that moves on between readings, as a real one does.
  class Ticking : public FakeTime {
   public:
    using FakeTime::FakeTime;
    platform::WallTime now() override {
      advance(600ms);
      return FakeTime::now();
    }
  };
  testsupport::ScopedTimeZone tz("UTC0");
  testsupport::CapturedChannels channels;
  Ticking time(utcTime(2026, 12, 15, 4, 5, 6) + 900ms);
  manager::SignalQueue signals(1);
  heartbeat::HeartBeatQueue records(1);
  const manager::ShutdownHandler handler(
      time,
      [](heartbeat::StatusEnum st, std::int64_t t) {
        return heartbeat::HBEntityBuilder("", false).build(st, t, "", "");
      },
      *channels.common, [](int) {});
  signals.post(SIGINT);
  handler.handle(signals, records);
  // Read at 04:05:07.5 for the record, at 04:05:08.1 for the line.
  EXPECT_EQ(records.take()->TimeStamp, 1797307507000);
  EXPECT_EQ(channels.common->texts(),
            (std::vector<std::string>{"Shutdown agent at: 2026-12-15 04:05:08.1 +0000 UTC, signal is interrupt"}));
}

TEST(HandleOsSignal, WaitsForTheFirstSignal) {
  Shutdown s;
  std::thread handler([&] { s.run(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(s.time.sleeps().empty());
  EXPECT_EQ(s.records.size(), 0u);
  s.signals.post(SIGTERM);
  handler.join();
  EXPECT_EQ(s.records.take()->Status, "upgrading");
  EXPECT_EQ(s.exits, (std::vector<int>{0}));
}

// Lines still queued for a background writer reach their file before the
// process ends, and the exit status is the one asked for.
TEST(ExitProcess, FlushesPendingLinesThenExits) {
  // The child starts afresh rather than forked from this process, whose
  // earlier tests leave threads behind: a fork while one of them holds a
  // lock the child needs (the allocator's, the logging library's) would
  // leave the child waiting for ever. Started afresh, the child runs this
  // body again, so the log's path reaches it through the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kPathVariable = "AGENT_EXIT_TEST_LOG";
  std::optional<testsupport::TempDir> dir;
  std::string path;
  if (const char* given = std::getenv(kPathVariable)) {  // NOLINT(concurrency-mt-unsafe): no other thread reads it
    path = given;
  } else {
    dir.emplace();
    path = dir->file("agent.log");
    ::setenv(kPathVariable, path.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): as above
  }
  const int lines = 2000;
  EXPECT_EXIT(
      {
        auto built = platform::buildLogger("exit-test", "sinks = file; mode = async; path = " + path);
        if (!built) std::_Exit(3);
        for (int i = 0; i < lines; ++i) (*built)->infof("line %d", i);
        manager::exitProcess(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv(kPathVariable);  // NOLINT(concurrency-mt-unsafe): as above
  std::string text = testsupport::slurp(path);
  EXPECT_EQ(testsupport::countOf(text, "] line "), static_cast<std::size_t>(lines));
  EXPECT_NE(text.find("line 1999\n"), std::string::npos);
}

TEST(SignalQueue, SharedWithCapacityOne) {
  auto& q = manager::getchOsSignal();
  EXPECT_EQ(&q, &manager::getchOsSignal());
  EXPECT_EQ(q.capacity(), 1u);
}

}  // namespace
