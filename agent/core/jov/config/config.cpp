/*
 * Decodes the metrics service's JSON configuration into a JOVConfig by way of two static field
 * tables, which tie each key to a member and, where needed, to a parser or range check.
 * decodeJovConfig runs the outer table, which hands the nested spool object to the inner one, and
 * then checks the upload address on the finished record. Failures come back as error values
 * carrying a text for the operator.
 */
#include "jov/config/config.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <string>
#include <system_error>

#include "platform/format.h"
#include "platform/json.h"
#include "platform/url.h"
#include "utils/json_fields.h"

namespace jov::config {
namespace {

tl::expected<std::optional<platform::HttpProxy>, platform::Error> readProxy(std::string_view text) {
  // An empty text succeeds with no proxy, which keeps "not configured" apart from a text that
  // fails to parse.
  if (text.empty()) return std::nullopt;
  auto proxy = platform::parseHttpProxy(text);
  if (!proxy) return tl::unexpected(proxy.error());
  return std::optional<platform::HttpProxy>(std::move(*proxy));
}

// `tooSmall` says why a positive value under `least` is refused.
std::function<std::string(double)> within(double least, std::string tooSmall, double most) {
  // The returned check gives an empty text for an accepted value and the complaint otherwise. It
  // owns its copy of the limits and text, since it is called after this function has returned.
  // Both limits are themselves accepted.
  return [least, tooSmall = std::move(tooSmall), most](double v) -> std::string {
    // Written as a negation so that NaN is refused too. It comes before the lower limit so that 0
    // and negative values get this message rather than `tooSmall`.
    if (!(v > 0)) return "is not above 0";
    if (v < least) return tooSmall;
    if (v > most) return "is above " + platform::formatRuntime("%v", most);
    return "";
  };
}

tl::expected<UploadOffset, platform::Error> readUploadOffset(const platform::JsonValue& v) {
  using Kind = platform::JsonValue::Kind;
  const std::string expected =
      "expected \"auto\", \"off\" or a whole number of seconds from 0 to " + std::to_string(kMaxUploadOffset);
  if (v.kind == Kind::string) {
    if (v.text == "auto") return UploadOffset{UploadOffset::Mode::automatic, 0};
    if (v.text == "off") return UploadOffset{};
    return platform::fail("\"" + v.text + "\": " + expected);
  }
  if (v.kind != Kind::number) return platform::fail(std::string(platform::kindName(v.kind)) + ": " + expected);
  double seconds = 0;
  // The whole text must be consumed, so trailing characters fail. For 17.5 the floor is 17, which
  // differs, so it is refused; 1e1 reads as 10 and passes.
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), seconds);
  // 17.0 is a whole number too; 17.5, -1 and 51 are not offsets.
  if (ec != std::errc() || end != v.text.data() + v.text.size() || !(seconds >= 0) || seconds > kMaxUploadOffset ||
      seconds != std::floor(seconds))
    return platform::fail(v.text + ": " + expected);
  // The cast loses nothing, as the value is whole and within range by now.
  return UploadOffset{UploadOffset::Mode::fixed, static_cast<int>(seconds)};
}

const utils::JsonFields<SpoolConfig>& spoolFields() {
  static const auto f =
      utils::JsonFields<SpoolConfig>("SpoolConfig")
          .number("MaxMB", &SpoolConfig::MaxMB,
                  within(kMinSpoolMB, "is below 0.0625 (64 KiB), too small to hold one sample", kMaxSpoolMB))
          .number(
              "MaxAgeHours", &SpoolConfig::MaxAgeHours,
              within(kMinSpoolAgeHours, "is under a minute (0.0167 hours), so every sample would be dropped at once",
                     kMaxSpoolAgeHours))
          .text("Dir", &SpoolConfig::Dir);
  return f;
}

// Enable is deliberately absent: a key naming it is ignored.
const utils::JsonFields<JOVConfig>& fields() {
  // Calling spoolFields() here completes the inner table first, so it is also destroyed after this
  // one.
  static const auto f = utils::JsonFields<JOVConfig>("JOVConfig")
                            .text("Endpoint", &JOVConfig::Endpoint)
                            .parsed<std::optional<platform::HttpProxy>>("Proxy", &JOVConfig::Proxy, readProxy)
                            .object("Spool", &JOVConfig::Spool, spoolFields())
                            .value<UploadOffset>("UploadOffset", &JOVConfig::Offset, readUploadOffset);
  return f;
}

}  // namespace

std::string describe(const UploadOffset& offset) {
  // No default case, so a compiler can warn when a new mode is not handled; off leaves the switch
  // for the final return.
  switch (offset.mode) {
    case UploadOffset::Mode::automatic: return "auto";
    case UploadOffset::Mode::fixed: return std::to_string(offset.seconds);
    case UploadOffset::Mode::off: break;
  }
  return "off";
}

tl::expected<void, platform::Error> checkEndpoint(std::string_view endpoint) {
  if (auto url = platform::parseUrl(endpoint); !url)
    return platform::fail("the upload address does not parse: " + url.error().message());
  return {};
}

tl::expected<JOVConfig, platform::Error> decodeJovConfig(std::string_view text) {
  auto rec = fields().decode(text);
  // A decoding error is passed on unchanged, and the address is checked only on a record that
  // decoded.
  if (!rec) return rec;
  // Checked on the whole record: a file without the key, or with null,
  // leaves it empty, which is no address either.
  if (auto ok = checkEndpoint(rec->Endpoint); !ok)
    return platform::fail("cannot read field Endpoint: " + ok.error().message());
  return rec;
}

JovConfigFile::JovConfigFile(std::string directory, platform::Logger& channel, platform::TimeSource& time)
    : ConfigFile(utils::ConfigFileTexts{"conf_jov.json", "Open jov configuration file error: %s",
                                        "Parsing jov configuration file error: %s",
                                        "Successfully loaded jov configuration file", platform::LogLevel::info, "%s",
                                        std::chrono::seconds(10)},
                 std::move(directory), channel, time) {}

}  // namespace jov::config
