#include "jov/model/upload.h"

#include <algorithm>

#include "platform/format.h"
#include "platform/json_writer.h"
#include "utils/config.h"
#include "utils/limit2decimal.h"

namespace model {

JovMetricDataArr BuildJovMetricData(const InputMetric& inputMetric, bool isAggregated) {
  auto config = utils::GetConfig();
  return BuildJovMetricData(inputMetric, isAggregated, defaultCatalogue(), config->InstanceId);
}

JovMetricDataArr BuildJovMetricData(const InputMetric& inputMetric, bool isAggregated,
                                    const MetricCatalogue& catalogue, std::string_view instanceId) {
  JovMetricDataArr out;
  out.reserve(inputMetric.Data.size());
  for (const auto& [name, value] : inputMetric.Data) {
    JovMetricData d;
    d.Metric.Namespace = kMetricNamespace;
    d.Metric.Dimensions.push_back(DimensionType{std::string(kInstanceDimension), std::string(instanceId)});
    d.Metric.MetricName = name;
    d.TTL = isAggregated ? kAggregatedTTL : kRawTTL;
    d.CollectTime = inputMetric.CollectTime;
    d.Value = utils::Limit2Decimal(value);
    d.Unit = catalogue.unitOf(name);
    d.Type = catalogue.typeOf(name);
    out.push_back(std::move(d));
  }
  return out;
}

void formatValue(std::string& out, const InputMetric& sample) {
  std::vector<const MetricDataMap::value_type*> entries;
  entries.reserve(sample.Data.size());
  for (const auto& e : sample.Data) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out += '{';
  out += std::to_string(sample.CollectTime);
  out += " map[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ' ';
    out += entries[i]->first;
    out += ':';
    platform::formatValue(out, entries[i]->second);
  }
  out += "]}";
}

tl::expected<std::string, std::string> MarshalJovMetricDataArr(const JovMetricDataArr& records) {
  if (records.empty()) return std::string("null");
  platform::JsonWriter w;
  w.reserve(records.size() * 220);
  w.beginArray();
  for (const auto& r : records) {
    w.beginObject();
    w.key("metric");
    w.beginObject();
    w.key("namespace");
    w.string(r.Metric.Namespace);
    w.key("dimensions");
    if (r.Metric.Dimensions.empty()) {
      w.null();
    } else {
      w.beginArray();
      for (const auto& d : r.Metric.Dimensions) {
        w.beginObject();
        w.key("name");
        w.string(d.Name);
        w.key("value");
        w.string(d.Value);
        w.endObject();
      }
      w.endArray();
    }
    w.key("metric_name");
    w.string(r.Metric.MetricName);
    w.endObject();
    w.key("ttl");
    w.integer(r.TTL);
    w.key("collect_time");
    w.integer(r.CollectTime);
    w.key("value");
    if (!w.number(r.Value)) {
      return tl::unexpected("json: unsupported value: " + std::to_string(r.Value) + " for metric \"" +
                            r.Metric.MetricName + "\"");
    }
    w.key("unit");
    w.string(r.Unit);
    w.key("type");
    w.string(r.Type);
    w.endObject();
  }
  w.endArray();
  return w.take();
}

}  // namespace model
