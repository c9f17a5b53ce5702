/*
 * Reads the wub configuration from JSON and offers it under a time limit. Field tables map JSON
 * names to struct members; WubConfigFile::decode parses with them and then drops some topics by
 * path. BoundedLoad::get returns a record already loaded, or starts a detached thread that makes
 * one load attempt and waits for it within budget_. The result passes through a shared Outcome
 * guarded by its mutex.
 */
#include "wub/config/config.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/thread_name.h"
#include "utils/json_fields.h"

namespace wub::config {
namespace {

utils::JsonFields<TopicConfig> topicFields() {
  return utils::JsonFields<TopicConfig>("TopicConfig")
      .text("LogTopicId", &TopicConfig::LogTopicId)
      .text("Path", &TopicConfig::Path)
      .text("TimeExtractPattern", &TopicConfig::TimeExtractPattern)
      .flag("SingleLineLog", &TopicConfig::SingleLineLog)
      .text("MultiLineLogMarkTimePattern", &TopicConfig::MultiLineLogMarkTimePattern)
      .text("MultiLineLogMarkRegex", &TopicConfig::MultiLineLogMarkRegex);
}

utils::JsonFields<GroupConfig> groupFields() {
  return utils::JsonFields<GroupConfig>("GroupConfig")
      .text("GroupId", &GroupConfig::GroupId)
      .list("Topics", &GroupConfig::Topics, topicFields());
}

// Enable is deliberately absent: a key naming it is ignored.
const utils::JsonFields<WUBConfig>& fields() {
  static const auto f = utils::JsonFields<WUBConfig>("WUBConfig")
                            .text("Endpoint", &WUBConfig::Endpoint)
                            .list("Groups", &WUBConfig::Groups, groupFields());
  return f;
}

}  // namespace

tl::expected<WUBConfig, platform::Error> decodeWubConfig(std::string_view text) { return fields().decode(text); }

// Drops a topic whose Path holds ../log anywhere: /a/../log/x goes, and so does ../logs/x, while
// /var/log/x stays. Kept topics hold their order, and a group left without topics remains in the
// list.
void filterTopics(WUBConfig& config) {
  for (auto& group : config.Groups) {
    std::vector<TopicConfig> kept;
    kept.reserve(group.Topics.size());
    for (auto& topic : group.Topics)
      if (topic.Path.find("../log") == std::string::npos) kept.push_back(std::move(topic));
    group.Topics = std::move(kept);
  }
}

WubConfigFile::WubConfigFile(std::string directory, platform::Logger& channel, platform::TimeSource& time)
    : ConfigFile(utils::ConfigFileTexts{"conf_wub.json", "Open wub configuration file error: %s",
                                        "Parsing wub configuration file error: %s",
                                        "Successfully loaded wub configuration file", platform::LogLevel::debug, "%s",
                                        std::chrono::seconds(10)},
                 std::move(directory), channel, time) {}

tl::expected<WUBConfig, platform::Error> WubConfigFile::decode(std::string_view text) const {
  auto config = decodeWubConfig(text);
  // Records decoded through this class lack the filtered topics; decodeWubConfig alone keeps them.
  if (config) filterTopics(*config);
  return config;
}

namespace {

// One attempt on the calling thread; a failure is logged with the shared
// error's message as a retrying load would.
std::shared_ptr<const WUBConfig> attemptLoad(WubConfigFile& file) {
  auto r = file.loadOnce();
  if (r) return *r;
  file.channel().error(r.error().message());
  return nullptr;
}

}  // namespace

std::shared_ptr<const WUBConfig> BoundedLoad::get() const {
  if (auto r = file_->loaded()) return r;
  // What the reading task leaves for the waiter; shared, since either of the
  // two may be the last to let go of it.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    // Separate from record because a failed load also leaves record null, and the waiter must tell
    // that from a load still running.
    bool finished = false;
    std::shared_ptr<const WUBConfig> record;
  };
  auto outcome = std::make_shared<Outcome>();
  try {
    // Captures copies of file_ and outcome instead of this, so the thread can outlast both the
    // call and this BoundedLoad. Joining it would make the caller wait past the budget.
    std::thread([file = file_, outcome] {
      platform::nameThisThread("wub-config");
      auto r = attemptLoad(*file);
      {
        std::lock_guard lock(outcome->mutex);
        outcome->record = std::move(r);
        outcome->finished = true;
      }
      outcome->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    file_->channel().errorf("Reading %s failed: no task to read it on: %s", file_->path(), e.what());
    return nullptr;
  }
  std::unique_lock lock(outcome->mutex);
  // The predicate is tested before the first wait, so a load that has already finished is not
  // missed, and spurious wake-ups do not end the wait.
  if (!outcome->done.wait_for(lock, budget_, [&] { return outcome->finished; })) {
    file_->channel().errorf("Reading %s took longer than %v ms; log shipping is reported as off", file_->path(),
                            budget_.count());
    return nullptr;
  }
  return outcome->record;
}

}  // namespace wub::config
