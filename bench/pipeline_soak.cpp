// Drives the metrics pipeline through 100,000 collection runs (about ten
// weeks of minutes) on a fake clock: the real scheduler, collection
// schedule, aggregation task and aggregated-result consumer, fixture
// collectors, and a consumer standing in for the reporter on the
// raw-sample queue. Reports queue high-water marks, thread counts and
// resident memory over time.
//
//   pipeline_soak [runs] [burst]
//   pipeline_soak [minutes] hang [limit_s]
//
// By default each simulated minute starts only once the previous run has
// finished and the consumers have emptied the queues, as a real minute
// allows. With "burst" the next minute starts as soon as the previous run
// has finished, so the consumers race the schedule.
//
// With "hang" the real reporter uploads to an endpoint that never answers:
// every request costs the per-request time limit (default: the client's
// own) on the fake clock, not in real time. Minute by minute the
// collection run posts its samples and the reporter works through the
// queue until the next minute begins, carrying an upload in flight over
// the boundary as the real task would. Reports whether any run waited,
// the raw queue's high-water mark, the samples dropped and resident
// memory.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench_fakes.h"
#include "jov/config/config.h"
#include "jov/jov.h"
#include "jov/service/aggregate_task.h"
#include "jov/service/collect.h"
#include "jov/service/reporter.h"
#include "logs/logs.h"
#include "platform/cron.h"
#include "platform/http.h"
#include "platform/time.h"
#include "support/fake_time.h"
#include "utils/config.h"

namespace {

using namespace std::chrono_literals;

long procStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

void raiseTo(std::atomic<std::size_t>& mark, std::size_t v) {
  std::size_t cur = mark.load();
  while (v > cur && !mark.compare_exchange_weak(cur, v)) {
  }
}

// Counts the lines the pipeline logs instead of writing them.
class CountingLogger : public platform::Logger {
 public:
  bool shouldLog(platform::LogLevel) const override { return true; }
  void write(platform::LogLevel level, std::string_view message) override {
    if (level == platform::LogLevel::debug && message.rfind("Aggregated result", 0) == 0) ++results;
    else if (message.rfind("Collection run skipped", 0) == 0) ++skipped;
    else if (message == "Input slice is nil or empty") ++emptyBatches;
    else ++other;
  }
  void flush() override {}
  std::atomic<std::size_t> results{0}, skipped{0}, emptyBatches{0}, other{0};
};

class FixtureCollector : public collectors::CollectorInterface {
 public:
  explicit FixtureCollector(std::vector<std::string> names) : names_(std::move(names)) {}
  model::InputMetricPtr Collect(std::int64_t collectTime) override {
    std::size_t n = ++calls;
    auto s = std::make_shared<model::InputMetric>();
    s->CollectTime = collectTime;
    for (std::size_t i = 0; i < names_.size(); ++i) s->Data[names_[i]] = static_cast<double>((n * 7 + i) % 100) + 0.25;
    return s;
  }
  std::atomic<std::size_t> calls{0};

 private:
  std::vector<std::string> names_;
};

// Counts what the reporter and the collection runs say about a hanging
// endpoint.
class HangLogger : public platform::Logger {
 public:
  bool shouldLog(platform::LogLevel) const override { return true; }
  void write(platform::LogLevel, std::string_view message) override {
    if (message.rfind("request error ", 0) == 0) ++requestErrors;
    else if (message.rfind("Raw-sample queue full", 0) == 0) ++dropEpisodes;
    else if (message.rfind("Raw-sample queue has room again", 0) == 0) ++dropEpisodesEnded;
    else if (message.rfind("Collection run skipped", 0) == 0) ++skipped;
    else if (message.rfind("origin data is", 0) != 0) ++other;
  }
  void flush() override {}
  std::size_t requestErrors = 0, dropEpisodes = 0, dropEpisodesEnded = 0, skipped = 0, other = 0;
};

// Takes every request and never answers: the exchange ends at the time
// limit, which the fake clock pays instead of the wall clock.
class HangingTransport : public platform::HttpTransport {
 public:
  HangingTransport(std::size_t& requests, testsupport::FakeTime& clock, std::chrono::milliseconds limit)
      : requests_(requests), clock_(clock), limit_(limit) {}
  tl::expected<platform::HttpResponse, platform::Error> send(const platform::HttpRequest&) override {
    ++requests_;
    clock_.sleepFor(limit_);
    return platform::fail("Operation timed out after " + std::to_string(limit_.count()) +
                          " milliseconds with 0 bytes received");
  }

 private:
  std::size_t& requests_;
  testsupport::FakeTime& clock_;
  std::chrono::milliseconds limit_;
};

int hangSoak(std::size_t minutes, std::chrono::milliseconds limit,
             std::vector<std::shared_ptr<FixtureCollector>> fixtures) {
  auto log = std::make_shared<HangLogger>();
  const platform::WallTime start{std::chrono::seconds(1797674400)};  // 2026-12-15 10:00:00 UTC
  // Moves only when told to, or by what a hanging request costs.
  testsupport::FakeTime clock(start);
  clock.stopRecording();
  auto data = std::make_shared<model::SampleQueue>(jov::kPipelineQueueCapacity);
  auto agData = std::make_shared<model::BatchQueue>(jov::kPipelineQueueCapacity);
  service::CollectSchedule schedule(service::CollectorList(fixtures.begin(), fixtures.end()), data, agData, clock,
                                    *log);

  benchfakes::ScratchDir dir("pipeline-soak");
  benchfakes::writeReporterConfig(dir.path, "https://127.0.0.1:9");
  // Requests sent through the reporter's clients.
  std::size_t requests = 0;
  utils::GeneralConfigFile general(dir.path, *log, clock);
  jov::config::JovConfigFile jov(dir.path, *log, clock);
  service::Reporter reporter(
      general, jov,
      [&](const platform::HttpClientOptions&) { return std::make_unique<HangingTransport>(requests, clock, limit); },
      clock, model::DefaultCatalogue(), *log);

  std::printf("hang soak: %zu minutes, every request hangs until the %lld ms limit\n", minutes,
              static_cast<long long>(limit.count()));
  std::printf("%10s %10s %10s %10s %10s %8s\n", "minutes", "uploads", "dropped", "queued", "high", "rss_kB");
  const long rssBefore = procStatus("VmRSS");
  long rssMax = rssBefore;
  const auto started = std::chrono::steady_clock::now();
  std::size_t high = 0, batches = 0, runsDone = 0;
  platform::WallTime reporterFree = start;
  for (std::size_t m = 0; m < minutes; ++m) {
    const platform::WallTime minuteStart = start + std::chrono::minutes(m);
    clock.set(minuteStart);
    schedule.run();  // a run that waited on the queue would stop the soak here
    ++runsDone;
    high = std::max(high, data->size());
    while (agData->tryTake()) ++batches;
    // The reporter goes on from where its last upload ended, until the
    // next run's samples arrive.
    const platform::WallTime minuteEnd = minuteStart + std::chrono::minutes(1);
    while (data->size() > 0 && reporterFree < minuteEnd) {
      clock.set(std::max(reporterFree, minuteStart));
      reporter.step(*data);
      reporterFree = clock.now();
    }
    if ((m + 1) % std::max<std::size_t>(minutes / 10, 1) == 0 || m + 1 == minutes) {
      long rss = procStatus("VmRSS");
      rssMax = std::max(rssMax, rss);
      std::printf("%10zu %10zu %10llu %10zu %10zu %8ld\n", m + 1, requests,
                  static_cast<unsigned long long>(schedule.droppedSamples()), data->size(), high, rss);
      std::fflush(stdout);
    }
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "runs %zu of %zu, skipped %zu; samples %zu, uploads %zu (all failed: %zu), dropped %llu in %zu episode(s)\n",
      runsDone, minutes, log->skipped, fixtures[0]->calls.load() * fixtures.size(), requests, log->requestErrors,
      static_cast<unsigned long long>(schedule.droppedSamples()), log->dropEpisodes);
  std::printf("raw queue high-water mark %zu of %zu; reporter busy %.1f s of every 60 at worst; batches %zu\n", high,
              jov::kPipelineQueueCapacity,
              std::min(60.0, std::chrono::duration<double>(limit).count() * static_cast<double>(fixtures.size())),
              batches);
  std::printf("rss: before %ld kB, max %ld kB, end %ld kB; other log lines %zu; elapsed %.1f s\n", rssBefore, rssMax,
              procStatus("VmRSS"), log->other, elapsed);
  return log->skipped == 0 && runsDone == minutes ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): a failed soak ends with its message
  const std::size_t runs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const bool burst = argc > 2 && std::string(argv[2]) == "burst";
  const bool hang = argc > 2 && std::string(argv[2]) == "hang";
  auto counter = std::make_shared<CountingLogger>();

  jov::PipelineQueues queues;
  auto data = queues.rawData();
  auto agData = queues.agRawData();
  auto agRes = queues.agResult();

  const std::vector<std::shared_ptr<FixtureCollector>> fixtures = {
      std::make_shared<FixtureCollector>(std::vector<std::string>{"cpu_util"}),
      std::make_shared<FixtureCollector>(std::vector<std::string>{"mem_util"}),
      std::make_shared<FixtureCollector>(std::vector<std::string>{"disk_util", "disk_read_bytes_rate",
                                                                  "disk_read_requests_rate", "disk_write_bytes_rate",
                                                                  "disk_write_requests_rate"}),
      std::make_shared<FixtureCollector>(
          std::vector<std::string>{"network_incoming_bytes_rate", "network_outgoing_bytes_rate",
                                   "network_outgoing_packets_rate", "network_incoming_packets_rate"}),
      std::make_shared<FixtureCollector>(std::vector<std::string>{"load_average1", "load_average5", "load_average15"}),
  };

  if (hang) {
    auto limit = argc > 3 ? std::chrono::milliseconds(std::strtol(argv[3], nullptr, 10) * 1000)
                          : platform::HttpClientOptions{}.totalTimeout;
    return hangSoak(runs, limit, fixtures);
  }

  // 2026-12-15 10:00:15 UTC: the schedule first sleeps 44 s to align.
  // Moves on by each requested sleep once the previous run has finished, so
  // every minute gets its run; stops moving after the last run.
  testsupport::FakeTime clock(platform::WallTime{std::chrono::seconds(1797674415)}, testsupport::SleepMode::paced);
  clock.stopRecording();
  std::atomic<platform::Cron*> running{nullptr};
  clock.paceBy([&] {
    platform::Cron* c = running.load();
    bool drained = burst || (data->size() == 0 && agData->size() == 0 && agRes->size() == 0);
    bool idle = c == nullptr || (c->runningJobs() == 0 && drained);
    return idle && fixtures[0]->calls.load() < runs;
  });

  std::atomic<std::size_t> rawTaken{0}, rawMark{0}, batchMark{0}, resultMark{0};
  const long threadsBefore = procStatus("Threads");
  const long rssBefore = procStatus("VmRSS");
  std::atomic<long> threadsMax{0};

  std::printf("pipeline soak: %zu runs, %s\n", runs,
              burst ? "burst (next minute as soon as the run ends)" : "paced (queues drained between minutes)");
  std::printf("%10s %10s %12s %12s %8s %10s\n", "runs", "samples", "results", "threads", "rss_kB", "elapsed_s");
  const auto started = std::chrono::steady_clock::now();

  std::unique_ptr<platform::Cron> cron;
  {
    std::jthread rawConsumer([&](std::stop_token st) {
      while (!st.stop_requested()) {
        std::size_t waiting = data->size();
        if (auto s = data->takeFor(50ms)) {
          raiseTo(rawMark, waiting);
          ++rawTaken;
        }
      }
    });
    std::jthread aggregator([&](std::stop_token st) { service::runAggregation(*agRes, *agData, *counter, st); });
    std::jthread resultConsumer([&](std::stop_token st) { service::consumeResults(*agRes, *counter, st); });
    std::jthread sampler([&](std::stop_token st) {
      while (!st.stop_requested()) {
        raiseTo(batchMark, agData->size());
        raiseTo(resultMark, agRes->size());
        std::this_thread::sleep_for(100us);
      }
    });

    const service::CollectTask task(clock, service::CollectorList(fixtures.begin(), fixtures.end()), *counter, {});
    cron = task.startSchedule(data, agData);
    running = cron.get();

    std::size_t nextReport = 0;
    for (;;) {
      std::size_t done = fixtures[0]->calls.load();
      long threads = procStatus("Threads");
      threadsMax = std::max(threadsMax.load(), threads);
      if (done >= nextReport) {
        std::printf("%10zu %10zu %12zu %12ld %8ld %10.1f\n", done, rawTaken.load(), counter->results.load(), threads,
                    procStatus("VmRSS"),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        std::fflush(stdout);
        nextReport += runs / 10;
      }
      if (done >= runs && cron->runningJobs() == 0 && rawTaken.load() >= runs * 5 &&
          counter->results.load() >= (runs / 6) * 5)
        break;
      std::this_thread::sleep_for(1ms);
    }
    clock.release();
    cron->stop();
    const long threadsAfterStop = procStatus("Threads");
    rawConsumer.request_stop();
    aggregator.request_stop();
    resultConsumer.request_stop();
    sampler.request_stop();
    std::printf("threads: before start %ld, max seen %ld, after scheduler stop %ld (4 soak helper threads)\n",
                threadsBefore, threadsMax.load(), threadsAfterStop);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("threads after all stopped: %ld\n", procStatus("Threads"));
  std::printf(
      "runs %zu, skipped %zu, samples taken %zu, aggregated results %zu, empty batches %zu, other log lines %zu\n",
      fixtures[0]->calls.load(), counter->skipped.load(), rawTaken.load(), counter->results.load(),
      counter->emptyBatches.load(), counter->other.load());
  std::printf("queue high-water marks (capacity 100): chRawData %zu, chAgRawData %zu, chAgResult %zu\n", rawMark.load(),
              batchMark.load(), resultMark.load());
  std::printf("rss: before %ld kB, end %ld kB; elapsed %.1f s (%.1f us per run)\n", rssBefore, procStatus("VmRSS"),
              elapsed, elapsed * 1e6 / static_cast<double>(runs));
  cron.reset();
  return 0;
}
