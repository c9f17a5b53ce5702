#pragma once
// The log-shipping configuration (conf_wub.json): groups of topics naming
// the local log files the log-shipping subsystem forwards. The agent reads
// it only to report whether log shipping is on. It is loaded on first use,
// never at start-up.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "utils/config_file.h"

namespace wub::config {

struct TopicConfig {
  std::string LogTopicId;
  std::string Path;
  std::string TimeExtractPattern;
  bool SingleLineLog = false;
  std::string MultiLineLogMarkTimePattern;
  std::string MultiLineLogMarkRegex;
};

struct GroupConfig {
  std::string GroupId;
  std::vector<TopicConfig> Topics;
};

struct WUBConfig {
  // Never read from the file; true once a load has succeeded. Set before
  // the record is shared and never changed afterwards.
  bool Enable = false;
  std::string Endpoint;
  std::vector<GroupConfig> Groups;
};

// Through the running agent's loader of conf_wub.json. One attempt at reading it:
tl::expected<std::shared_ptr<WUBConfig>, platform::Error> ReadConfig();
// Loads conf_wub.json, retrying every 10 s, unless it is loaded already.
void InitConfig();
// The loaded record; loads it first when needed (and waits until it loads).
std::shared_ptr<const WUBConfig> GetConfig();
// How long a shutdown waits for conf_wub.json: a local file reads in
// microseconds, so only a hung file system takes longer.
inline constexpr std::chrono::seconds kShutdownReadBudget{2};

// Drops every topic whose path contains the text "../log" (case-sensitive),
// keeping the others in file order. Groups stay even when emptied.
void filterTopics(WUBConfig& config);

// The file's text decoded by the JSON reading rules (Enable is never read
// from it), without filtering or logging.
tl::expected<WUBConfig, platform::Error> decodeWubConfig(std::string_view text);

// The loader of conf_wub.json in `directory`, logging on `channel` and
// retrying every 10 s on `time`. A read drops the topics filterTopics
// drops; a load sets Enable.
class WubConfigFile : public utils::ConfigFile<WUBConfig> {
 public:
  WubConfigFile(std::string directory, platform::Logger& channel, platform::TimeSource& time);

 protected:
  tl::expected<WUBConfig, platform::Error> decode(std::string_view text) const override;
  void beforePublish(WUBConfig& record) const override { record.Enable = true; }
};

// At most one attempt at loading through one loader, waited for at most
// one budget. The shutdown's heartbeat record uses one over the agent's
// loader and kShutdownReadBudget.
class BoundedLoad {
 public:
  BoundedLoad(std::shared_ptr<WubConfigFile> file, std::chrono::milliseconds budget)
      : file_(std::move(file)), budget_(budget) {}

  // The loaded record; when none is loaded yet, one attempt to load it on
  // a task of its own, with the failure logged. None when that attempt
  // fails or outlasts the budget; on time-out the reason is logged and the
  // task is left to finish (or hang) on its own, keeping the loader alive
  // meanwhile.
  std::shared_ptr<const WUBConfig> get() const;

 private:
  std::shared_ptr<WubConfigFile> file_;
  std::chrono::milliseconds budget_;
};

}  // namespace wub::config
