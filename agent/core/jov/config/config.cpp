#include "jov/config/config.h"

#include "utils/json_fields.h"

namespace jov::config {
namespace {

tl::expected<std::optional<platform::HttpProxy>, platform::Error> readProxy(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto proxy = platform::parseHttpProxy(text);
  if (!proxy) return tl::unexpected(proxy.error());
  return std::optional<platform::HttpProxy>(std::move(*proxy));
}

// Enable is deliberately absent: a key naming it is ignored.
const utils::JsonFields<JOVConfig>& fields() {
  static const auto f = utils::JsonFields<JOVConfig>("JOVConfig")
                            .text("Endpoint", &JOVConfig::Endpoint)
                            .parsed<std::optional<platform::HttpProxy>>("Proxy", &JOVConfig::Proxy, readProxy);
  return f;
}

}  // namespace

tl::expected<JOVConfig, platform::Error> decodeJovConfig(std::string_view text) { return fields().decode(text); }

JovConfigFile::JovConfigFile(std::string directory, platform::Logger& channel, platform::TimeSource& time)
    : ConfigFile(utils::ConfigFileTexts{"conf_jov.json", "Open jov configuration file error: %s",
                                        "Parsing jov configuration file error: %s",
                                        "Successfully loaded jov configuration file", platform::LogLevel::info, "%s",
                                        std::chrono::seconds(10)},
                 std::move(directory), channel, time) {}

}  // namespace jov::config
