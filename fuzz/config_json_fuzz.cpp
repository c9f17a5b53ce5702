// The shared reading rules of the JSON configuration files, through the
// real decoders of the general, metrics-service and log-shipping records
// (flat texts, a proxy address read into its parts, a list of records
// holding a list of records with a flag).

#include <cstddef>
#include <cstdint>

#include "check.h"
#include "jov/config/config.h"
#include "platform/json.h"
#include "platform/proxy.h"
#include "utils/config.h"
#include "utils/json_fields.h"
#include "wub/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzText(data, size);
  auto doc = platform::parseFirstJsonValue(text);
  auto general = utils::decodeGeneralConfig(text);
  auto wub = wub::config::decodeWubConfig(text);
  auto jov = jov::config::decodeJovConfig(text);
  // The decoders read the same first value: a text that does not parse
  // fails in all, and one that is not an object or null fails in all.
  FUZZ_CHECK(doc || (!general && !wub && !jov), "decoded a text the parser refuses");
  if (doc && doc->kind != platform::JsonValue::Kind::object && doc->kind != platform::JsonValue::Kind::null) {
    FUZZ_CHECK(!general && !wub && !jov, "decoded a top-level value that is not an object");
  }
  if (jov && jov->Proxy) {
    // The address that may be logged holds no credentials and reads back
    // as itself.
    const std::string& address = jov->Proxy->address;
    FUZZ_CHECK(address.rfind("http://", 0) == 0 && address.find('@') == std::string::npos, address);
    auto again = platform::parseHttpProxy(address);
    FUZZ_CHECK(again && again->address == address && !again->credentials, address);
    if (jov->Proxy->credentials) {
      std::string_view basic = jov->Proxy->credentials->basic();
      for (char c : basic)
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "control byte in credentials");
    }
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
