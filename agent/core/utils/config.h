#pragma once
// The general configuration (conf.json): the monitored server's identity
// and the tenant's credentials. Loaded once at start-up, then read-only.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/secret.h"
#include "utils/config_file.h"
#include "utils/credentials.h"

namespace utils {

struct GeneralConfig {
  std::string InstanceId;
  std::string ProjectId;
  std::string AccessKey;
  // In secret pages: never swapped out, never in a core file.
  platform::SecretText SecretKey;
  std::string RegionId;
  // Where AccessKey and SecretKey came from; not read from the file.
  KeySource KeysFrom = KeySource::confJson;
};

// Through the running agent's loader of conf.json. One attempt at reading it:
tl::expected<std::shared_ptr<const GeneralConfig>, platform::Error> ReadConfig();
// Loads conf.json, retrying every 5 s, unless it is loaded already.
void InitConfig();
// The loaded record; loads it first when needed.
std::shared_ptr<const GeneralConfig> GetConfig();

// The file's text decoded by the JSON reading rules, without any logging.
tl::expected<GeneralConfig, platform::Error> decodeGeneralConfig(std::string_view text);

// The loader of conf.json in `directory`, logging on `channel` and
// retrying every 5 s on `time`. The keys come from the credential files in
// `credentialsDirectory` when it holds them (they win over conf.json's,
// with a line saying so), else from conf.json; a record without both
// keys, or with broken credential files, does not load: the reason names
// the file or the key.
class GeneralConfigFile final : public ConfigFile<GeneralConfig> {
 public:
  GeneralConfigFile(std::string directory, platform::Logger& channel, platform::TimeSource& time,
                    std::string credentialsDirectory = credentialsDirectoryFromEnvironment());

  // Before an upload: when a credential file has changed since it was
  // read, or the service refused the keys since, reads both files again.
  // New keys are shared from now on, with an info line; a failed read
  // leaves the keys in use, with the reason at error level (once per
  // change of the files).
  void followCredentials();
  // The service answered 401 or 403: the next followCredentials reads the
  // files whatever their stamps say.
  void keysRefused() { refused_.store(true, std::memory_order_release); }

  const CredentialFiles& credentials() const { return credentials_; }

 private:
  tl::expected<GeneralConfig, platform::Error> decode(std::string_view text) const override {
    return decodeGeneralConfig(text);
  }
  tl::expected<void, platform::Error> complete(GeneralConfig& record) override;

  CredentialFiles credentials_;
  std::atomic<bool> refused_{false};
};

}  // namespace utils
