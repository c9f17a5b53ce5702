// The reporter's CPU for one minute of uploads (five samples, each built,
// encoded, signed and answered 201 by a transport that does nothing) with
// no spool, and with an empty spool on disk while the endpoint is healthy:
// the spool must cost nothing measurable then. With "record", the state
// record is kept as the running agent keeps it (one collection run and
// five upload ends told, six rewrites of the file): its cost per minute is
// the difference. The whole agent's CPU per
// minute against the local receiver, spool on and off, comes from
// scripts/footprint.sh (SPOOL='{}').

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_fakes.h"
#include "jov/config/config.h"
#include "jov/service/reporter.h"
#include "jov/service/spooling.h"
#include "status/keeper.h"
#include "utils/config.h"

namespace {

class BenchCatalogue : public model::MetricCatalogue {
 public:
  std::string_view unitOf(std::string_view) const override { return "%"; }
  std::string_view typeOf(std::string_view) const override { return "float"; }
};

class Accepting final : public platform::HttpTransport {
 public:
  tl::expected<platform::HttpResponse, platform::Error> send(const platform::HttpRequest& req) override {
    benchmark::DoNotOptimize(req.body);
    return platform::HttpResponse{201};
  }
};

// A quiet logger: the cost of writing lines is the same either way.
class Quiet final : public platform::Logger {
 public:
  bool shouldLog(platform::LogLevel) const override { return false; }
  void write(platform::LogLevel, std::string_view) override {}
  void flush() override {}
};

model::InputMetricPtr sample(int i) {
  auto s = std::make_shared<model::InputMetric>();
  s->CollectTime = 1765771500000 + i * 60000LL;
  s->Data = {{"cpu_util", 12.5}, {"cpu_user", 8.25}, {"cpu_system", 4.25}};
  return s;
}

void BM_MinuteOfUploads(benchmark::State& state) {
  const bool spoolOn = state.range(0) != 0;
  const bool recordOn = state.range(1) != 0;
  benchfakes::NoSleep time;
  Quiet log;
  BenchCatalogue catalogue;
  benchfakes::ScratchDir dir("spooling-bench");
  benchfakes::writeReporterConfig(dir.path, "https://127.0.0.1:8443");
  utils::GeneralConfigFile general(dir.path, log, time);
  jov::config::JovConfigFile jov(dir.path, log, time);
  const std::string where = dir.path + "/spool";
  std::unique_ptr<service::Spooling> spooling;
  if (spoolOn)
    spooling = std::make_unique<service::Spooling>(
        std::make_unique<spool::DiskStore>(where, spool::Limits{}, time, log), where, log);
  service::Reporter reporter(
      general, jov, [](const platform::HttpClientOptions&) { return std::make_unique<Accepting>(); }, time, catalogue,
      log, std::move(spooling));
  status::Keeper keeper(status::Keeper::Setup{dir.path, "1.0.0", 1, time, log});
  if (recordOn) reporter.watchWith(keeper);
  model::SampleQueue queue(100);
  int n = 0;
  for (auto _ : state) {
    if (recordOn) keeper.collected(sample(n)->CollectTime, 5);
    for (int i = 0; i < 5; ++i) (void)queue.tryPost(sample(n++));
    for (int i = 0; i < 5; ++i) reporter.step(queue);
  }
  if (reporter.tally().accepted != static_cast<std::uint64_t>(n)) state.SkipWithError("an upload was not counted");
}
BENCHMARK(BM_MinuteOfUploads)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"spool", "record"});

}  // namespace
