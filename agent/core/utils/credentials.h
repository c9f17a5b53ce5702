#pragma once
// The tenant's keys as credential files: a directory holding the files
// "access-key" and "secret-key", each the key alone (a trailing line break
// is ignored). systemd names such a directory in $CREDENTIALS_DIRECTORY
// for a unit with LoadCredential= or LoadCredentialEncrypted=; a mounted
// Kubernetes Secret is laid out the same way. The secret key is read
// straight into secret pages.

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/secret.h"

namespace utils {

inline constexpr std::string_view kAccessKeyFile = "access-key";
inline constexpr std::string_view kSecretKeyFile = "secret-key";

// Where the keys in use came from.
enum class KeySource { confJson, credential };

struct CredentialKeys {
  std::string accessKey;
  platform::SecretText secretKey;
};

// $CREDENTIALS_DIRECTORY, or "" when it is not set. Read it before any
// task starts.
std::string credentialsDirectoryFromEnvironment();

// One credential file's content made a key, in place: one trailing "\n"
// (or "\r\n") is dropped. Fails, naming `path`, when nothing is left or
// the key holds a control character (it would break the request's
// headers).
tl::expected<void, platform::Error> keyFromCredentialText(platform::SecretText& text, std::string_view path);

// The two files in one directory, and what they were when last read.
// Safe to use from several tasks.
class CredentialFiles {
 public:
  // `directory` "" : no credential files.
  explicit CredentialFiles(std::string directory);
  CredentialFiles(const CredentialFiles&) = delete;
  CredentialFiles& operator=(const CredentialFiles&) = delete;

  bool configured() const { return !directory_.empty(); }
  const std::string& directory() const { return directory_; }
  std::string path(std::string_view file) const { return directory_ + "/" + std::string(file); }

  // Reads both files. None when there is no directory or it holds neither
  // file (the keys are then conf.json's); an error naming the file when
  // one of them is missing, empty, unreadable or no key.
  tl::expected<std::optional<CredentialKeys>, platform::Error> read();
  // Whether either file is another one (inode), of another size or time,
  // or has come or gone, since the last read; true before the first.
  bool changed() const;

 private:
  using Stamps = std::array<std::optional<platform::FileStamp>, 2>;
  Stamps stampsNow() const;

  std::string directory_;
  mutable std::mutex mutex_;
  std::optional<Stamps> lastRead_;
};

// What -check says about the keys of a loaded configuration: one line for
// each key, naming where it came from, never its value.
std::vector<std::string> keySourceLines(KeySource source, const CredentialFiles& files);

}  // namespace utils
