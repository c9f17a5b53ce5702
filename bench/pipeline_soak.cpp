// Drives the metrics pipeline through 100,000 collection runs (about ten
// weeks of minutes) on a fake clock: the real scheduler, collection
// schedule, aggregation task and aggregated-result consumer, fixture
// collectors, and a consumer standing in for the reporter on the
// raw-sample queue. Reports queue high-water marks, thread counts and
// resident memory over time.
//
//   pipeline_soak [runs] [burst]
//
// By default each simulated minute starts only once the previous run has
// finished and the consumers have emptied the queues, as a real minute
// allows. With "burst" the next minute starts as soon as the previous run
// has finished, so the consumers race the schedule.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "jov/jov.h"
#include "jov/service/aggregate_task.h"
#include "jov/service/collect.h"
#include "logs/logs.h"
#include "platform/cron.h"
#include "platform/time.h"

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

// Moves on by each requested sleep once the previous run has finished, so
// every minute gets its run; stops moving after the last run.
class PacedClock : public platform::TimeSource {
 public:
  explicit PacedClock(platform::WallTime start) : now_(start) {}
  platform::WallTime now() override {
    std::lock_guard l(mutex_);
    return now_;
  }
  void sleepFor(std::chrono::nanoseconds d) override {
    for (;;) {
      if (released.load()) return;
      platform::Cron* c = cron.load();
      bool idle = c == nullptr || (c->runningJobs() == 0 && drained());
      if (idle && !holdAtEnd()) break;
      std::this_thread::sleep_for(20us);
    }
    std::lock_guard l(mutex_);
    now_ += std::chrono::duration_cast<platform::WallClock::duration>(d);
  }
  std::atomic<platform::Cron*> cron{nullptr};
  std::atomic<bool> released{false};
  std::function<bool()> holdAtEnd = [] { return false; };
  std::function<bool()> drained = [] { return true; };

 private:
  std::mutex mutex_;
  platform::WallTime now_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t runs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const bool burst = argc > 2 && std::string(argv[2]) == "burst";
  auto counter = std::make_shared<CountingLogger>();
  logs::testing::setChannels(nullptr, counter, nullptr);

  auto data = jov::getchRawData();
  auto agData = jov::getchAgRawData();
  auto agRes = jov::getchAgResult();

  std::vector<std::shared_ptr<FixtureCollector>> fixtures = {
      std::make_shared<FixtureCollector>(std::vector<std::string>{"cpu_util"}),
      std::make_shared<FixtureCollector>(std::vector<std::string>{"mem_util"}),
      std::make_shared<FixtureCollector>(std::vector<std::string>{"disk_util", "disk_read_bytes_rate",
                                                                  "disk_read_requests_rate", "disk_write_bytes_rate",
                                                                  "disk_write_requests_rate"}),
      std::make_shared<FixtureCollector>(std::vector<std::string>{"network_incoming_bytes_rate",
                                                                  "network_outgoing_bytes_rate",
                                                                  "network_outgoing_packets_rate",
                                                                  "network_incoming_packets_rate"}),
      std::make_shared<FixtureCollector>(std::vector<std::string>{"load_average1", "load_average5", "load_average15"}),
  };

  // 2026-12-15 10:00:15 UTC: the schedule first sleeps 44 s to align.
  PacedClock clock(platform::WallTime{std::chrono::seconds(1797674415)});
  clock.holdAtEnd = [&] { return fixtures[0]->calls.load() >= runs; };
  if (!burst) {
    clock.drained = [&] { return data->size() == 0 && agData->size() == 0 && agRes->size() == 0; };
  }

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
    std::jthread aggregator([&](std::stop_token st) { service::StartAggregateTask(agRes, agData, st); });
    std::jthread resultConsumer([&](std::stop_token st) { service::StartResultConsumerTask(agRes, st); });
    std::jthread sampler([&](std::stop_token st) {
      while (!st.stop_requested()) {
        raiseTo(batchMark, agData->size());
        raiseTo(resultMark, agRes->size());
        std::this_thread::sleep_for(100us);
      }
    });

    service::CollectSeams seams;
    seams.time = &clock;
    seams.collectors = [&] {
      service::CollectorList l(fixtures.begin(), fixtures.end());
      return l;
    };
    cron = service::startCollectSchedule(data, agData, seams);
    clock.cron = cron.get();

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
    clock.released = true;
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
  std::printf("runs %zu, skipped %zu, samples taken %zu, aggregated results %zu, empty batches %zu, other log lines %zu\n",
              fixtures[0]->calls.load(), counter->skipped.load(), rawTaken.load(), counter->results.load(),
              counter->emptyBatches.load(), counter->other.load());
  std::printf("queue high-water marks (capacity 100): chRawData %zu, chAgRawData %zu, chAgResult %zu\n", rawMark.load(),
              batchMark.load(), resultMark.load());
  std::printf("rss: before %ld kB, end %ld kB; elapsed %.1f s (%.1f us per run)\n", rssBefore, procStatus("VmRSS"),
              elapsed, elapsed * 1e6 / static_cast<double>(runs));
  cron.reset();
  logs::testing::setChannels(nullptr, nullptr, nullptr);
  return 0;
}
