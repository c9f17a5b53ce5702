// The upload record encoder: its output must parse as JSON, and every
// string and number must read back as it went in. Strings that are not
// valid UTF-8 read back with each stray byte replaced by U+FFFD.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "check.h"
#include "jov/model/upload.h"
#include "platform/json.h"

namespace {

using model::JovMetricData;
using model::JovMetricDataArr;

// What a string must read back as: well-formed UTF-8 sequences as they
// are, every other byte as U+FFFD.
std::string expectedText(std::string_view s) {
  // This decodes UTF-8 by hand, apart from the encoder under test, so that the two cannot share a
  // mistake.
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned c = at(i);
    // The lead byte gives the sequence length. Zero marks a byte that cannot start one: a
    // continuation byte (0x80 to 0xBF) or 0xF8 and up.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // A sequence cut off by the end of the string is ruled out here, before the loop could read
    // past it.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((at(i + k) & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (at(i + k) & 0x3F);
    }
    // The smallest code point each length may carry, indexed by length. C0 80 decodes to 0, below
    // the 0x80 that two bytes require, so it is overlong and refused; ED A0 80 decodes to 0xD800,
    // a surrogate, and is refused as well.
    static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is given up, and decoding resumes at the next. A truncated E2 82 therefore
      // becomes two replacement characters, not one.
      ++i;
    }
  }
  return out;
}

void checkText(const nlohmann::json& got, const std::string& sent, const char* field) {
  FUZZ_CHECK(got.is_string(), std::string(field) + " is not a string");
  FUZZ_CHECK(got.get<std::string>() == expectedText(sent), std::string(field) + " reads back differently");
}

// The decimal branch gives hundredths between -1000000 and 1000000: a drawn 1250 becomes 12.5.
double consumeDouble(FuzzedDataProvider& in) {
  // Raw bit patterns reach every double, NaNs and infinities included;
  // some plain decimals keep the common case in view.
  if (in.ConsumeBool())
    return static_cast<double>(in.ConsumeIntegralInRange<std::int64_t>(-100000000, 100000000)) / 100.0;
  std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
  double v;
  // Copying the bytes reinterprets them without breaking the aliasing rules, as a pointer cast
  // would.
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Zero records is a wanted case: the empty array has its own encoding, checked below.
  JovMetricDataArr records(in.ConsumeIntegralInRange<std::size_t>(0, 6));
  bool allFinite = true;
  for (auto& r : records) {
    r.Metric.Namespace = in.ConsumeRandomLengthString(24);
    r.Metric.Dimensions.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
    for (auto& d : r.Metric.Dimensions) {
      d.Name = in.ConsumeRandomLengthString(24);
      d.Value = in.ConsumeRandomLengthString(48);
    }
    r.Metric.MetricName = in.ConsumeRandomLengthString(32);
    r.TTL = in.ConsumeIntegral<std::int64_t>();
    r.CollectTime = in.ConsumeIntegral<std::int64_t>();
    r.Value = consumeDouble(in);
    // One NaN or infinity in any record is enough for the whole array to be refused.
    allFinite = allFinite && std::isfinite(r.Value);
    r.Unit = in.ConsumeRandomLengthString(8);
    r.Type = in.ConsumeRandomLengthString(8);
  }

  auto body = model::MarshalJovMetricDataArr(records);
  if (!allFinite) {
    FUZZ_CHECK(!body, "a value that is not finite was encoded");
    return 0;
  }
  // FUZZ_CHECK evaluates its message only when the condition fails, so error() is not called on a
  // result that holds a value.
  FUZZ_CHECK(body.has_value(), body.error().message());
  if (records.empty()) {
    // An empty array is written as null, not as an empty JSON array.
    FUZZ_CHECK(*body == "null", *body);
    return 0;
  }

  // With exceptions off, a syntax error gives a discarded value, so the check below can print the
  // offending text.
  auto doc = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!doc.is_discarded(), "not JSON: " + *body);
  FUZZ_CHECK(doc.is_array() && doc.size() == records.size(), *body);
  // The project's own reader keeps numbers as written.
  auto own = platform::parseFirstJsonValue(*body);
  FUZZ_CHECK(own && own->items.size() == records.size(), *body);

  for (std::size_t i = 0; i < records.size(); ++i) {
    const JovMetricData& r = records[i];
    const nlohmann::json& j = doc.at(i);
    // The count of six rules out extra members; the lookups by name below rule out missing ones.
    FUZZ_CHECK(j.is_object() && j.size() == 6, j.dump());
    const nlohmann::json& metric = j.at("metric");
    checkText(metric.at("namespace"), r.Metric.Namespace, "namespace");
    checkText(metric.at("metric_name"), r.Metric.MetricName, "metric_name");
    if (r.Metric.Dimensions.empty()) {
      // As with the records, an empty list of dimensions must be written as null.
      FUZZ_CHECK(metric.at("dimensions").is_null(), metric.dump());
    } else {
      FUZZ_CHECK(metric.at("dimensions").size() == r.Metric.Dimensions.size(), metric.dump());
      for (std::size_t k = 0; k < r.Metric.Dimensions.size(); ++k) {
        checkText(metric.at("dimensions").at(k).at("name"), r.Metric.Dimensions[k].Name, "dimension name");
        checkText(metric.at("dimensions").at(k).at("value"), r.Metric.Dimensions[k].Value, "dimension value");
      }
    }
    // An integer written with a fraction or an exponent would parse as a floating-point number and
    // fail the type test, even if its value were equal.
    FUZZ_CHECK(j.at("ttl").is_number_integer() && j.at("ttl").get<std::int64_t>() == r.TTL, j.dump());
    FUZZ_CHECK(j.at("collect_time").is_number_integer() && j.at("collect_time").get<std::int64_t>() == r.CollectTime,
               j.dump());
    // The comparison is exact, so the encoder must write enough digits to restore the same double.
    // A lost sign on negative zero passes, because the two zeros compare equal.
    FUZZ_CHECK(j.at("value").is_number() && j.at("value").get<double>() == r.Value, j.dump());
    checkText(j.at("unit"), r.Unit, "unit");
    checkText(j.at("type"), r.Type, "type");

    // Plain notation unless the magnitude is below 1e-6 or from 1e21 up.
    std::string written;
    // nlohmann has already turned the number into a double, so its spelling is taken from the
    // project's own reader.
    for (const auto& m : own->items[i].members)
      if (m.key == "value") written = m.value.text;
    const double a = std::fabs(r.Value);
    const bool exponent = written.find_first_of("eE") != std::string::npos;
    // Zero is below 1e-6 but must stay plain, hence the separate test. 1e-6 itself is plain, 5e-7
    // needs an exponent, and so does 1e21 itself.
    FUZZ_CHECK(exponent == (a != 0 && (a < 1e-6 || a >= 1e21)), written);
  }
  return 0;
}
