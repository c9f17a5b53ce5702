#pragma once
// The spool as the reporter task uses it: the store of upload bodies the
// service did not take, the name it goes by in log lines, and whether it
// works. It decides nothing: the reporter says what goes in and when it
// comes out. There is one only while conf_jov.json sets "Spool".

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jov/config/config.h"
#include "jov/spool/spool.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/time.h"

namespace service {

class Spooling {
 public:
  // `where` names the spool in log lines.
  Spooling(std::unique_ptr<spool::Store> store, std::string where, platform::Logger& log)
      : store_(std::move(store)), where_(std::move(where)), log_(log) {}

  const std::string& where() const { return where_; }

  // Writes one entry and gives its id; none when the store refused it. A
  // store that fails is said once, and once more when it works again.
  std::optional<std::uint64_t> keep(std::int64_t collectTime, std::string_view body);
  std::optional<spool::Entry> oldest() { return store_->oldest(); }
  // Removes an entry the service took (or refused for good); false, said
  // as for `keep`, when it cannot.
  bool remove(const spool::Entry& entry);
  spool::Holding holding() const { return store_->holding(); }
  spool::Dropped takeDropped() { return store_->takeDropped(); }

 private:
  void failed(std::string_view what, const platform::Error& error);
  void works();

  std::unique_ptr<spool::Store> store_;
  std::string where_;
  platform::Logger& log_;
  std::atomic<bool> broken_{false};
};

// Where the spool lives: `dir` as it stands when absolute, below
// `workingDirectory` when relative, and "spool" in the agent's temporary
// directory `tmpHome` when empty; empty when that is not known either.
std::string spoolDirectory(const std::string& dir, const std::string& tmpHome, const std::string& workingDirectory);

// The directory the spool of `settings` would use, or why there can be
// none: its place is not known, or it is not a directory of the agent's
// own that no one else may write to (spool::checkDirectory).
tl::expected<std::string, platform::Error> spoolPlace(const jov::config::SpoolConfig& settings,
                                                      const std::string& tmpHome, const std::string& workingDirectory);

// The on-disk spool that `settings` asks for, said on `log`; none when
// they ask for none, or when spoolPlace finds none (said at error
// level, and the directory is left as it is). The settings apply from start-up on; the store is never resized.
std::unique_ptr<Spooling> openSpooling(const std::optional<jov::config::SpoolConfig>& settings,
                                       const std::string& tmpHome, const std::string& workingDirectory,
                                       platform::TimeSource& time, platform::Logger& log);

}  // namespace service
