// Cost of spooling one sample (its upload body written and synced, with
// the directory) and of replaying one (reading the oldest entry and
// removing it after its 201), on the file system of the temporary
// directory; SPOOL_BENCH_DIR names another parent directory to measure
// there (the agent's home, say).

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "jov/model/upload.h"
#include "jov/spool/spool.h"
#include "platform/log.h"
#include "support/example_config.h"

namespace {

class BenchCatalogue : public model::MetricCatalogue {
 public:
  std::string_view unitOf(std::string_view) const override { return "Bytes/Second"; }
  std::string_view typeOf(std::string_view) const override { return "float"; }
};

// A processor sample's body: eight metrics, about 2 KiB encoded.
std::string sampleBody() {
  BenchCatalogue cat;
  model::InputMetric m{1765771500000,
                       {{"cpu_usage", 12.345678},
                        {"cpu_usage_user", 8.25},
                        {"cpu_usage_system", 3.5},
                        {"cpu_usage_idle", 87.654321},
                        {"cpu_usage_iowait", 0.125},
                        {"cpu_usage_irq", 0.0},
                        {"cpu_usage_softirq", 0.5},
                        {"cpu_usage_steal", 0.01}}};
  auto body = model::MarshalJovMetricDataArr(
      model::UploadRecordBuilder(cat, testsupport::exampleConfig().InstanceId).build(m, false));
  return body ? *body : std::string();
}

class NowClock final : public platform::TimeSource {
 public:
  platform::WallTime now() override { return platform::WallClock::now(); }
  void sleepFor(std::chrono::nanoseconds) override {}
};

struct BenchDir {
  std::filesystem::path path;
  BenchDir() {
    const char* parent = std::getenv("SPOOL_BENCH_DIR");  // NOLINT(concurrency-mt-unsafe): read before any thread
    path = std::filesystem::path(parent ? parent : std::filesystem::temp_directory_path().string()) /
           ("spool-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
};

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::WallClock::now().time_since_epoch()).count();
}

void BM_SpoolOneSample(benchmark::State& state) {
  BenchDir dir;
  NowClock clock;
  spool::DiskStore store(dir.path.string(), spool::Limits{}, clock, *platform::disabledLogger());
  const std::string body = sampleBody();
  state.counters["body_bytes"] = static_cast<double>(body.size());
  for (auto _ : state) {
    auto ok = store.append(nowMs(), body);
    if (!ok) state.SkipWithError(ok.error().message().c_str());
  }
  state.counters["entries"] = static_cast<double>(store.holding().entries);
}
BENCHMARK(BM_SpoolOneSample)->Unit(benchmark::kMicrosecond)->Iterations(500);

// One replay step: the oldest entry read and, once taken, removed. The
// spool holds `range(0)` entries behind the 500 replayed.
void BM_ReplayOneSample(benchmark::State& state) {
  constexpr int kReplayed = 500;
  BenchDir dir;
  NowClock clock;
  spool::DiskStore store(dir.path.string(), spool::Limits{}, clock, *platform::disabledLogger());
  const std::string body = sampleBody();
  for (std::int64_t i = 0; i < state.range(0) + kReplayed; ++i) (void)store.append(nowMs(), body);
  for (auto _ : state) {
    auto e = store.oldest();
    if (!e) {
      state.SkipWithError("the spool is empty");
      break;
    }
    auto ok = store.remove(*e);
    if (!ok) state.SkipWithError(ok.error().message().c_str());
  }
}
BENCHMARK(BM_ReplayOneSample)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(2000)->Iterations(500);

// What holding one sample in the spool while it waits for its upload
// second costs: its entry written and synced when it is collected, and
// removed once its upload is accepted. A minute holds five.
void BM_HoldOneSampleWhileItWaits(benchmark::State& state) {
  BenchDir dir;
  NowClock clock;
  spool::DiskStore store(dir.path.string(), spool::Limits{}, clock, *platform::disabledLogger());
  const std::string body = sampleBody();
  for (auto _ : state) {
    const std::int64_t t = nowMs();
    auto id = store.append(t, body);
    if (!id) {
      state.SkipWithError(id.error().message().c_str());
      break;
    }
    auto ok = store.remove(spool::Entry{*id, t, {}});
    if (!ok) state.SkipWithError(ok.error().message().c_str());
  }
  state.counters["entries_left"] = static_cast<double>(store.holding().entries);
}
BENCHMARK(BM_HoldOneSampleWhileItWaits)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace
