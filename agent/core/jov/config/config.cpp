#include "jov/config/config.h"

#include "logs/logs.h"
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

JovConfigFile& instance() {
  static auto* f = makeJovConfigFile(platform::workingDirectory, platform::systemTime()).release();
  return *f;
}

}  // namespace

std::unique_ptr<JovConfigFile> makeJovConfigFile(JovConfigFile::Directory directory, platform::TimeSource& time) {
  return std::make_unique<JovConfigFile>(
      utils::ConfigFileTexts{"conf_jov.json", "Open jov configuration file error: %s",
                             "Parsing jov configuration file error: %s", "Successfully loaded jov configuration file",
                             platform::LogLevel::info, "%s", std::chrono::seconds(10)},
      decodeJovConfig, []() -> platform::Logger& { return logs::jovLogger(); }, std::move(directory), time);
}

tl::expected<JOVConfig, platform::Error> decodeJovConfig(std::string_view text) { return fields().decode(text); }

tl::expected<std::shared_ptr<JOVConfig>, platform::Error> ReadConfig() { return instance().read(); }
void InitConfig() { instance().load(); }
std::shared_ptr<JOVConfig> GetConfig() { return instance().get(); }

}  // namespace jov::config
