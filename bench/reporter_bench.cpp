// Costs of one upload's CPU work: signing the request, and turning one
// sample into its encoded records.

#include <benchmark/benchmark.h>

#include "jov/model/upload.h"
#include "jov/report/report.h"
#include "support/example_config.h"
#include "utils/signer.h"

namespace {

class BenchCatalogue : public model::MetricCatalogue {
 public:
  std::string_view unitOf(std::string_view) const override { return "Bytes/Second"; }
  std::string_view typeOf(std::string_view) const override { return "int"; }
};

using testsupport::exampleConfig;

// The disk collector's sample: the largest of a run, five metrics.
model::InputMetric diskSample() {
  return model::InputMetric{1765771500000,
                            {{"disk_util", 42.123456},
                             {"disk_read_bytes_rate", 123456.789},
                             {"disk_read_requests_rate", 12.5},
                             {"disk_write_bytes_rate", 9876543.21},
                             {"disk_write_requests_rate", 345.678}}};
}

// The disk sample's upload request, with the headers it is signed with.
platform::HttpRequest uploadRequest(const utils::GeneralConfig& config) {
  BenchCatalogue cat;
  auto body =
      model::MarshalJovMetricDataArr(model::UploadRecordBuilder(cat, config.InstanceId).build(diskSample(), false));
  auto req = platform::newRequest("POST", "https://127.0.0.1:8443/V1.0/example-project/metric-data", *body);
  req->header.set("Content-Type", "application/json; charset=UTF-8");
  req->header.set("x-sdk-date", "20251215T040506Z");
  return std::move(*req);
}

void BM_SignUploadRequest(benchmark::State& state) {
  const auto config = exampleConfig();
  auto req = uploadRequest(config);
  state.counters["body_bytes"] = static_cast<double>(req.body->size());
  for (auto _ : state) {
    utils::Signer s = utils::NewSigner("JOV", config);
    auto auth = s.GetAuthorization(&req);
    benchmark::DoNotOptimize(auth);
  }
}
BENCHMARK(BM_SignUploadRequest);

// The same with the signing key derived for every request, as on the
// first request of a day.
void BM_SignUploadRequestDerivingTheKey(benchmark::State& state) {
  const auto config = exampleConfig();
  auto req = uploadRequest(config);
  for (auto _ : state) {
    utils::SigningKeyCache fresh;
    utils::Signer s = utils::NewSigner("JOV", config);
    auto auth = s.GetAuthorization(&req, fresh);
    benchmark::DoNotOptimize(auth);
  }
}
BENCHMARK(BM_SignUploadRequestDerivingTheKey);

void BM_BuildAndEncodeSample(benchmark::State& state) {
  BenchCatalogue cat;
  const auto sample = diskSample();
  const auto config = exampleConfig();
  for (auto _ : state) {
    auto body = model::MarshalJovMetricDataArr(model::UploadRecordBuilder(cat, config.InstanceId).build(sample, false));
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_BuildAndEncodeSample);

}  // namespace
