#include "utils/config.h"

#include "utils/json_fields.h"

namespace utils {
namespace {

const JsonFields<GeneralConfig>& fields() {
  static const JsonFields<GeneralConfig> f = JsonFields<GeneralConfig>("GeneralConfig")
                                                 .text("InstanceId", &GeneralConfig::InstanceId)
                                                 .text("ProjectId", &GeneralConfig::ProjectId)
                                                 .text("AccessKey", &GeneralConfig::AccessKey)
                                                 .text("SecretKey", &GeneralConfig::SecretKey)
                                                 .text("RegionId", &GeneralConfig::RegionId);
  return f;
}

}  // namespace

tl::expected<GeneralConfig, platform::Error> decodeGeneralConfig(std::string_view text) {
  return fields().decode(text);
}

GeneralConfigFile::GeneralConfigFile(std::string directory, platform::Logger& channel, platform::TimeSource& time)
    : ConfigFile(ConfigFileTexts{"conf.json", "Loading general configuration file error: %s",
                                 "Parsing general configuration file error: %s",
                                 "Successfully loaded general configuration file", platform::LogLevel::info,
                                 "Init common config file error is %s", std::chrono::seconds(5)},
                 std::move(directory), channel, time) {}

}  // namespace utils
