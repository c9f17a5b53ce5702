#include "jov/service/tally.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/format.h"

namespace service {

void Tally::add(const TallyCounts& more) {
  std::lock_guard lock(mutex_);
  counts_.accepted += more.accepted;
  counts_.failed += more.failed;
  counts_.spooled += more.spooled;
  counts_.replayed += more.replayed;
  counts_.droppedBound += more.droppedBound;
  counts_.droppedAge += more.droppedAge;
  counts_.droppedStatus += more.droppedStatus;
  counts_.droppedCorrupt += more.droppedCorrupt;
  counts_.droppedQueue += more.droppedQueue;
}

void Tally::add(const spool::Dropped& dropped) {
  add(TallyCounts{.droppedBound = dropped.bySize, .droppedAge = dropped.byAge, .droppedCorrupt = dropped.corrupt});
}

TallyCounts Tally::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

bool Tally::due() {
  std::lock_guard lock(mutex_);
  platform::WallTime now = time_.now();
  if (now < periodStart_) periodStart_ = now;
  return now - periodStart_ >= kTallyEvery;
}

void Tally::log(platform::Logger& log, const std::optional<spool::Holding>& held) {
  TallyCounts t;
  std::chrono::minutes period{};
  {
    std::lock_guard lock(mutex_);
    platform::WallTime now = time_.now();
    period =
        std::chrono::duration_cast<std::chrono::minutes>(std::max(now - periodStart_, platform::WallTime::duration{}));
    periodStart_ = now;
    t = std::exchange(counts_, TallyCounts{});
  }
  std::uint64_t dropped = t.droppedBound + t.droppedAge + t.droppedStatus + t.droppedCorrupt + t.droppedQueue;
  std::string head = platform::formatRuntime(
      "Samples in the last %d min: %d accepted, %d failed, %d spooled, %d replayed, %d dropped "
      "(%d by the size bound, %d by age, %d by status, %d corrupt, %d from the full queue)",
      static_cast<long long>(period.count()), t.accepted, t.failed, t.spooled, t.replayed, dropped, t.droppedBound,
      t.droppedAge, t.droppedStatus, t.droppedCorrupt, t.droppedQueue);
  if (!held) {
    log.info(head + "; no spool");
    return;
  }
  log.info(head + platform::formatRuntime("; the spool holds %d samples, %d bytes", held->entries, held->bytes));
}

}  // namespace service
