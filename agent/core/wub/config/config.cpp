#include "wub/config/config.h"

#include "logs/logs.h"
#include "platform/files.h"
#include "utils/errors.h"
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

WubConfigFile& instance() {
  static auto* f = makeWubConfigFile().release();
  return *f;
}

}  // namespace

void filterTopics(WUBConfig& config) {
  for (auto& group : config.Groups) {
    std::vector<TopicConfig> kept;
    kept.reserve(group.Topics.size());
    for (auto& topic : group.Topics)
      if (topic.Path.find("../log") == std::string::npos) kept.push_back(std::move(topic));
    group.Topics = std::move(kept);
  }
}

std::unique_ptr<WubConfigFile> makeWubConfigFile(WubConfigFile::Seams seams) {
  return std::make_unique<WubConfigFile>(
      utils::ConfigFileTexts{"conf_wub.json", "Open wub configuration file error: %s",
                             "Parsing wub configuration file error: %s",
                             "Successfully loaded wub configuration file", platform::LogLevel::debug, "%s",
                             std::chrono::seconds(10)},
      [](std::string_view text) { return fields().decode(text); },
      []() -> platform::Logger& { return logs::wubLogger(); }, filterTopics,
      [](WUBConfig& c) { c.Enable = true; }, std::move(seams));
}

std::shared_ptr<const WUBConfig> tryGetConfig(WubConfigFile& file) {
  if (auto r = file.loaded()) return r;
  if (file.tryInitOnce()) return file.loaded();
  // The attempt has logged its reason; add the shared error's message as a
  // retrying load would. A file that opens but cannot be read or decoded
  // counts as invalid content.
  auto again = platform::readFile(file.path());
  const auto& err = (!again && again.error().openFailed) ? utils::Errors().NoConfigFileFound
                                                          : utils::Errors().ConfigFileValidationError;
  logs::wubLogger().error(err.message());
  return nullptr;
}

tl::expected<std::shared_ptr<WUBConfig>, platform::Error> ReadConfig() { return instance().read(); }
void InitConfig() { instance().init(); }
std::shared_ptr<const WUBConfig> GetConfig() { return instance().get(); }
std::shared_ptr<const WUBConfig> TryGetConfig() { return tryGetConfig(instance()); }

}  // namespace wub::config
