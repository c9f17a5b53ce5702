#pragma once
// Upload records: the monitoring service's form of one metric value, the
// builder that turns a sample into a list of them, and their JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "jov/model/metric.h"
#include "platform/error.h"

namespace model {

inline constexpr std::string_view kMetricNamespace = "SERVICE.HOV";
inline constexpr std::string_view kInstanceDimension = "instance_id";
inline constexpr std::int64_t kRawTTL = 604800;         // 7 days
inline constexpr std::int64_t kAggregatedTTL = 172800;  // 2 days

struct DimensionType {
  std::string Name;
  std::string Value;
};

struct MetricType {
  std::string Namespace;
  std::vector<DimensionType> Dimensions;
  std::string MetricName;
};

struct JovMetricData {
  MetricType Metric;
  std::int64_t TTL = 0;
  std::int64_t CollectTime = 0;
  double Value = 0;
  std::string Unit;
  std::string Type;
};

using JovMetricDataArr = std::vector<JovMetricData>;

// Unit and value-type texts by metric name; the empty text for a name the
// catalogue does not know.
class MetricCatalogue {
 public:
  virtual ~MetricCatalogue() = default;
  virtual std::string_view unitOf(std::string_view metricName) const = 0;
  virtual std::string_view typeOf(std::string_view metricName) const = 0;
};

// The process-wide metric catalogue.
const MetricCatalogue& DefaultCatalogue();

// Builds records with one catalogue and for one instance.
class UploadRecordBuilder {
 public:
  UploadRecordBuilder(const MetricCatalogue& catalogue, std::string instanceId)
      : catalogue_(catalogue), instanceId_(std::move(instanceId)) {}

  // One record per metric of the sample (in no fixed order), values
  // rounded to two decimals.
  JovMetricDataArr build(const InputMetric& inputMetric, bool isAggregated) const;

 private:
  const MetricCatalogue& catalogue_;
  std::string instanceId_;
};

// The records built with the process-wide catalogue for the instance id of
// the general configuration.
JovMetricDataArr BuildJovMetricData(const InputMetric& inputMetric, bool isAggregated);

// A sample in one readable line for the log:
// "collect_time=<ms> name:value name:value ...",
// names sorted, each value its shortest round-trip text.
void formatValue(std::string& out, const InputMetric& sample);

// The request body: a compact JSON array of the records, keys in field
// order; an empty list is "null". Fails when a value is not finite.
tl::expected<std::string, platform::Error> MarshalJovMetricDataArr(const JovMetricDataArr& records);

// A sample's upload body, as it is posted: none when the sample has no
// records (nothing is sent then), the encoder's error when it fails.
tl::expected<std::optional<std::string>, platform::Error> uploadBody(const MetricCatalogue& catalogue,
                                                                     const std::string& instanceId,
                                                                     const InputMetric& sample, bool isAggregate);

}  // namespace model
