#pragma once
// The agent's three logging channels, configured from logs_config.xml in
// the agent's directory: `logger` (common), `jovLogger` (metrics service)
// and `wubLogger` (log shipping). Until set up, or when a channel cannot
// be built, a channel discards everything.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/log.h"

namespace logs {

struct LogsConfig {
  std::string CommonConfig;
  std::string WubConfig;
  std::string JovConfig;
};

// A channel as its users hold it: one object for as long as its agent
// lives, writing to whichever logger is installed at the moment.
class Channel final : public platform::Logger {
 public:
  bool shouldLog(platform::LogLevel level) const override { return target().shouldLog(level); }
  void write(platform::LogLevel level, std::string_view message) override { target().write(level, message); }
  void flush() override { target().flush(); }

  // From now on writes go to `l` (a null one disables the channel).
  void install(std::shared_ptr<platform::Logger> l);

 private:
  platform::Logger& target() const { return *target_.load(std::memory_order_acquire); }

  std::atomic<platform::Logger*> target_{platform::disabledLogger().get()};
  std::mutex keepMutex_;
  // Loggers once installed stay alive with the channel: another thread may
  // still be writing through one it read a moment ago.
  std::vector<std::shared_ptr<platform::Logger>> keepAlive_;
};

// One agent's channels and the logs_config.xml they are built from.
class Channels {
 public:
  // The file is looked for in `directory`.
  explicit Channels(std::string directory) : directory_(std::move(directory)) {}

  Channel& logger() { return common_; }
  Channel& jovLogger() { return jov_; }
  Channel& wubLogger() { return wub_; }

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

 private:
  std::string readText(std::string LogsConfig::*field);

  std::string directory_;
  Channel common_, jov_, wub_;
  std::mutex loadMutex_;
  LogsConfig logsConfig_;
  bool isLoaded_ = false;
};

// The running agent's channels, read-only, from any thread.
platform::Logger& logger();
platform::Logger& jovLogger();
platform::Logger& wubLogger();

// The running agent's Channels operations.
void LoadConfig();
std::string getCommonLog();
std::string getJovLog();
std::string getWubLog();
void loadAppConfig();

// Decodes the content of logs_config.xml into `out`. On failure `out` keeps
// the texts of the elements completed before the point of failure.
tl::expected<void, platform::Error> decodeLogsConfig(std::string_view xml, LogsConfig& out);

}  // namespace logs
