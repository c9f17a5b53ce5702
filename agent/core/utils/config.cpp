#include "utils/config.h"

#include "platform/json.h"
#include "platform/text.h"
#include "utils/json_fields.h"

namespace utils {
namespace {

const JsonFields<GeneralConfig>& fields() {
  static const JsonFields<GeneralConfig> f = JsonFields<GeneralConfig>("GeneralConfig")
                                                 .text("InstanceId", &GeneralConfig::InstanceId)
                                                 .text("ProjectId", &GeneralConfig::ProjectId)
                                                 .text("AccessKey", &GeneralConfig::AccessKey)
                                                 .secret("SecretKey", &GeneralConfig::SecretKey)
                                                 .text("RegionId", &GeneralConfig::RegionId);
  return f;
}

}  // namespace

// The secret key is taken out of (a copy of) the text before the parse,
// which then reads blanks in its place: the parser's own buffers never
// hold it. The copy and the key stay in secret pages throughout.
tl::expected<GeneralConfig, platform::Error> decodeGeneralConfig(std::string_view text) {
  platform::SecretText work(text);
  auto secret = platform::liftTopLevelStrings(
      work, [](std::string_view key) { return platform::equalFoldAscii(key, "SecretKey"); });
  auto rec = fields().decode(work.view());
  if (rec && secret) rec->SecretKey = std::move(*secret);
  return rec;
}

GeneralConfigFile::GeneralConfigFile(std::string directory, platform::Logger& channel, platform::TimeSource& time)
    : ConfigFile(ConfigFileTexts{"conf.json", "Loading general configuration file error: %s",
                                 "Parsing general configuration file error: %s",
                                 "Successfully loaded general configuration file", platform::LogLevel::info,
                                 "Init common config file error is %s", std::chrono::seconds(5)},
                 std::move(directory), channel, time) {}

}  // namespace utils
