#include "jov/service/spooling.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace service {

bool spoolWorthy(const report::Delivery& delivery) {
  switch (delivery.outcome) {
    case report::Outcome::failed: return true;
    case report::Outcome::refused:
      return delivery.status == 408 || delivery.status == 429 || (delivery.status >= 500 && delivery.status <= 599);
    default: return false;
  }
}

Spooling::Spooling(std::unique_ptr<SpoolStore> store, std::string where, Encode encode, platform::TimeSource& time,
                   platform::Logger& log)
    : store_(std::move(store)),
      where_(std::move(where)),
      encode_(std::move(encode)),
      time_(time),
      log_(log),
      periodStart_(time.now()) {
  if (!store_) return;
  spool::Holding held = store_->holding();
  if (held.entries > 0) {
    log_.infof("Spool %s holds %d samples (%d bytes); they are uploaded again while no fresh sample waits", where_,
               held.entries, held.bytes);
    replaying_ = true;
  }
}

model::InputMetricPtr Spooling::next(model::SampleQueue& data, const Post& post) {
  tallyIfDue();
  // A shutdown has spooled what was waiting; what comes now is spooled
  // just before the exit.
  if (stopping_.load()) {
    time_.sleepFor(kIdlePoll);
    return nullptr;
  }
  if (!replaying_ && !data.waitNotEmptyFor(kIdlePoll)) return nullptr;
  {
    // Taken and marked in flight in one step, so that a shutdown's flush
    // finds every sample either still queued or in flight.
    std::lock_guard lock(mutex_);
    if (stopping_.load()) return nullptr;
    if (auto fresh = data.tryTake()) {
      inFlight_ = std::move(*fresh);
      return inFlight_;
    }
  }
  if (replaying_) {
    platform::WallTime now = time_.now();
    if (now < nextReplay_) {
      // At most one replayed upload a second; a clock set back waits no
      // longer than that either.
      time_.sleepFor(std::min<std::chrono::nanoseconds>(nextReplay_ - now, kReplayEvery));
      return nullptr;
    }
    replayOne(post);
    nextReplay_ = time_.now() + kReplayEvery;
  }
  return nullptr;
}

void Spooling::afterFresh(const model::InputMetricPtr& sample, const report::Delivery& delivery) {
  bool owned = false;
  {
    std::lock_guard lock(mutex_);
    // A shutdown may have spooled it already while the upload went on.
    owned = inFlight_ == sample;
    if (owned) inFlight_ = nullptr;
    if (delivery.outcome == report::Outcome::sent) ++tally_.accepted;
    else if (delivery.outcome != report::Outcome::empty) ++tally_.failed;
  }
  if (!store_ || !sample) return;
  if (delivery.outcome == report::Outcome::sent) {
    if (!replaying_ && !stopping_.load() && store_->holding().entries > 0) {
      log_.info("The service takes uploads again; spooled samples follow while no fresh sample waits");
      replaying_ = true;
    }
    return;
  }
  if (owned && spoolWorthy(delivery) && spool(*sample, delivery.body)) {
    log_.infof("Sample collected at %d is spooled for a later upload", sample->CollectTime);
  }
}

bool Spooling::keepOverflow(const model::InputMetricPtr& sample) {
  if (store_ && sample) {
    if (auto body = encode_(*sample)) {
      if (spool(*sample, *body)) return true;
    } else {
      return false;  // nothing to upload, so nothing lost
    }
  }
  std::lock_guard lock(mutex_);
  ++tally_.droppedQueue;
  return false;
}

void Spooling::flush(model::SampleQueue& data, bool inFlight) {
  if (!store_) return;
  stopping_.store(true);
  std::uint64_t kept = 0;
  std::uint64_t lost = 0;
  auto keep = [&](const model::InputMetricPtr& sample) {
    if (!sample) return;
    auto body = encode_(*sample);
    if (!body) return;
    if (spool(*sample, *body)) ++kept;
    else ++lost;
  };
  std::vector<model::InputMetricPtr> pending;
  {
    // The reporter takes a sample and marks it in flight under this lock.
    std::lock_guard lock(mutex_);
    while (auto sample = data.tryTake()) pending.push_back(std::move(*sample));
    if (inFlight) pending.push_back(std::exchange(inFlight_, nullptr));
  }
  for (const auto& sample : pending) keep(sample);
  if (kept > 0) log_.infof("%d pending samples spooled before the exit", kept);
  if (lost > 0) log_.errorf("%d pending samples could not be spooled and are lost", lost);
}

void Spooling::logTally() {
  Tally t = tally();
  std::chrono::minutes period{};
  {
    std::lock_guard lock(mutex_);
    platform::WallTime now = time_.now();
    period =
        std::chrono::duration_cast<std::chrono::minutes>(std::max(now - periodStart_, platform::WallTime::duration{}));
    periodStart_ = now;
    tally_ = Tally{};
  }
  std::uint64_t dropped = t.droppedBound + t.droppedAge + t.droppedStatus + t.droppedCorrupt + t.droppedQueue;
  std::string head = platform::formatRuntime(
      "Samples in the last %d min: %d accepted, %d failed, %d spooled, %d replayed, %d dropped "
      "(%d by the size bound, %d by age, %d by status, %d corrupt, %d from the full queue)",
      static_cast<long long>(period.count()), t.accepted, t.failed, t.spooled, t.replayed, dropped, t.droppedBound,
      t.droppedAge, t.droppedStatus, t.droppedCorrupt, t.droppedQueue);
  if (!store_) {
    log_.info(head + "; no spool");
    return;
  }
  spool::Holding held = store_->holding();
  log_.info(head + platform::formatRuntime("; the spool holds %d samples, %d bytes", held.entries, held.bytes));
}

Tally Spooling::tally() {
  collectDropped();
  std::lock_guard lock(mutex_);
  return tally_;
}

bool Spooling::spool(const model::InputMetric& sample, const std::string& body) {
  auto appended = store_->append(sample.CollectTime, body);
  if (!appended) {
    storeFailed("written", appended.error());
    return false;
  }
  storeWorks();
  std::lock_guard lock(mutex_);
  ++tally_.spooled;
  return true;
}

void Spooling::replayOne(const Post& post) {
  std::optional<spool::Entry> entry = store_->oldest();
  if (!entry) {
    replaying_ = false;
    if (replayedInRun_ > 0) log_.infof("Spool replay done: %d samples uploaded again", replayedInRun_);
    replayedInRun_ = 0;
    return;
  }
  report::Delivery delivery = post(entry->body);
  const bool accepted = delivery.outcome == report::Outcome::sent;
  if (accepted || (delivery.outcome == report::Outcome::refused && !spoolWorthy(delivery))) {
    {
      std::lock_guard lock(mutex_);
      ++(accepted ? tally_.replayed : tally_.droppedStatus);
    }
    if (accepted) {
      ++replayedInRun_;
      log_.debugf("Spooled sample collected at %d uploaded", entry->collectTime);
    } else {
      log_.infof("Spooled sample collected at %d dropped: the service refused it with %d", entry->collectTime,
                 delivery.status);
    }
    if (auto removed = store_->remove(*entry); !removed) {
      // Replaying on would send the same entry again and again.
      storeFailed("updated", removed.error());
      replaying_ = false;
    } else {
      storeWorks();
    }
    return;
  }
  replaying_ = false;
  log_.infof("Spool replay paused until an upload succeeds; the sample collected at %d stays spooled",
             entry->collectTime);
}

void Spooling::tallyIfDue() {
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    platform::WallTime now = time_.now();
    // A clock set back starts the period afresh rather than waiting out
    // the difference.
    if (now < periodStart_) periodStart_ = now;
    due = now - periodStart_ >= kTallyEvery;
  }
  if (due) logTally();
}

void Spooling::collectDropped() {
  if (!store_) return;
  spool::Dropped d = store_->takeDropped();
  std::lock_guard lock(mutex_);
  tally_.droppedBound += d.bySize;
  tally_.droppedAge += d.byAge;
  tally_.droppedCorrupt += d.corrupt;
}

void Spooling::storeFailed(const char* what, const platform::Error& error) {
  if (!storeBroken_.exchange(true))
    log_.errorf("Spool %s cannot be %s, samples the service does not take are lost until it can: %s", where_,
                std::string_view(what), error);
}

void Spooling::storeWorks() {
  if (storeBroken_.exchange(false)) log_.infof("Spool %s works again", where_);
}

}  // namespace service
