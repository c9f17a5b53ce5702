// Cost of the shutdown path's own work: building the heartbeat record and
// its JSON text, the log line's local time, and reading conf_wub.json.

#include <benchmark/benchmark.h>

#include "heartbeat/heartbeat.h"
#include "manager/shutdown.h"
#include "wub/config/config.h"

namespace {

void BM_HeartBeatJson(benchmark::State& state) {
  // The record is built once, before the loop, so the timing covers only ToJSON.
  auto e = heartbeat::HBEntityBuilder("example-instance-0001", true)
               .build(heartbeat::StatusUpgrading, 1797307506000, "", "");
  for (auto _ : state) benchmark::DoNotOptimize(heartbeat::ToJSON(*e));
}
BENCHMARK(BM_HeartBeatJson);

void BM_LocalTimeText(benchmark::State& state) {
  // One fixed time serves every iteration, which keeps the clock read out of the measurement.
  auto t = platform::WallClock::now();
  for (auto _ : state) benchmark::DoNotOptimize(manager::localTimeText(t));
}
BENCHMARK(BM_LocalTimeText);

void BM_ReadWubConfig(benchmark::State& state) {
  // Constructed outside the loop, so only read() and the check of its result are timed.
  wub::config::WubConfigFile file(std::string(AGENT_SOURCE_DIR) + "/conf", *platform::disabledLogger(),
                                  platform::systemTime());
  for (auto _ : state) {
    auto r = file.read();
    if (!r) state.SkipWithError("conf/conf_wub.json did not load");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadWubConfig);

void BM_FilterTopics(benchmark::State& state) {
  wub::config::WUBConfig base;
  base.Groups.resize(10);
  for (auto& g : base.Groups)
    for (int i = 0; i < 100; ++i)
      g.Topics.push_back({"t", i % 3 ? "/var/log/app" + std::to_string(i) : "x/../logs/app", "", true, "", ""});
  for (auto _ : state) {
    // filterTopics works on its argument in place, so each pass needs a fresh copy, made while the
    // timer is paused.
    state.PauseTiming();
    auto c = base;
    state.ResumeTiming();
    wub::config::filterTopics(c);
    benchmark::DoNotOptimize(c);
  }
  // 10 groups of 100 topics make 1000 items per iteration.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_FilterTopics);

}  // namespace
