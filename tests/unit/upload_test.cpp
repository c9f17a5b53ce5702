/*
 * Checks how one collected sample becomes the JSON text of an upload, from single numbers and
 * strings up to whole record lists. Two tables drive the JSON writer directly; the later tests
 * pass a sample through the record builder and then the marshaller, and compare fields, exact text
 * or failure. Units and types there come from a small catalogue defined here, so those
 * expectations do not move with the real one, which the last test checks by itself.
 */
#include "jov/model/upload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "platform/json_writer.h"

namespace {

// Knows two metrics, one of them with a unit but no type, so a half-known metric is covered as
// well as an unknown one. The views it returns point into its own maps: they hold only while the
// catalogue lives and the entry is unchanged.
class TableCatalogue : public model::MetricCatalogue {
 public:
  std::string_view unitOf(std::string_view n) const override { return lookup(units, n); }
  std::string_view typeOf(std::string_view n) const override { return lookup(types, n); }
  // std::less<> lets find() take a string_view key without building a std::string first.
  std::map<std::string, std::string, std::less<>> units{{"cpu_util", "%"}, {"mem_total", "Bytes"}};
  std::map<std::string, std::string, std::less<>> types{{"cpu_util", "float"}};

 private:
  static std::string_view lookup(const std::map<std::string, std::string, std::less<>>& m, std::string_view n) {
    auto it = m.find(n);
    // An unknown name gives an empty view, which ends up as "unit":"" and "type":"" in the upload;
    // the record itself is still made.
    return it == m.end() ? std::string_view{} : std::string_view(it->second);
  }
};

model::InputMetric sample(std::int64_t t, model::MetricDataMap data) { return model::InputMetric{t, std::move(data)}; }

struct NumberCase {
  double value;
  std::string text;
};

class NumberTextTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTextTest, ShortestRoundTripInPlainNotation) {
  std::string out;
  platform::appendJsonNumber(out, GetParam().value);
  EXPECT_EQ(out, GetParam().text);
  EXPECT_EQ(std::strtod(out.c_str(), nullptr), GetParam().value);
  // -0.0 == 0.0 is true, so the equality above would not notice a lost minus sign; only the sign
  // bit does.
  EXPECT_EQ(std::signbit(std::strtod(out.c_str(), nullptr)), std::signbit(GetParam().value));
}

// The pairs sit on both sides of each change of notation: 1e-6 is written out as 0.000001 but 1e-7
// keeps its exponent, and 1e20 is written in full while 1e21 becomes 1e+21. The last literal is
// 2^53 + 1, which no double can hold, so it is already 9007199254740992 before the writer sees it.
INSTANTIATE_TEST_SUITE_P(Numbers, NumberTextTest,
                         ::testing::Values(NumberCase{12.35, "12.35"}, NumberCase{100, "100"}, NumberCase{0.12, "0.12"},
                                           NumberCase{0, "0"}, NumberCase{-0.0, "-0"}, NumberCase{-1.5, "-1.5"},
                                           NumberCase{0.1 + 0.2, "0.30000000000000004"}, NumberCase{1e-6, "0.000001"},
                                           NumberCase{1e-7, "1e-7"}, NumberCase{1.5e-10, "1.5e-10"},
                                           NumberCase{5e-324, "5e-324"}, NumberCase{1e20, "100000000000000000000"},
                                           NumberCase{123456789012345680000.0, "123456789012345680000"},
                                           NumberCase{1e21, "1e+21"}, NumberCase{-2.5e22, "-2.5e+22"},
                                           NumberCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                                           NumberCase{9007199254740993.0, "9007199254740992"}));

struct StringCase {
  std::string in;
  std::string json;
};

class StringTextTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringTextTest, Escapes) {
  std::string out;
  platform::appendJsonString(out, GetParam().in);
  EXPECT_EQ(out, GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, StringTextTest,
    ::testing::Values(StringCase{"", "\"\""}, StringCase{"<a>&b", R"("\u003ca\u003e\u0026b")"},
                      StringCase{"q\"b\\", R"("q\"b\\")"}, StringCase{"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
                      StringCase{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                 "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
                      StringCase{"a\xFF"
                                 "b",
                                 R"("a\ufffdb")"},
                      StringCase{"\xC3", R"("\ufffd")"}, StringCase{"\xC0\xAF", R"("\ufffd\ufffd")"},  // overlong "/"
                      StringCase{"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},                           // surrogate
                      StringCase{"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},                 // above U+10FFFF
                      StringCase{"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"}, StringCase{"%/ok", "\"%/ok\""}));

// 12.3456 is rounded to two decimals, 12.35, when the record is built, not when it is written. The
// flag passed to build picks the TTL: false gives 604800 here, true gives 172800 in the next test.
TEST(Build, OneMetricRoundedWithUnitTypeAndTtl) {
  TableCatalogue cat;
  auto recs = model::UploadRecordBuilder(cat, "inst-1").build(sample(1765771500000, {{"cpu_util", 12.3456}}), false);
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_EQ(r.Metric.Namespace, "SERVICE.HOV");
  ASSERT_EQ(r.Metric.Dimensions.size(), 1u);
  EXPECT_EQ(r.Metric.Dimensions[0].Name, "instance_id");
  EXPECT_EQ(r.Metric.Dimensions[0].Value, "inst-1");
  EXPECT_EQ(r.Metric.MetricName, "cpu_util");
  EXPECT_EQ(r.TTL, 604800);
  EXPECT_EQ(r.CollectTime, 1765771500000);
  EXPECT_EQ(r.Value, 12.35);
  EXPECT_EQ(r.Unit, "%");
  EXPECT_EQ(r.Type, "float");
  auto json = model::MarshalJovMetricDataArr(recs);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(
      *json,
      R"([{"metric":{"namespace":"SERVICE.HOV","dimensions":[{"name":"instance_id","value":"inst-1"}],)"
      R"("metric_name":"cpu_util"},"ttl":604800,"collect_time":1765771500000,"value":12.35,"unit":"%","type":"float"}])");
}

TEST(Build, EveryRecordSharesTimeNamespaceAndDimension) {
  TableCatalogue cat;
  auto recs =
      model::UploadRecordBuilder(cat, "i<&>")
          .build(sample(60000, {{"cpu_util", 1}, {"mem_total", 99.999}, {"unknown", 123.126}, {"neg", -0.004}}), true);
  ASSERT_EQ(recs.size(), 4u);
  // Looked up by name, so the test does not depend on the order in which the builder returns the
  // records.
  std::map<std::string, model::JovMetricData> byName;
  for (const auto& r : recs) {
    EXPECT_EQ(r.CollectTime, 60000);
    EXPECT_EQ(r.TTL, 172800);
    EXPECT_EQ(r.Metric.Namespace, "SERVICE.HOV");
    ASSERT_EQ(r.Metric.Dimensions.size(), 1u);
    // The record holds the raw id; the escapes appear only in the JSON below.
    EXPECT_EQ(r.Metric.Dimensions[0].Value, "i<&>");
    byName[r.Metric.MetricName] = r;
  }
  EXPECT_EQ(byName["mem_total"].Unit, "Bytes");
  EXPECT_EQ(byName["mem_total"].Type, "");
  EXPECT_EQ(byName["mem_total"].Value, 100);
  EXPECT_EQ(byName["unknown"].Unit, "");
  EXPECT_EQ(byName["unknown"].Type, "");
  EXPECT_EQ(byName["unknown"].Value, 123.13);
  // -0.004 rounds to zero but keeps its sign, and so is written as -0.
  EXPECT_TRUE(std::signbit(byName["neg"].Value));

  // A list in a fixed order, so that the whole text can be compared.
  model::JovMetricDataArr ordered{byName["mem_total"], byName["neg"], byName["unknown"]};
  auto json = model::MarshalJovMetricDataArr(ordered);
  ASSERT_TRUE(json.has_value());
  const std::string dim = R"("dimensions":[{"name":"instance_id","value":"i\u003c\u0026\u003e"}])";
  EXPECT_EQ(
      *json,
      R"([{"metric":{"namespace":"SERVICE.HOV",)" + dim +
          R"(,"metric_name":"mem_total"},"ttl":172800,"collect_time":60000,"value":100,"unit":"Bytes","type":""},)"
          R"({"metric":{"namespace":"SERVICE.HOV",)" +
          dim +
          R"(,"metric_name":"neg"},"ttl":172800,"collect_time":60000,"value":-0,"unit":"","type":""},)"
          R"({"metric":{"namespace":"SERVICE.HOV",)" +
          dim + R"(,"metric_name":"unknown"},"ttl":172800,"collect_time":60000,"value":123.13,"unit":"","type":""}])");
}

// A sample without metrics gives no records, and an empty list is written as null, not as [].
TEST(Marshal, EmptyListIsNull) {
  TableCatalogue cat;
  auto recs = model::UploadRecordBuilder(cat, "i").build(sample(0, {}), false);
  EXPECT_TRUE(recs.empty());
  auto json = model::MarshalJovMetricDataArr(recs);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, "null");
}

// JSON has no text for NaN or infinity. The builder still returns its records; it is the
// marshalling that fails, and the good cpu_util value beside the bad one is not written either.
TEST(Marshal, NonFiniteValueFailsTheWholeList) {
  TableCatalogue cat;
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    auto recs = model::UploadRecordBuilder(cat, "i").build(sample(0, {{"cpu_util", 1}, {"x", bad}}), false);
    auto json = model::MarshalJovMetricDataArr(recs);
    EXPECT_FALSE(json.has_value()) << bad;
  }
}

}  // namespace

namespace {
// The process-wide catalogue behind the two-argument builder.
TEST(DefaultCatalogue, GivesTheCatalogueTexts) {
  const auto& cat = model::DefaultCatalogue();
  EXPECT_EQ(cat.unitOf("cpu_util"), "%");
  EXPECT_EQ(cat.typeOf("cpu_util"), "float");
  EXPECT_EQ(cat.unitOf("mem_total"), "Bytes");
  EXPECT_EQ(cat.typeOf("mem_total"), "");
  // An empty text does not tell a metric without a unit from a name the catalogue does not know.
  EXPECT_EQ(cat.unitOf("disk_inodesTotal"), "");
  EXPECT_EQ(cat.unitOf("no_such_metric"), "");
  EXPECT_EQ(cat.typeOf("network_incoming_bytes_rate"), "int");
}
}  // namespace
