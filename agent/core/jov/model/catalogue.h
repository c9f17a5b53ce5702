#pragma once
// The metric catalogue: for each metric name, the unit text and the
// value-type text written into every upload record. Both tables are fixed
// for the life of the process and are read without locks.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/text.h"

namespace model {

// Searched with a string_view.
using MetricTable = std::unordered_map<std::string, std::string, platform::TextHash, std::equal_to<>>;

// Fills both tables; the entry point calls it once during start-up.
// Calling it again, or using a table first, is harmless: each table is
// built exactly once, on first use.
void InitCatalogue();

// Metric name to unit text (52 entries).
const MetricTable& MetricUnitMap();
// Metric name to value-type text (14 entries: the names the collectors produce).
const MetricTable& MetricTypeMap();

// Lookups; a name that is not in the table yields the empty text.
const std::string& metricUnitOf(std::string_view name);
const std::string& metricTypeOf(std::string_view name);

}  // namespace model
