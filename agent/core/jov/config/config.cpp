#include "jov/config/config.h"

#include "logs/logs.h"
#include "utils/json_fields.h"

namespace jov::config {
namespace {

// Enable is deliberately absent: a key naming it is ignored.
const utils::JsonFields<JOVConfig>& fields() {
  static const auto f = utils::JsonFields<JOVConfig>("JOVConfig").text("Endpoint", &JOVConfig::Endpoint);
  return f;
}

JovConfigFile& instance() {
  static auto* f = new JovConfigFile(platform::workingDirectory(), logs::jovLogger(), platform::systemTime());
  return *f;
}

}  // namespace

tl::expected<JOVConfig, platform::Error> decodeJovConfig(std::string_view text) { return fields().decode(text); }

JovConfigFile::JovConfigFile(std::string directory, platform::Logger& channel, platform::TimeSource& time)
    : ConfigFile(utils::ConfigFileTexts{"conf_jov.json", "Open jov configuration file error: %s",
                                        "Parsing jov configuration file error: %s",
                                        "Successfully loaded jov configuration file", platform::LogLevel::info, "%s",
                                        std::chrono::seconds(10)},
                 std::move(directory), channel, time) {}

tl::expected<std::shared_ptr<JOVConfig>, platform::Error> ReadConfig() { return instance().read(); }
void InitConfig() { instance().load(); }
std::shared_ptr<JOVConfig> GetConfig() { return instance().get(); }

}  // namespace jov::config
