#pragma once
// One JSON configuration file in the agent's directory, loaded once and
// then shared read-only. The running agent keeps one per file; tests make
// their own over a temporary directory and a fake clock. Each
// configuration module derives its own with its decoding rules.
//
//   read()      one attempt: open, decode, log the outcome.
//   load()      under the file's lock, retry read() until it succeeds.
//   loadOnce()  under the file's lock, one read() at most.
//   get()       load() if nothing is loaded yet, then the shared record.
//   reload()    under the file's lock, one read(); a record it gives
//               replaces the shared one, a failure leaves it in place.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/secret.h"
#include "platform/time.h"
#include "platform/wipe.h"
#include "utils/errors.h"

namespace utils {

struct ConfigFileTexts {
  std::string fileName;             // "conf.json"
  std::string openFailed;           // one "%s": the file system's reason
  std::string parseFailed;          // one "%s": the decoder's reason
  std::string loaded;               // logged after a successful read
  platform::LogLevel loadedLevel;   // level of `loaded`
  std::string retryFailed;          // one "%s": the shared error's message
  std::chrono::seconds retryEvery;  // pause between attempts
};

template <class T>
class ConfigFile {
 public:
  using Record = std::shared_ptr<T>;

  // The file is `texts.fileName` in `directory`; `channel` hears the
  // outcome of every attempt; `time` paces the retries.
  ConfigFile(ConfigFileTexts texts, std::string directory, platform::Logger& channel, platform::TimeSource& time)
      : texts_(std::move(texts)), directory_(std::move(directory)), channel_(channel), time_(time) {}
  virtual ~ConfigFile() = default;
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  std::string path() const { return directory_ + "/" + texts_.fileName; }
  const std::string& fileName() const { return texts_.fileName; }

  // Fails with the shared error NoConfigFileFound when the file cannot be
  // opened, ConfigFileValidationError otherwise; the reason is logged.
  tl::expected<Record, platform::Error> read() { return attempt(true); }

  // One new attempt, whatever is loaded: the new record is shared from now
  // on and returned; on failure (reason logged as by read()) the record
  // in use stays. Its success is not logged: the caller says what it
  // means.
  tl::expected<Record, platform::Error> reload() {
    std::lock_guard lock(loadMutex_);
    auto r = attempt(false);
    if (r) publish(*r);
    return r;
  }

  // The decoding half of read(): decodes the file's text, logs the outcome
  // and zeroes `text` on every path, so that the record holds the only copy
  // of what the file said (a secret key among it).
  tl::expected<Record, platform::Error> decodeText(platform::SecretText& text, bool announce = true) {
    tl::expected<T, platform::Error> rec = decode(text.view());
    text.wipe();
    if (!rec) return rejected(rec.error().message());
    // A record that decodes but cannot serve (the keys from elsewhere
    // failed): its own reason, logged as it is, is the attempt's error.
    if (auto done = complete(*rec); !done) {
      channel_.error(done.error().message());
      return tl::unexpected(done.error());
    }
    if (announce && channel_.shouldLog(texts_.loadedLevel)) channel_.write(texts_.loadedLevel, texts_.loaded);
    return std::make_shared<T>(std::move(*rec));
  }

  void load() {
    if (loaded()) return;
    std::lock_guard lock(loadMutex_);
    if (loaded()) return;
    auto r = read();
    while (!r) {
      channel_.error(platform::formatRuntime(texts_.retryFailed, r.error()));
      time_.sleepFor(texts_.retryEvery);
      r = read();
    }
    publish(*r);
  }

  // One attempt, no retry: the loaded record, or the shared error of the
  // attempt that failed.
  tl::expected<Record, platform::Error> loadOnce() {
    if (auto r = loaded()) return r;
    std::lock_guard lock(loadMutex_);
    if (auto r = loaded()) return r;
    auto r = read();
    if (!r) return r;
    publish(*r);
    return loaded();
  }

  Record get() {
    if (auto r = loaded()) return r;
    load();
    return loaded();
  }

  // The record, or none when nothing has been loaded yet; never loads.
  Record loaded() const {
    std::lock_guard lock(publishMutex_);
    return record_;
  }

  platform::Logger& channel() const { return channel_; }

 protected:
  // The file's text as a record, by the module's own rules.
  virtual tl::expected<T, platform::Error> decode(std::string_view text) const = 0;
  // Runs once on the record load() is about to share.
  virtual void beforePublish(T& /*record*/) const {}
  // Runs on every record decoded from the file, before it is returned;
  // an error fails the attempt.
  virtual tl::expected<void, platform::Error> complete(T& /*record*/) { return {}; }

  // Under the file's lock, so that no load or reload interleaves:
  // `change` gets the record in use and returns the one to share from now
  // on, or none to keep it. Nothing happens while none is loaded.
  template <class Change>
  void amend(Change&& change) {
    std::lock_guard lock(loadMutex_);
    Record current = loaded();
    if (!current) return;
    if (Record next = std::forward<Change>(change)(*current)) publish(std::move(next));
  }

 private:
  tl::expected<Record, platform::Error> attempt(bool announce) {
    std::string p = path();
    // Into secret pages: any of the files may hold credentials.
    auto content = platform::readSecretFile(p);
    if (!content && content.error().kind() == platform::ErrorKind::notOpened) {
      channel_.error(platform::formatRuntime(texts_.openFailed, content.error().message()));
      return tl::unexpected(Errors().NoConfigFileFound);
    }
    if (!content) return rejected(content.error().message());
    return decodeText(*content, announce);
  }

  tl::expected<Record, platform::Error> rejected(const std::string& reason) {
    channel_.error(platform::formatRuntime(texts_.parseFailed, reason));
    return tl::unexpected(Errors().ConfigFileValidationError);
  }

  void publish(Record r) {
    beforePublish(*r);
    std::lock_guard lock(publishMutex_);
    record_ = std::move(r);
  }

  ConfigFileTexts texts_;
  std::string directory_;
  platform::Logger& channel_;
  platform::TimeSource& time_;
  std::mutex loadMutex_;
  mutable std::mutex publishMutex_;
  Record record_;
};

}  // namespace utils
