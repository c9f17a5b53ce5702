#pragma once
// The on-disk spool: upload bodies the service did not take, kept in a
// directory of the agent's own until they are sent, within a size and an
// age bound. Only bodies are kept (never a signed request): a replay is
// signed afresh. Nothing of the spool is held in memory beyond the entry
// being read. Safe to use from several tasks at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/log.h"
#include "platform/time.h"

namespace spool {

struct Limits {
  std::uint64_t maxBytes = 16ULL * 1024 * 1024;          // the whole spool on disk
  std::chrono::seconds maxAge = std::chrono::hours(48);  // by collection time
};

// One spooled sample.
struct Entry {
  std::uint64_t id = 0;          // the store's own, increasing with age (going on
                                 // from what a previous run left; from 1 when empty)
  std::int64_t collectTime = 0;  // milliseconds since the epoch
  std::string body;              // the upload body, as it would be posted
};

// What the spool holds now.
struct Holding {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;  // space taken on disk, as counted against maxBytes
};

// Entries the store dropped by itself since the last `takeDropped`.
struct Dropped {
  std::uint64_t bySize = 0;   // oldest, to stay within maxBytes
  std::uint64_t byAge = 0;    // older than maxAge
  std::uint64_t corrupt = 0;  // torn or damaged, skipped
};

// The spool's one seam: the agent keeps it on disk (DiskStore); tests put
// a store of their own behind it to make it fail.
class Store {
 public:
  virtual ~Store() = default;

  // Writes one entry and gives its id. Fails when the entry cannot be kept;
  // the failure is not logged here, the caller decides.
  virtual tl::expected<std::uint64_t, platform::Error> append(std::int64_t collectTime, std::string_view body) = 0;
  // The oldest entry still worth sending; empty when there is none.
  virtual std::optional<Entry> oldest() = 0;
  // Removes the entry `oldest` gave, once the service took it.
  virtual tl::expected<void, platform::Error> remove(const Entry& entry) = 0;
  virtual Holding holding() const = 0;
  virtual Dropped takeDropped() = 0;
};

class DiskStore final : public Store {
 public:
  // The directory is made (0700) on the first write if missing; entries a
  // previous run left are found again. An existing directory is used only
  // when it is the agent's user's and no one else may write to it, and is
  // never changed (see checkDirectory). `log` hears one line per skipped
  // torn or corrupt entry, and one per file under an entry's name that is
  // not the agent's own (another user's, writable by others, a link, a
  // FIFO, over the entry bound): such a file is left as it is, never
  // uploaded and never counted against maxBytes.
  DiskStore(std::string directory, Limits limits, platform::TimeSource& time, platform::Logger& log);
  ~DiskStore() override;
  DiskStore(const DiskStore&) = delete;
  DiskStore& operator=(const DiskStore&) = delete;

  // Writes one entry and syncs it to disk before returning; files are 0600
  // whatever the umask. Drops the oldest entries past maxBytes, and those
  // past maxAge. Fails (writing nothing that a later read would take for an
  // entry) when the directory or the disk refuses, and for a body that
  // could never fit (over 4 MiB, or over maxBytes).
  tl::expected<std::uint64_t, platform::Error> append(std::int64_t collectTime, std::string_view body) override;

  // The oldest entry within maxAge, skipping (and dropping) older, torn and
  // corrupt ones; empty when there is none or the spool cannot be read.
  std::optional<Entry> oldest() override;

  // When the file cannot be removed, the error comes back and `oldest`
  // still moves on past the entry for the rest of this run.
  tl::expected<void, platform::Error> remove(const Entry& entry) override;

  // What the spool holds as it can be read now: nothing while its
  // directory cannot be opened.
  Holding holding() const override;
  Dropped takeDropped() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether `directory` may hold the spool: missing (the first write makes
// it), or a directory of the agent's user that no one else may write to.
// Otherwise the reason, naming the directory. Changes nothing.
tl::expected<void, platform::Error> checkDirectory(const std::string& directory);

}  // namespace spool
