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

// One attempt at reading conf.json from the working directory.
tl::expected<std::shared_ptr<const GeneralConfig>, platform::Error> ReadConfig();
// Loads conf.json, retrying every 5 s, unless it is loaded already.
void InitConfig();
// The loaded record; loads it first when needed.
std::shared_ptr<const GeneralConfig> GetConfig();

// The file's text decoded by the JSON reading rules, without any logging.
tl::expected<GeneralConfig, platform::Error> decodeGeneralConfig(std::string_view text);

// A loader of conf.json in what `directory` names, retrying on `time`.
// The functions above use one over the working directory and the system
// clock.
using GeneralConfigFile = ConfigFile<GeneralConfig>;
std::unique_ptr<GeneralConfigFile> makeGeneralConfigFile(GeneralConfigFile::Directory directory,
                                                         platform::TimeSource& time);

}  // namespace utils
