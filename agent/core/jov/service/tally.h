#pragma once
// What became of the samples: counted from the very events the state
// record is kept from (service::Watch), and said in one line once an hour
// and at the exit, with or without a spool.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "jov/service/watch.h"
#include "jov/spool/spool.h"
#include "platform/log.h"
#include "platform/time.h"

namespace service {

// The figures of one tally period.
struct TallyCounts {
  std::uint64_t accepted = 0;        // fresh uploads answered 201
  std::uint64_t failed = 0;          // fresh uploads that were not
  std::uint64_t spooled = 0;         // samples written to the spool
  std::uint64_t replayed = 0;        // spooled samples answered 201
  std::uint64_t droppedBound = 0;    // spooled, pushed out past the size bound
  std::uint64_t droppedAge = 0;      // spooled, older than the age bound
  std::uint64_t droppedStatus = 0;   // spooled, refused for good on replay
  std::uint64_t droppedCorrupt = 0;  // spooled, found torn or damaged
  std::uint64_t droppedQueue = 0;    // pushed out of the full queue and not spooled
  std::uint64_t droppedAtExit = 0;   // pending at the exit and not spooled
  bool operator==(const TallyCounts&) const = default;
};

inline constexpr std::chrono::hours kTallyEvery{1};

// The current period's figures. Safe to use from several tasks at once.
class Tally final : public Watch {
 public:
  explicit Tally(platform::TimeSource& time) : time_(time), periodStart_(time.now()) {}

  // Fresh uploads count as accepted or failed (an empty sample as
  // neither), replayed ones as replayed once accepted; each loss by its
  // reason.
  void collected(std::int64_t, std::size_t) override {}
  void turned() override {}
  void attempted(std::int64_t collectTime, bool replay, const report::Delivery& delivery) override;
  void spooled(std::int64_t collectTime) override;
  void spoolHolds(const spool::Holding&) override {}
  void routed(const std::optional<std::string>&, std::optional<std::int64_t>) override {}
  void dropped(Loss why, std::uint64_t samples) override;

  TallyCounts counts() const;

  // Whether the period has lasted kTallyEvery. A clock set back starts the
  // period afresh rather than waiting out the difference.
  bool due();
  // One info line on `log` with the period's figures and what the spool
  // holds (`held` none: there is no spool); a new period starts.
  void log(platform::Logger& log, const std::optional<spool::Holding>& held);

 private:
  platform::TimeSource& time_;
  mutable std::mutex mutex_;  // guards the members below
  TallyCounts counts_;
  platform::WallTime periodStart_;
};

}  // namespace service
