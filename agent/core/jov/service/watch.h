#pragma once
// What the collection schedule and the reporter task tell whoever keeps
// account of delivery (the hourly tally and the state record alike): one
// call per collection run, reporter turn, upload end, spool write, change
// of what the spool holds, change of route and loss. Calls come from the
// collection runs' tasks, the reporter's and the shutdown's, and must not
// wait long.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "jov/report/report.h"
#include "jov/spool/spool.h"

namespace service {

// Why samples were lost for good.
enum class Loss {
  bySize,     // spooled, pushed out past the size bound
  byAge,      // spooled, older than the age bound
  byStatus,   // spooled, refused for good on replay
  corrupt,    // spooled, found torn or damaged
  fullQueue,  // pushed out of the full queue and not spooled
  atExit,     // pending at the exit and not spooled
};

class Watch {
 public:
  virtual ~Watch() = default;
  // A collection run made `samples` samples, collected at `collectTime`.
  virtual void collected(std::int64_t collectTime, std::size_t samples) = 0;
  // The reporter task takes a turn: it is not stuck.
  virtual void turned() = 0;
  // An upload of the sample collected at `collectTime` ended so (`replay`:
  // one from the spool). Called for samples that were not sent as well.
  virtual void attempted(std::int64_t collectTime, bool replay, const report::Delivery& delivery) = 0;
  // A sample collected at `collectTime` went to the spool.
  virtual void spooled(std::int64_t collectTime) = 0;
  // What the spool holds now: once it is open, then after every change.
  // Never called without a spool.
  virtual void spoolHolds(const spool::Holding& held) = 0;
  // Where uploads go now: the proxy's address (none: direct) and the
  // second of the minute they wait for (none: they do not wait).
  virtual void routed(const std::optional<std::string>& proxy, std::optional<std::int64_t> offsetSeconds) = 0;
  // `samples` samples lost for good.
  virtual void dropped(Loss why, std::uint64_t samples) = 0;
};

// Tells one watch and then another every event: whoever keeps two
// accounts from one stream of events.
class Tee final : public Watch {
 public:
  Tee(Watch& first, Watch& second) : first_(first), second_(&second) {}
  // Set before the first event.
  void setSecond(Watch& second) { second_ = &second; }

  void collected(std::int64_t collectTime, std::size_t samples) override {
    first_.collected(collectTime, samples);
    second_->collected(collectTime, samples);
  }
  void turned() override {
    first_.turned();
    second_->turned();
  }
  void attempted(std::int64_t collectTime, bool replay, const report::Delivery& delivery) override {
    first_.attempted(collectTime, replay, delivery);
    second_->attempted(collectTime, replay, delivery);
  }
  void spooled(std::int64_t collectTime) override {
    first_.spooled(collectTime);
    second_->spooled(collectTime);
  }
  void spoolHolds(const spool::Holding& held) override {
    first_.spoolHolds(held);
    second_->spoolHolds(held);
  }
  void routed(const std::optional<std::string>& proxy, std::optional<std::int64_t> offsetSeconds) override {
    first_.routed(proxy, offsetSeconds);
    second_->routed(proxy, offsetSeconds);
  }
  void dropped(Loss why, std::uint64_t samples) override {
    first_.dropped(why, samples);
    second_->dropped(why, samples);
  }

 private:
  Watch& first_;
  Watch* second_;
};

// Hears everything and keeps nothing: the watch of a reporter or schedule
// that was given none.
Watch& unwatched();

}  // namespace service
