#pragma once
// The general configuration (conf.json): the monitored server's identity
// and the tenant's credentials. Loaded once at start-up, then read-only.

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/secret.h"
#include "utils/config_file.h"

namespace utils {

struct GeneralConfig {
  std::string InstanceId;
  std::string ProjectId;
  std::string AccessKey;
  // In secret pages: never swapped out, never in a core file.
  platform::SecretText SecretKey;
  std::string RegionId;
};

// Through the running agent's loader of conf.json. One attempt at reading it:
tl::expected<std::shared_ptr<const GeneralConfig>, platform::Error> ReadConfig();
// Loads conf.json, retrying every 5 s, unless it is loaded already.
void InitConfig();
// The loaded record; loads it first when needed.
std::shared_ptr<const GeneralConfig> GetConfig();

// The file's text decoded by the JSON reading rules, without any logging.
tl::expected<GeneralConfig, platform::Error> decodeGeneralConfig(std::string_view text);

// The loader of conf.json in `directory`, logging on `channel` and
// retrying every 5 s on `time`.
class GeneralConfigFile final : public ConfigFile<GeneralConfig> {
 public:
  GeneralConfigFile(std::string directory, platform::Logger& channel, platform::TimeSource& time);

 private:
  tl::expected<GeneralConfig, platform::Error> decode(std::string_view text) const override {
    return decodeGeneralConfig(text);
  }
};

}  // namespace utils
