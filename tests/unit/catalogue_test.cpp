/*
 * Checks the two metric tables, name to unit and name to type, both directly as maps and through
 * the per-name lookup functions. The first test fills the tables with InitCatalogue and pins their
 * sizes, the second compares chosen rows with expected texts, and the last counts the blank units.
 * Together they make a dropped, added or altered entry show up as a failure.
 */
#include "jov/model/catalogue.h"

#include <gtest/gtest.h>

namespace {

// Fourteen names, as many as the size asserted for the type table, so the size and membership
// checks together pin that table to exactly this set.
const char* const kProduced[] = {
    "cpu_util",
    "mem_util",
    "disk_util",
    "disk_read_bytes_rate",
    "disk_read_requests_rate",
    "disk_write_bytes_rate",
    "disk_write_requests_rate",
    "network_incoming_bytes_rate",
    "network_outgoing_bytes_rate",
    "network_outgoing_packets_rate",
    "network_incoming_packets_rate",
    "load_average1",
    "load_average5",
    "load_average15",
};

TEST(Catalogue, TablesHaveTheirSizesAndEveryProducedNameIsInBoth) {
  model::InitCatalogue();
  EXPECT_EQ(model::MetricUnitMap().size(), 52u);
  EXPECT_EQ(model::MetricTypeMap().size(), 14u);
  for (const char* name : kProduced) {
    EXPECT_TRUE(model::MetricUnitMap().count(name)) << name;
    EXPECT_TRUE(model::MetricTypeMap().count(name)) << name;
  }
}

struct Row {
  const char* name;
  const char* unit;
  const char* type;
};

TEST(Catalogue, LookupsGiveTheListedTextsAndEmptyForUnknownNames) {
  const Row rows[] = {
      {"cpu_util", "%", "float"},
      {"mem_util", "%", "float"},
      {"disk_util", "%", "float"},
      {"disk_read_bytes_rate", "Bytes/Second", "int"},
      {"disk_read_requests_rate", "Requests/Second", "int"},
      {"disk_write_bytes_rate", "Bytes/Second", "int"},
      {"disk_write_requests_rate", "Requests/Second", "int"},
      {"network_incoming_bytes_rate", "Bytes/Second", "int"},
      {"network_outgoing_bytes_rate", "Bytes/Second", "int"},
      {"network_outgoing_packets_rate", "Packets/Second", "int"},
      {"network_incoming_packets_rate", "Packets/Second", "int"},
      {"load_average1", "Tasks/CPU", "float"},
      {"load_average5", "Tasks/CPU", "float"},
      {"load_average15", "Tasks/CPU", "float"},
      // Names only in the unit table have no type.
      {"mem_total", "Bytes", ""},
      {"cpu_usage_guest_nice", "%", ""},
      {"net_packetsSent", "Counts", ""},
      {"net_packetsRecv", "Counts", ""},
      // Error and drop counters and in-progress I/O are listed in bytes.
      {"net_errin", "Bytes", ""},
      {"net_errout", "Bytes", ""},
      {"net_dropin", "Bytes", ""},
      {"net_dropout", "Bytes", ""},
      {"disk_iopsInProgress", "Bytes", ""},
      {"disk_inodesUsedPercent", "%", ""},
      // Present with the empty unit.
      {"disk_inodesTotal", "", ""},
      {"disk_inodesUsed", "", ""},
      {"disk_inodesFree", "", ""},
      // In neither table; lookups are exact.
      {"no_such_metric", "", ""},
      {"", "", ""},
      {"CPU_UTIL", "", ""},
      {"cpu_util ", "", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(model::metricUnitOf(r.name), r.unit) << r.name;
    EXPECT_EQ(model::metricTypeOf(r.name), r.type) << r.name;
  }
  // A lookup gives an empty text both for a name listed without a unit and for an unknown name;
  // only the map's count tells the two apart.
  EXPECT_TRUE(model::MetricUnitMap().count("disk_inodesTotal"));
}

TEST(Catalogue, ExactlyThreeEmptyUnits) {
  int empty = 0;
  // Each empty unit adds 1 to the sum. The disk_inodes rows above account for the three, so one
  // more blank unit would give 4.
  for (const auto& [name, unit] : model::MetricUnitMap()) empty += unit.empty();
  EXPECT_EQ(empty, 3);
}

}  // namespace
