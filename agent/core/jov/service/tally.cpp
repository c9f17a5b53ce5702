/*
 * Counts what becomes of samples and turns the counts into one log line per period. Events add to
 * a shared set of counters under a mutex, so different tasks may report them. The caller asks
 * whether the period is over and then has the line logged, which also empties the counters and
 * starts the next period.
 */
#include "jov/service/tally.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/format.h"

namespace service {

// A replay counts only when it is sent; a failed one changes nothing, because its sample was
// counted as failed or dropped earlier. A fresh upload with the outcome empty is not counted
// either, as there was nothing to send.
void Tally::attempted(std::int64_t /*collectTime*/, bool replay, const report::Delivery& delivery) {
  std::lock_guard lock(mutex_);
  const bool sent = delivery.outcome == report::Outcome::sent;
  if (replay) counts_.replayed += sent ? 1 : 0;
  else if (sent) ++counts_.accepted;
  else if (delivery.outcome != report::Outcome::empty) ++counts_.failed;
}

void Tally::spooled(std::int64_t /*collectTime*/) {
  std::lock_guard lock(mutex_);
  ++counts_.spooled;
}

void Tally::dropped(Loss why, std::uint64_t samples) {
  std::lock_guard lock(mutex_);
  switch (why) {
    case Loss::bySize: counts_.droppedBound += samples; break;
    case Loss::byAge: counts_.droppedAge += samples; break;
    case Loss::byStatus: counts_.droppedStatus += samples; break;
    case Loss::corrupt: counts_.droppedCorrupt += samples; break;
    case Loss::fullQueue: counts_.droppedQueue += samples; break;
    case Loss::atExit: counts_.droppedAtExit += samples; break;
  }
}

TallyCounts Tally::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

bool Tally::due() {
  std::lock_guard lock(mutex_);
  platform::WallTime now = time_.now();
  // When the clock was set back, the period starts again from now; otherwise the difference would
  // stay negative and the line would be held up until the clock caught up.
  if (now < periodStart_) periodStart_ = now;
  return now - periodStart_ >= kTallyEvery;
}

void Tally::log(platform::Logger& log, const std::optional<spool::Holding>& held) {
  TallyCounts t;
  std::chrono::minutes period{};
  {
    std::lock_guard lock(mutex_);
    platform::WallTime now = time_.now();
    // Whole minutes are kept, so 59 min 59 s is shown as 59, and a clock set back gives 0 rather
    // than a negative length.
    period =
        std::chrono::duration_cast<std::chrono::minutes>(std::max(now - periodStart_, platform::WallTime::duration{}));
    periodStart_ = now;
    // Reading and clearing under one lock puts every event in exactly one period. The formatting
    // and logging below work on the copy, so they don't hold up tasks that report events.
    t = std::exchange(counts_, TallyCounts{});
  }
  std::uint64_t dropped =
      t.droppedBound + t.droppedAge + t.droppedStatus + t.droppedCorrupt + t.droppedQueue + t.droppedAtExit;
  std::string head = platform::formatRuntime(
      "Samples in the last %d min: %d accepted, %d failed, %d spooled, %d replayed, %d dropped "
      "(%d by the size bound, %d by age, %d by status, %d corrupt, %d from the full queue, %d at the exit)",
      static_cast<long long>(period.count()), t.accepted, t.failed, t.spooled, t.replayed, dropped, t.droppedBound,
      t.droppedAge, t.droppedStatus, t.droppedCorrupt, t.droppedQueue, t.droppedAtExit);
  if (!held) {
    log.info(head + "; no spool");
    return;
  }
  log.info(head + platform::formatRuntime("; the spool holds %d samples, %d bytes", held->entries, held->bytes));
}

}  // namespace service
