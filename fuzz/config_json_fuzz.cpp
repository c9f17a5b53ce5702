// The shared reading rules of the JSON configuration files, applied to the
// shapes of the general and the log-shipping records (flat texts, a list of
// records holding a list of records with a flag).

#include <cstddef>
#include <cstdint>

#include "check.h"
#include "utils/config.h"
#include "utils/json_fields.h"
#include "wub/config/config.h"

namespace {

using utils::GeneralConfig;
using utils::JsonFields;
using wub::config::GroupConfig;
using wub::config::TopicConfig;
using wub::config::WUBConfig;

const JsonFields<GeneralConfig>& generalFields() {
  static const auto f = JsonFields<GeneralConfig>("GeneralConfig")
                            .text("InstanceId", &GeneralConfig::InstanceId)
                            .text("ProjectId", &GeneralConfig::ProjectId)
                            .text("AccessKey", &GeneralConfig::AccessKey)
                            .text("SecretKey", &GeneralConfig::SecretKey)
                            .text("RegionId", &GeneralConfig::RegionId);
  return f;
}

const JsonFields<WUBConfig>& wubFields() {
  static const auto f = [] {
    auto topic = JsonFields<TopicConfig>("TopicConfig")
                     .text("LogTopicId", &TopicConfig::LogTopicId)
                     .text("Path", &TopicConfig::Path)
                     .text("TimeExtractPattern", &TopicConfig::TimeExtractPattern)
                     .flag("SingleLineLog", &TopicConfig::SingleLineLog)
                     .text("MultiLineLogMarkTimePattern", &TopicConfig::MultiLineLogMarkTimePattern)
                     .text("MultiLineLogMarkRegex", &TopicConfig::MultiLineLogMarkRegex);
    auto group = JsonFields<GroupConfig>("GroupConfig")
                     .text("GroupId", &GroupConfig::GroupId)
                     .list("Topics", &GroupConfig::Topics, topic);
    return JsonFields<WUBConfig>("WUBConfig")
        .text("Endpoint", &WUBConfig::Endpoint)
        .list("Groups", &WUBConfig::Groups, group);
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzText(data, size);
  auto doc = platform::parseFirstJsonValue(text);
  auto general = generalFields().decode(text);
  auto wub = wubFields().decode(text);
  // Both decoders read the same first value: a text that does not parse
  // fails in both, and one that is not an object or null fails in both.
  FUZZ_CHECK(doc || (!general && !wub), "decoded a text the parser refuses");
  if (doc && doc->kind != platform::JsonValue::Kind::object && doc->kind != platform::JsonValue::Kind::null) {
    FUZZ_CHECK(!general && !wub, "decoded a top-level value that is not an object");
  }
  if (wub) {
    wub::config::filterTopics(*wub);
    for (const auto& g : wub->Groups)
      for (const auto& t : g.Topics) FUZZ_CHECK(t.Path.find("../log") == std::string::npos, t.Path);
  }
  return 0;
}
