/*
 * Holds two constant tables, metric name to unit and metric name to value type, and answers
 * lookups from them. Each table is a function-local static filled from a literal list on first use
 * and never altered afterwards, which is why readers need no lock. Lookups return references into
 * these tables or to one shared empty string, so callers get no copy and nothing to release.
 */
#include "jov/model/catalogue.h"

#include <utility>

namespace model {
namespace {

MetricTable buildUnits() {
  // The first 38 entries name figures no collector here produces; the
  // table keeps them all the same.
  static const std::pair<const char*, const char*> entries[] = {
      {"cpu_usage_user", "%"},
      {"cpu_usage_system", "%"},
      {"cpu_usage_idle", "%"},
      {"cpu_usage_nice", "%"},
      {"cpu_usage_iowait", "%"},
      {"cpu_usage_irq", "%"},
      {"cpu_usage_softirq", "%"},
      {"cpu_usage_steal", "%"},
      {"cpu_usage_guest", "%"},
      {"cpu_usage_guest_nice", "%"},
      {"mem_total", "Bytes"},
      {"mem_available", "Bytes"},
      {"mem_used", "Bytes"},
      {"mem_free", "Bytes"},
      {"mem_usedPercent", "%"},
      {"mem_buffers", "Bytes"},
      {"mem_cached", "Bytes"},
      {"net_bytesSent", "Bytes"},
      {"net_bytesRecv", "Bytes"},
      {"net_packetsSent", "Counts"},
      {"net_packetsRecv", "Counts"},
      {"net_errin", "Bytes"},
      {"net_errout", "Bytes"},
      {"net_dropin", "Bytes"},
      {"net_dropout", "Bytes"},
      {"net_fifoin", "Bytes"},
      {"net_fifoout", "Bytes"},
      {"disk_total", "Bytes"},
      {"disk_free", "Bytes"},
      {"disk_used", "Bytes"},
      {"disk_usedPercent", "%"},
      {"disk_inodesTotal", ""},
      {"disk_inodesUsed", ""},
      {"disk_inodesFree", ""},
      {"disk_inodesUsedPercent", "%"},
      {"disk_writeBytes", "Bytes"},
      {"disk_readBytes", "Bytes"},
      {"disk_iopsInProgress", "Bytes"},
      {"cpu_util", "%"},
      {"mem_util", "%"},
      {"disk_util", "%"},
      {"disk_read_bytes_rate", "Bytes/Second"},
      {"disk_read_requests_rate", "Requests/Second"},
      {"disk_write_bytes_rate", "Bytes/Second"},
      {"disk_write_requests_rate", "Requests/Second"},
      {"network_incoming_bytes_rate", "Bytes/Second"},
      {"network_outgoing_bytes_rate", "Bytes/Second"},
      {"network_outgoing_packets_rate", "Packets/Second"},
      {"network_incoming_packets_rate", "Packets/Second"},
      {"load_average1", "Tasks/CPU"},
      {"load_average5", "Tasks/CPU"},
      {"load_average15", "Tasks/CPU"},
  };
  MetricTable t;
  // emplace keeps the first entry for a name, so a second row with the same name would be dropped
  // silently.
  for (const auto& [name, unit] : entries) t.emplace(name, unit);
  return t;
}

// Each name here also has a unit in buildUnits; a new metric needs a row in both, or one of its
// texts comes out empty. For example, "mem_total" has the unit "Bytes" but an empty type. The type
// is only a label: the record builder rounds every value the same way, "int" or "float".
MetricTable buildTypes() {
  static const std::pair<const char*, const char*> entries[] = {
      {"cpu_util", "float"},
      {"mem_util", "float"},
      {"network_incoming_bytes_rate", "int"},
      {"network_outgoing_bytes_rate", "int"},
      {"network_outgoing_packets_rate", "int"},
      {"network_incoming_packets_rate", "int"},
      {"disk_util", "float"},
      {"disk_read_bytes_rate", "int"},
      {"disk_read_requests_rate", "int"},
      {"disk_write_bytes_rate", "int"},
      {"disk_write_requests_rate", "int"},
      {"load_average1", "float"},
      {"load_average5", "float"},
      {"load_average15", "float"},
  };
  MetricTable t;
  for (const auto& [name, type] : entries) t.emplace(name, type);
  return t;
}

const std::string& lookup(const MetricTable& table, std::string_view name) {
  // Static because the function returns a reference; an ordinary local would be gone by the time
  // the caller read it.
  static const std::string empty;
  // The table's hash and comparison accept a string_view, so no temporary std::string is built for
  // the search.
  auto it = table.find(name);
  return it == table.end() ? empty : it->second;
}

}  // namespace

void InitCatalogue() {
  // The results are ignored on purpose: the calls alone force both tables to be built now rather
  // than during the first lookup.
  MetricUnitMap();
  MetricTypeMap();
}

const MetricTable& MetricUnitMap() {
  // C++ runs this initialisation once even when several threads arrive together; the others wait
  // until the table is complete.
  static const MetricTable table = buildUnits();
  return table;
}

const MetricTable& MetricTypeMap() {
  static const MetricTable table = buildTypes();
  return table;
}

const std::string& metricUnitOf(std::string_view name) { return lookup(MetricUnitMap(), name); }
const std::string& metricTypeOf(std::string_view name) { return lookup(MetricTypeMap(), name); }

}  // namespace model
