#pragma once
// Keeping what the monitoring service did not take. While a spool is on,
// an upload that may succeed later (no response, 408, 429, 5xx), a sample
// pushed out of the full raw-sample queue and the samples still pending at
// shutdown go to the on-disk spool; the spool is replayed oldest first, at
// most one upload a second and only while no fresh sample waits, from the
// next accepted upload on (and at start-up when it holds entries). With or
// without a spool, an hourly tally says what became of the samples.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "jov/model/metric.h"
#include "jov/report/report.h"
#include "jov/spool/spool.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/time.h"

namespace service {

// Whether an upload that ended so may be taken on a later try: no
// response at all (refused, unreachable, TLS failure, time-out), or a
// status saying the service is busy or broken for now (408, 429, 5xx).
// Any other status would only come back again.
bool spoolWorthy(const report::Delivery& delivery);

// The store as the spooling sees it, so that tests can make it fail.
class SpoolStore {
 public:
  virtual ~SpoolStore() = default;
  virtual tl::expected<void, platform::Error> append(std::int64_t collectTime, std::string_view body) = 0;
  virtual std::optional<spool::Entry> oldest() = 0;
  virtual tl::expected<void, platform::Error> remove(const spool::Entry& entry) = 0;
  virtual spool::Holding holding() const = 0;
  virtual spool::Dropped takeDropped() = 0;
};

// The on-disk store behind that seam.
class DiskSpool final : public SpoolStore {
 public:
  DiskSpool(std::string directory, spool::Limits limits, platform::TimeSource& time, platform::Logger& log)
      : store_(std::move(directory), limits, time, log) {}
  tl::expected<void, platform::Error> append(std::int64_t collectTime, std::string_view body) override {
    return store_.append(collectTime, body);
  }
  std::optional<spool::Entry> oldest() override { return store_.oldest(); }
  tl::expected<void, platform::Error> remove(const spool::Entry& entry) override { return store_.remove(entry); }
  spool::Holding holding() const override { return store_.holding(); }
  spool::Dropped takeDropped() override { return store_.takeDropped(); }

 private:
  spool::Store store_;
};

// What became of the samples in one tally period.
struct Tally {
  std::uint64_t accepted = 0;        // fresh uploads answered 201
  std::uint64_t failed = 0;          // fresh uploads that were not
  std::uint64_t spooled = 0;         // samples written to the spool
  std::uint64_t replayed = 0;        // spooled samples answered 201
  std::uint64_t droppedBound = 0;    // spooled, pushed out past the size bound
  std::uint64_t droppedAge = 0;      // spooled, older than the age bound
  std::uint64_t droppedStatus = 0;   // spooled, refused for good on replay
  std::uint64_t droppedCorrupt = 0;  // spooled, found torn or damaged
  std::uint64_t droppedQueue = 0;    // pushed out of the full queue and not spooled
};

inline constexpr std::chrono::hours kTallyEvery{1};
inline constexpr std::chrono::seconds kReplayEvery{1};
// How long the reporter waits for a fresh sample before it looks at the
// tally (and, during a shutdown, at whether it should take any more):
// long enough that an idle reporter costs nothing to speak of.
inline constexpr std::chrono::seconds kIdlePoll{10};

class Spooling {
 public:
  // The upload body of a sample; none when it has nothing to upload.
  using Encode = std::function<std::optional<std::string>(const model::InputMetric&)>;
  // One upload of a body made earlier, signed now.
  using Post = std::function<report::Delivery(std::string body)>;

  // `store` none: no spool, only the tally. `where` names the spool in
  // log lines. Replay starts at once when the store holds entries.
  Spooling(std::unique_ptr<SpoolStore> store, std::string where, Encode encode, platform::TimeSource& time,
           platform::Logger& log);

  bool on() const { return store_ != nullptr; }

  // ---- The reporter task -------------------------------------------------
  // The next fresh sample to upload, which is then in flight until
  // `afterFresh`. None when a replayed upload went out through `post`
  // instead, or when nothing came within kIdlePoll. Logs the tally when due.
  model::InputMetricPtr next(model::SampleQueue& data, const Post& post);
  // What became of the fresh sample `next` gave: counted, spooled when the
  // failure is spool-worthy, and an accepted one starts the replay.
  void afterFresh(const model::InputMetricPtr& sample, const report::Delivery& delivery);

  // ---- The collection ----------------------------------------------------
  // A sample pushed out of the full raw-sample queue; true when spooled.
  bool keepOverflow(const model::InputMetricPtr& sample);

  // ---- The shutdown ------------------------------------------------------
  // Spools what waits in `data` (and, with `inFlight`, the sample whose
  // upload has not ended) and keeps the reporter from taking more.
  void flush(model::SampleQueue& data, bool inFlight);
  // One info line with the period's tally and what the spool holds; a new
  // period starts.
  void logTally();

  // The current period's figures (the store's own drops included).
  Tally tally();
  bool replaying() const { return replaying_; }

 private:
  bool spool(const model::InputMetric& sample, const std::string& body);
  void replayOne(const Post& post);
  void tallyIfDue();
  void collectDropped();
  void storeFailed(const char* what, const platform::Error& error);
  void storeWorks();

  std::unique_ptr<SpoolStore> store_;
  std::string where_;
  Encode encode_;
  platform::TimeSource& time_;
  platform::Logger& log_;

  // The reporter task's own.
  bool replaying_ = false;
  platform::WallTime nextReplay_{};
  std::uint64_t replayedInRun_ = 0;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> storeBroken_{false};
  std::mutex mutex_;  // guards the members below
  Tally tally_;
  platform::WallTime periodStart_;
  model::InputMetricPtr inFlight_;
};

}  // namespace service
