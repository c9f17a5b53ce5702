#pragma once
// The agent's three logging channels, configured from logs_config.xml in
// the working directory: `logger` (common), `jovLogger` (metrics service)
// and `wubLogger` (log shipping). Until set up, or when a channel cannot
// be built, a channel discards everything.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/log.h"

namespace logs {

struct LogsConfig {
  std::string CommonConfig;
  std::string WubConfig;
  std::string JovConfig;
};

// Read-only access to the channels, from any thread.
platform::Logger& logger();
platform::Logger& jovLogger();
platform::Logger& wubLogger();

// Reads and decodes logs_config.xml; reports only on standard output.
void LoadConfig();
// The channel texts; each retries LoadConfig while nothing has loaded.
std::string getCommonLog();
std::string getJovLog();
std::string getWubLog();
// Builds the channels in the order common, jov, wub, stopping at the
// first that fails (its reason goes to standard error).
void loadAppConfig();
// Start-up step: all channels disabled, then loadAppConfig().
void Setup();

// Decodes the content of logs_config.xml into `out`. On failure `out` keeps
// the texts of the elements completed before the point of failure.
tl::expected<void, platform::Error> decodeLogsConfig(std::string_view xml, LogsConfig& out);

}  // namespace logs
