/*
 * Turns a sample into the JSON body of an upload. uploadBody chains the two steps: the builder
 * makes one record per metric, adding instance id, lifetime, unit and type, and the marshaller
 * writes the records as text. It ends in one of three ways: a body, no body for a sample without
 * metrics, or an error. formatValue stands apart and makes the log line, the one place where
 * metrics are sorted.
 */
#include "jov/model/upload.h"

#include <algorithm>
#include <cmath>

#include "platform/format.h"
#include "platform/json_writer.h"
#include "utils/config.h"
#include "utils/limit2decimal.h"

namespace model {

JovMetricDataArr BuildJovMetricData(const InputMetric& inputMetric, bool isAggregated) {
  auto config = utils::GetConfig();
  return UploadRecordBuilder(DefaultCatalogue(), config->InstanceId).build(inputMetric, isAggregated);
}

JovMetricDataArr UploadRecordBuilder::build(const InputMetric& inputMetric, bool isAggregated) const {
  JovMetricDataArr out;
  out.reserve(inputMetric.Data.size());
  for (const auto& [name, value] : inputMetric.Data) {
    JovMetricData d;
    d.Metric.Namespace = kMetricNamespace;
    d.Metric.Dimensions.push_back(DimensionType{std::string(kInstanceDimension), instanceId_});
    d.Metric.MetricName = name;
    d.TTL = isAggregated ? kAggregatedTTL : kRawTTL;
    d.CollectTime = inputMetric.CollectTime;
    d.Value = utils::Limit2Decimal(value);
    // A name the catalogue lacks still gets a record, with empty unit and type texts. Both are
    // copied into the record, so it does not depend on the catalogue afterwards.
    d.Unit = catalogue_.unitOf(name);
    d.Type = catalogue_.typeOf(name);
    out.push_back(std::move(d));
  }
  return out;
}

void formatValue(std::string& out, const InputMetric& sample) {
  // Sorts pointers to the map's entries, which avoids copying names and leaves the shared sample
  // untouched. With time 1000, mem_util 2.5 and cpu_util 1, the appended text is
  // "collect_time=1000 cpu_util:1 mem_util:2.5".
  std::vector<const MetricDataMap::value_type*> entries;
  entries.reserve(sample.Data.size());
  for (const auto& e : sample.Data) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out += "collect_time=";
  out += std::to_string(sample.CollectTime);
  for (const auto* e : entries) {
    out += ' ';
    out += e->first;
    out += ':';
    platform::formatValue(out, e->second);
  }
}

tl::expected<std::string, platform::Error> MarshalJovMetricDataArr(const JovMetricDataArr& records) {
  // uploadBody returns before this for an empty list, so "null" is reached only by calling the
  // marshaller directly.
  if (records.empty()) return std::string("null");
  // The keys are fixed texts that need no escaping, so they are written as
  // literal fragments; only the values go through the JSON writer.
  std::string out;
  // An estimate to save reallocations, not a limit: ten records reserve 2400 bytes, and longer
  // text still grows the string.
  out.reserve(records.size() * 240);
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (i > 0) out.push_back(',');
    out += R"({"metric":{"namespace":)";
    platform::appendJsonString(out, r.Metric.Namespace);
    out += R"(,"dimensions":)";
    if (r.Metric.Dimensions.empty()) {
      out += "null";
    } else {
      out.push_back('[');
      for (std::size_t k = 0; k < r.Metric.Dimensions.size(); ++k) {
        if (k > 0) out.push_back(',');
        out += R"({"name":)";
        platform::appendJsonString(out, r.Metric.Dimensions[k].Name);
        out += R"(,"value":)";
        platform::appendJsonString(out, r.Metric.Dimensions[k].Value);
        out.push_back('}');
      }
      out.push_back(']');
    }
    out += R"(,"metric_name":)";
    platform::appendJsonString(out, r.Metric.MetricName);
    // The first brace closes the "metric" object, so "ttl" and the keys after it belong to the
    // record itself.
    out += R"(},"ttl":)";
    out += std::to_string(r.TTL);
    out += R"(,"collect_time":)";
    out += std::to_string(r.CollectTime);
    out += R"(,"value":)";
    // JSON has no number for NaN or infinity. One such value fails the whole list and the text
    // built so far is discarded, so a partial array is never returned.
    if (!std::isfinite(r.Value)) {
      std::string shown;
      platform::formatValue(shown, r.Value);
      return platform::fail("json: unsupported value: " + shown + " for metric \"" + r.Metric.MetricName + "\"");
    }
    platform::appendJsonNumber(out, r.Value);
    out += R"(,"unit":)";
    platform::appendJsonString(out, r.Unit);
    out += R"(,"type":)";
    platform::appendJsonString(out, r.Type);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

tl::expected<std::optional<std::string>, platform::Error> uploadBody(const MetricCatalogue& catalogue,
                                                                     const std::string& instanceId,
                                                                     const InputMetric& sample, bool isAggregate) {
  auto records = UploadRecordBuilder(catalogue, instanceId).build(sample, isAggregate);
  // Having nothing to send counts as success, so callers must check for an empty optional as well
  // as for an error.
  if (records.empty()) return std::nullopt;
  auto body = MarshalJovMetricDataArr(records);
  if (!body) return tl::unexpected(body.error());
  return std::optional<std::string>(std::move(*body));
}

}  // namespace model
