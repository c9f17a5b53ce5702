/*
 * Reads a pair of key files and notices when they change. read() notes both files' stamps, loads
 * the contents and turns each into a key; changed() compares fresh stamps with the noted ones. The
 * mutex guards only the noted stamps, so file access happens outside it. The pair counts as a
 * whole: both files, or neither.
 */
#include "utils/credentials.h"

#include <cstdlib>
#include <utility>

namespace utils {

std::string credentialsDirectoryFromEnvironment() {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");  // NOLINT(concurrency-mt-unsafe): read before any task starts
  return dir ? dir : "";
}

tl::expected<void, platform::Error> keyFromCredentialText(platform::SecretText& text, std::string_view path) {
  std::size_t n = text.size();
  // At most one line break goes: "abc\r\n" shrinks from 5 to 3 characters, while "abc\n\n" keeps
  // one "\n" and is rejected below.
  if (n > 0 && text.view()[n - 1] == '\n') --n;
  if (n > 0 && text.view()[n - 1] == '\r') --n;
  // Shrinking keeps the bytes past the end in the pages: zero them.
  for (std::size_t i = n; i < text.size(); ++i) text.data()[i] = '\0';
  text.resize(n);
  if (n == 0) return platform::fail("credential file " + std::string(path) + " is empty");
  for (char c : text.view()) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without the cast.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return platform::fail("credential file " + std::string(path) +
                            " holds a line break or another control character within the key");
  }
  return {};
}

// Trailing slashes go, so that path() joins with just one, but a lone "/" stays.
CredentialFiles::CredentialFiles(std::string directory) : directory_(std::move(directory)) {
  while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
}

CredentialFiles::Stamps CredentialFiles::stampsNow() const {
  Stamps s;
  const std::string_view files[] = {kAccessKeyFile, kSecretKeyFile};
  // A file without a stamp leaves its slot empty, which lets a comparison see files come and go.
  // Slot 0 is the access key and slot 1 the secret key; read() relies on that order.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (auto st = platform::fileStamp(path(files[i]))) s[i] = *st;
  }
  return s;
}

bool CredentialFiles::changed() const {
  if (!configured()) return false;
  Stamps now = stampsNow();
  std::lock_guard lock(mutex_);
  return !lastRead_ || *lastRead_ != now;
}

tl::expected<std::optional<CredentialKeys>, platform::Error> CredentialFiles::read() {
  if (!configured()) return std::nullopt;
  // Taken before the read: a file replaced meanwhile counts as changed
  // at the next look, and is read again then.
  Stamps before = stampsNow();
  {
    std::lock_guard lock(mutex_);
    // Noted whatever the outcome, so a failed read also counts as the last one.
    lastRead_ = before;
  }
  const std::string accessPath = path(kAccessKeyFile);
  const std::string secretPath = path(kSecretKeyFile);
  auto access = platform::readSecretFile(accessPath);
  auto secret = platform::readSecretFile(secretPath);
  // Missing means both that the open failed and that there was no stamp. A file that has a stamp
  // but cannot be opened is reported as an error further down, instead of passing for absent and
  // letting conf.json's keys take over.
  const bool accessMissing = !access && access.error().kind() == platform::ErrorKind::notOpened && !before[0];
  const bool secretMissing = !secret && secret.error().kind() == platform::ErrorKind::notOpened && !before[1];
  if (accessMissing && secretMissing) return std::nullopt;
  const auto missing = [](const std::string& p, std::string_view other) {
    return platform::fail("credential file " + p + " is missing (" + std::string(other) +
                          " is there; the keys need both)");
  };
  if (accessMissing) return missing(accessPath, kSecretKeyFile);
  if (secretMissing) return missing(secretPath, kAccessKeyFile);
  if (!access) return platform::fail("credential file: " + access.error().message());
  if (!secret) return platform::fail("credential file: " + secret.error().message());
  if (auto ok = keyFromCredentialText(*access, accessPath); !ok) return tl::unexpected(ok.error());
  if (auto ok = keyFromCredentialText(*secret, secretPath); !ok) return tl::unexpected(ok.error());
  // The access key is copied into an ordinary string, so its buffer is wiped only afterwards; the
  // secret key is moved and gets no such copy.
  std::optional<CredentialKeys> keys(CredentialKeys{std::string(access->view()), std::move(*secret)});
  access->wipe();
  return keys;
}

std::vector<std::string> keySourceLines(KeySource source, const CredentialFiles& files) {
  // Goes by the recorded source and does not look at the disk, so the lines describe the loaded
  // keys even if the files have gone since.
  if (source == KeySource::credential) {
    return {"Access key: from the credential file " + files.path(kAccessKeyFile),
            "Secret key: from the credential file " + files.path(kSecretKeyFile)};
  }
  return {"Access key: from conf.json", "Secret key: from conf.json"};
}

}  // namespace utils
