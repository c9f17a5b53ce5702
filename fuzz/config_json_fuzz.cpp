// The shared reading rules of the JSON configuration files, through the
// real decoders of the general and the log-shipping records (flat texts, a
// list of records holding a list of records with a flag).

#include <cstddef>
#include <cstdint>

#include "check.h"
#include "platform/json.h"
#include "utils/config.h"
#include "utils/json_fields.h"
#include "wub/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzText(data, size);
  auto doc = platform::parseFirstJsonValue(text);
  auto general = utils::decodeGeneralConfig(text);
  auto wub = wub::config::decodeWubConfig(text);
  // Both decoders read the same first value: a text that does not parse
  // fails in both, and one that is not an object or null fails in both.
  FUZZ_CHECK(doc || (!general && !wub), "decoded a text the parser refuses");
  if (doc && doc->kind != platform::JsonValue::Kind::object && doc->kind != platform::JsonValue::Kind::null) {
    FUZZ_CHECK(!general && !wub, "decoded a top-level value that is not an object");
  }
  // The key taken out before the parse: the same outcome and the same key
  // as the plain rules give.
  static const auto plain = utils::JsonFields<utils::GeneralConfig>("GeneralConfig")
                                .text("InstanceId", &utils::GeneralConfig::InstanceId)
                                .text("ProjectId", &utils::GeneralConfig::ProjectId)
                                .text("AccessKey", &utils::GeneralConfig::AccessKey)
                                .secret("SecretKey", &utils::GeneralConfig::SecretKey)
                                .text("RegionId", &utils::GeneralConfig::RegionId);
  auto direct = plain.decode(text);
  FUZZ_CHECK(direct.has_value() == general.has_value(), "the lifted key changed whether the file decodes");
  if (direct) FUZZ_CHECK(direct->SecretKey == general->SecretKey, "the lifted key differs from the plain one");
  if (wub) {
    wub::config::filterTopics(*wub);
    for (const auto& g : wub->Groups)
      for (const auto& t : g.Topics) FUZZ_CHECK(t.Path.find("../log") == std::string::npos, t.Path);
  }
  return 0;
}
