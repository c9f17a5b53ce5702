#pragma once
// One JSON configuration file in the working directory, loaded once and
// then shared read-only. Each configuration module keeps one instance,
// built over the working directory and the system clock, as its
// package-level state; tests make their own with a fake clock and a
// temporary directory.
//
//   read()      one attempt: open, decode, log the outcome.
//   load()      under the module's lock, retry read() until it succeeds.
//   loadOnce()  under the module's lock, one read() at most.
//   get()       load() if nothing is loaded yet, then the shared record.

#include <chrono>
#include <functional>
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
  using Decoder = std::function<tl::expected<T, platform::Error>(std::string_view)>;
  using Channel = std::function<platform::Logger&()>;
  using Hook = std::function<void(T&)>;
  using Directory = std::function<std::string()>;

  // The file is looked for in what `directory` names at each attempt;
  // `time` paces the retries. `afterDecode` runs inside a successful
  // read() before it is logged; `beforePublish` runs once on the record
  // load() is about to publish.
  ConfigFile(ConfigFileTexts texts, Decoder decode, Channel channel, Directory directory, platform::TimeSource& time,
             Hook afterDecode = {}, Hook beforePublish = {})
      : texts_(std::move(texts)),
        decode_(std::move(decode)),
        channel_(std::move(channel)),
        directory_(std::move(directory)),
        time_(time),
        afterDecode_(std::move(afterDecode)),
        beforePublish_(std::move(beforePublish)) {}

  std::string path() const { return directory_() + "/" + texts_.fileName; }

  tl::expected<Record, platform::Error> read() {
    std::string p = path();
    // Into secret pages: any of the files may hold credentials.
    auto content = platform::readSecretFile(p);
    if (!content && content.error().openFailed) {
      channel_().error(platform::formatRuntime(texts_.openFailed, content.error().message));
      return tl::unexpected(Errors().NoConfigFileFound);
    }
    if (!content) return rejected(content.error().message);
    return decodeText(*content);
  }

  // The decoding half of read(): decodes the file's text, logs the outcome
  // and zeroes `text` on every path, so that the record holds the only copy
  // of what the file said (a secret key among it).
  tl::expected<Record, platform::Error> decodeText(platform::SecretText& text) {
    tl::expected<T, platform::Error> rec = decode_(text.view());
    text.wipe();
    if (!rec) return rejected(rec.error().message());
    if (afterDecode_) afterDecode_(*rec);
    platform::Logger& ch = channel_();
    if (ch.shouldLog(texts_.loadedLevel)) ch.write(texts_.loadedLevel, texts_.loaded);
    return std::make_shared<T>(std::move(*rec));
  }

  void load() {
    if (loaded()) return;
    std::lock_guard lock(loadMutex_);
    if (loaded()) return;
    auto r = read();
    while (!r) {
      channel_().error(platform::formatRuntime(texts_.retryFailed, r.error()));
      time_.sleepFor(texts_.retryEvery);
      r = read();
    }
    publish(*r);
  }

  // One attempt, no retry: true when a record is loaded afterwards.
  bool loadOnce() {
    if (loaded()) return true;
    std::lock_guard lock(loadMutex_);
    if (loaded()) return true;
    auto r = read();
    if (!r) return false;
    publish(*r);
    return true;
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

 private:
  tl::expected<Record, platform::Error> rejected(const std::string& reason) {
    channel_().error(platform::formatRuntime(texts_.parseFailed, reason));
    return tl::unexpected(Errors().ConfigFileValidationError);
  }

  void publish(Record r) {
    if (beforePublish_) beforePublish_(*r);
    std::lock_guard lock(publishMutex_);
    record_ = std::move(r);
  }

  ConfigFileTexts texts_;
  Decoder decode_;
  Channel channel_;
  Directory directory_;
  platform::TimeSource& time_;
  Hook afterDecode_;
  Hook beforePublish_;
  std::mutex loadMutex_;
  mutable std::mutex publishMutex_;
  Record record_;
};

}  // namespace utils
