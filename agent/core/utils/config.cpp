/*
 * Builds the conf.json record and keeps its keys current. An attempt by the base class decodes the
 * text and then calls complete, which settles where the keys come from; later followCredentials
 * swaps in new keys through amend, under the same lock as a load. The refused_ flag carries a
 * refusal by the service to the next followCredentials. A shared record is not altered: changed
 * keys go into a copy that replaces it.
 */
#include "utils/config.h"

#include "platform/json.h"
#include "platform/text.h"
#include "utils/json_fields.h"

namespace utils {
namespace {

const JsonFields<GeneralConfig>& fields() {
  static const JsonFields<GeneralConfig> f = JsonFields<GeneralConfig>("GeneralConfig")
                                                 .text("InstanceId", &GeneralConfig::InstanceId)
                                                 .text("ProjectId", &GeneralConfig::ProjectId)
                                                 .text("AccessKey", &GeneralConfig::AccessKey)
                                                 .secret("SecretKey", &GeneralConfig::SecretKey)
                                                 .text("RegionId", &GeneralConfig::RegionId);
  return f;
}

}  // namespace

// The secret key is taken out of (a copy of) the text before the parse,
// which then reads blanks in its place: the parser's own buffers never
// hold it. The copy and the key stay in secret pages throughout.
tl::expected<GeneralConfig, platform::Error> decodeGeneralConfig(std::string_view text) {
  platform::SecretText work(text);
  // The name is matched without regard to ASCII case, so "secretkey" is lifted out as well.
  auto secret = platform::liftTopLevelStrings(
      work, [](std::string_view key) { return platform::equalFoldAscii(key, "SecretKey"); });
  auto rec = fields().decode(work.view());
  // The key goes back only into a record that decoded; when none was lifted, the field stays as
  // the decoder left it.
  if (rec && secret) rec->SecretKey = std::move(*secret);
  return rec;
}

GeneralConfigFile::GeneralConfigFile(std::string directory, platform::Logger& channel, platform::TimeSource& time,
                                     std::string credentialsDirectory)
    : ConfigFile(ConfigFileTexts{"conf.json", "Loading general configuration file error: %s",
                                 "Parsing general configuration file error: %s",
                                 "Successfully loaded general configuration file", platform::LogLevel::info,
                                 "Init common config file error is %s", std::chrono::seconds(5)},
                 std::move(directory), channel, time),
      credentials_(std::move(credentialsDirectory)) {}

tl::expected<void, platform::Error> GeneralConfigFile::complete(GeneralConfig& record) {
  // Cleared before the files are read, so that a refusal arriving during the read stays set and
  // causes another look.
  refused_.store(false, std::memory_order_release);
  auto keys = credentials_.read();
  // Broken credential files fail the attempt even when conf.json holds both keys; only the absence
  // of both files falls back to it.
  if (!keys) return tl::unexpected(keys.error());
  if (*keys) {
    if (!record.AccessKey.empty() || !record.SecretKey.empty()) {
      channel().info("conf.json holds keys and so does " + credentials_.directory() +
                     "; the credential files access-key and secret-key are used");
    }
    record.AccessKey = std::move((*keys)->accessKey);
    record.SecretKey = std::move((*keys)->secretKey);
    record.KeysFrom = KeySource::credential;
    return {};
  }
  // Unsigned uploads would only be refused, minute after minute.
  std::string missing;
  if (record.AccessKey.empty()) missing = "AccessKey";
  // With both keys absent the text reads "AccessKey and SecretKey"; with one absent it names that
  // one alone.
  if (record.SecretKey.empty()) missing += missing.empty() ? "SecretKey" : " and SecretKey";
  if (missing.empty()) return {};
  std::string where = credentials_.configured()
                          ? "and " + credentials_.directory() + " holds no credential files access-key and secret-key"
                          : "and $CREDENTIALS_DIRECTORY is not set (systemd sets it for a unit with LoadCredential= "
                            "or LoadCredentialEncrypted=)";
  return platform::fail("No keys to sign uploads with: conf.json has no " + missing + ", " + where);
}

void GeneralConfigFile::followCredentials() {
  if (!credentials_.configured()) return;
  // Takes and clears the flag in one step, so one refusal forces one read and a later refusal
  // counts anew. When it was set, the stamps are not compared.
  const bool refused = refused_.exchange(false, std::memory_order_acq_rel);
  if (!refused && !credentials_.changed()) return;
  amend([&](const GeneralConfig& current) -> Record {
    auto keys = credentials_.read();
    // A null return tells amend to keep the record in use. The read has already noted the new
    // stamps, so the same failure is not logged again until the files change or the service
    // refuses the keys.
    if (!keys) {
      channel().errorf("Reading the credential files failed; the keys in use stay: %s", keys.error());
      return nullptr;
    }
    if (!*keys) {
      // Keys from conf.json never depended on these files, so their absence is no news.
      if (current.KeysFrom == KeySource::confJson) return nullptr;
      channel().error("The credential files access-key and secret-key are gone from " + credentials_.directory() +
                      "; the keys in use stay");
      return nullptr;
    }
    // Files rewritten with the same keys, or a refusal without new ones, end here; otherwise each
    // would publish an equal record and announce new keys.
    if ((*keys)->accessKey == current.AccessKey && (*keys)->secretKey == current.SecretKey.view()) return nullptr;
    // Readers may still hold the current record, so the keys change in a copy that also carries
    // over the other fields.
    auto next = std::make_shared<GeneralConfig>(current);
    next->AccessKey = std::move((*keys)->accessKey);
    next->SecretKey = std::move((*keys)->secretKey);
    next->KeysFrom = KeySource::credential;
    channel().info(std::string("New keys from the credential files in ") + credentials_.directory() +
                   (refused ? " after the service refused the keys in use" : "") + "; they sign from the next upload");
    return next;
  });
}

}  // namespace utils
