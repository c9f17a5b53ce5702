#pragma once
// The reporter task: takes each raw sample off its queue and uploads it.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jov/model/metric.h"
#include "jov/report/report.h"
#include "platform/http.h"

namespace service {

// Endpoint (trailing slashes dropped) + "/V1.0/" + project id + destUri,
// from the current configurations.
std::string BuildUrl(std::string_view destUri);
std::string joinUrl(std::string_view endpoint, std::string_view projectId, std::string_view destUri);

// Runs for the life of the process: one upload per raw sample taken from
// `data`, strictly one after another; samples without metrics are skipped.
// `agRes` is not read here.
void SendMetricTask(std::shared_ptr<model::SampleQueue> data, std::shared_ptr<model::SampleQueue> agRes);

struct ReporterOptions {
  platform::HttpTransport* transport = nullptr;  // null: a real client made for the task
  report::Context context;
  std::function<std::string()> url;         // null: BuildUrl("/metric-data")
  std::optional<std::size_t> samples;       // stop after this many; none: never
};
void SendMetricTask(std::shared_ptr<model::SampleQueue> data, std::shared_ptr<model::SampleQueue> agRes,
                    const ReporterOptions& options);

}  // namespace service
