#include "jov/service/reporter.h"

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto.h"

namespace service {
namespace {

// Whether two proxy settings send requests the same way (address and
// credentials).
bool sameProxy(const std::optional<platform::HttpProxy>& a, const std::optional<platform::HttpProxy>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->address != b->address) return false;
  if (!a->credentials || !b->credentials) return a->credentials == b->credentials;
  return a->credentials->basic() == b->credentials->basic();
}

// `pacing` with a random replay start when it brings none.
UploadPacing drawingAtRandom(UploadPacing pacing) {
  if (pacing.replayStart) return pacing;
  pacing.replayStart = [random = std::make_shared<std::mt19937_64>(platform::randomSeed())] {
    std::uniform_int_distribution<std::int64_t> within(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(kReplayStartSpread).count() - 1);
    return std::chrono::milliseconds(within(*random));
  };
  return pacing;
}

constexpr std::chrono::milliseconds kMinute{60000};

class Unwatched final : public Watch {
 public:
  void collected(std::int64_t, std::size_t) override {}
  void turned() override {}
  void attempted(std::int64_t, bool, const report::Delivery&) override {}
  void spooled(std::int64_t) override {}
  void spoolHolds(const spool::Holding&) override {}
  void routed(const std::optional<std::string>&, std::optional<std::int64_t>) override {}
  void dropped(Loss, std::uint64_t) override {}
};

}  // namespace

Watch& unwatched() {
  static Unwatched none;
  return none;
}

bool spoolWorthy(const report::Delivery& delivery) {
  switch (delivery.outcome) {
    case report::Outcome::failed: return true;
    case report::Outcome::refused:
      return delivery.status == 408 || delivery.status == 429 || (delivery.status >= 500 && delivery.status <= 599);
    default: return false;
  }
}

Reporter::Reporter(utils::GeneralConfigFile& general, jov::config::JovConfigFile& jov,
                   platform::TransportFactory newTransport, platform::TimeSource& time,
                   const model::MetricCatalogue& catalogue, platform::Logger& log, std::unique_ptr<Spooling> spooling,
                   UploadPacing pacing)
    : general_(general),
      jov_(jov),
      newTransport_(std::move(newTransport)),
      time_(time),
      catalogue_(catalogue),
      log_(log),
      spooling_(std::move(spooling)),
      pacing_(drawingAtRandom(std::move(pacing))),
      tally_(time) {
  if (!spooling_) return;
  spool::Holding held = spooling_->holding();
  told_.spoolHolds(held);
  if (held.entries > 0) {
    log_.infof("Spool %s holds %d samples (%d bytes); they are uploaded again while no fresh sample waits",
               spooling_->where(), held.entries, held.bytes);
    replaying_ = true;
    replayStartPending_ = true;
  }
}

void Reporter::watchWith(Watch& watch) {
  told_.setSecond(watch);
  // What the spool holds and the route as they stand: the watch may look
  // before the first change.
  if (spooling_) told_.spoolHolds(spooling_->holding());
  tellRoute();
}

void Reporter::run(model::SampleQueue& data) {
  for (;;) step(data);
}

void Reporter::step(model::SampleQueue& data) {
  told_.turned();
  if (tally_.due()) logTally();
  // A shutdown has spooled what was waiting; what comes now is spooled
  // just before the exit.
  if (stopping_.load()) {
    time_.sleepFor(kIdlePoll);
    return;
  }
  if (!replaying_ && !data.waitNotEmptyFor(kIdlePoll)) return;
  const platform::WallTime now = time_.now();
  // The next fresh sample stays queued until it is due, so that a
  // shutdown meanwhile finds it there.
  std::optional<platform::WallTime> freshDue;
  if (auto head = data.front()) freshDue = dueAt(*head, uploadOffset(), now);
  if (freshDue && *freshDue <= now) {
    // Taken and marked in flight in one step, so that a shutdown's flush
    // finds every sample either still queued or in flight.
    std::unique_lock lock(mutex_);
    if (stopping_.load()) return;
    if (auto fresh = data.tryTake()) {
      inFlight_ = *fresh;
      lock.unlock();
      if (*fresh) uploadFresh(*fresh);
      return;
    }
  }
  // A shutdown has just taken what was queued.
  if (!freshDue && !replaying_) return;
  std::chrono::nanoseconds wait = kIdlePoll;
  if (freshDue) wait = *freshDue - now;
  if (replaying_) {
    if (replayStartPending_) {
      replayStartPending_ = false;
      nextReplay_ = now + replayStartDelay();
    }
    // A clock set back would otherwise put the start out of reach.
    if (nextReplay_ - now > kReplayStartSpread) nextReplay_ = now;
    if (now >= nextReplay_) {
      replayOne();
      nextReplay_ = time_.now() + kReplayEvery;
      return;
    }
    // At most one replayed upload a second; a clock set back waits no
    // longer than that either.
    wait = std::min<std::chrono::nanoseconds>({wait, nextReplay_ - now, kReplayEvery});
  }
  time_.sleepFor(std::min<std::chrono::nanoseconds>(wait, kIdlePoll));
}

platform::WallTime Reporter::dueAt(const model::InputMetricPtr& sample, std::optional<std::chrono::seconds> offset,
                                   platform::WallTime now) {
  if (!sample || !offset) return now;
  const platform::WallTime collected{std::chrono::milliseconds(sample->CollectTime)};
  if (collected > now) return now;
  const platform::WallTime minute = collected - std::chrono::milliseconds(sample->CollectTime % kMinute.count());
  return minute + *offset;
}

std::chrono::milliseconds Reporter::replayStartDelay() {
  // Without an offset a replay starts at once, as it always did; with
  // one, agents that all see the service come back at one moment still
  // replay at different moments of the minute.
  if (!uploadOffset()) return std::chrono::milliseconds(0);
  return std::clamp<std::chrono::milliseconds>(pacing_.replayStart(), std::chrono::milliseconds(0), kMinute);
}

std::optional<std::chrono::seconds> Reporter::uploadOffset() {
  return uploadOffsetInUse(jov_.get()->Offset, pacing_.host, general_.get()->AccessKey);
}

void Reporter::uploadFresh(const model::InputMetricPtr& sample) {
  // Looked at once the sample is in hand, so a reload while the reporter
  // waited applies to this very upload.
  followConfiguration();
  log_.debugf("origin data is: %v", *sample);
  report::Delivery delivery = uploader_->deliver(*client_, url_, *sample, false);
  noteRefusal(delivery);
  bool owned = false;
  std::optional<std::uint64_t> held;
  std::size_t stillHeld = 0;
  {
    std::lock_guard lock(mutex_);
    // A shutdown may have spooled it already while the upload went on.
    owned = inFlight_ == sample;
    if (owned) {
      inFlight_ = nullptr;
      held = releaseLocked(sample.get());
    }
    stillHeld = held_.size();
  }
  if (held) {
    // Written to the spool while it waited: there it stays only when the
    // spool would have taken it now.
    if (delivery.outcome != report::Outcome::sent && spoolWorthy(delivery)) {
      told_.spooled(sample->CollectTime);
      log_.infof("Sample collected at %d is spooled for a later upload", sample->CollectTime);
    } else {
      (void)spooling_->remove(spool::Entry{*held, sample->CollectTime, {}});
      spoolChanged();
    }
  }
  if (spooling_ && delivery.outcome == report::Outcome::sent) {
    if (!replaying_ && !stopping_.load() && spooling_->holding().entries > stillHeld) {
      log_.info("The service takes uploads again; spooled samples follow while no fresh sample waits");
      replaying_ = true;
      replayStartPending_ = true;
    }
  } else if (spooling_ && owned && !held && spoolWorthy(delivery) && spool(*sample, delivery.body)) {
    log_.infof("Sample collected at %d is spooled for a later upload", sample->CollectTime);
  }
  // Told once the spool has it, so that the record shows it there.
  told_.attempted(sample->CollectTime, false, delivery);

  // Said once per collector and stretch of empty samples: a collector with
  // a lasting problem would otherwise write the same line every minute.
  if (sample->CollectTime != runTime_) {
    runTime_ = sample->CollectTime;
    placeInRun_ = 0;
  }
  const std::uint32_t collector = 1u << std::min(placeInRun_++, 31u);
  if (delivery.outcome != report::Outcome::empty) {
    emptyCollectors_ &= ~collector;
  } else if ((emptyCollectors_ & collector) == 0) {
    emptyCollectors_ |= collector;
    log_.infof(
        "Sample collected at %d has no metrics and is not uploaded; later empty samples of its collector are not "
        "logged until it has metrics again",
        sample->CollectTime);
  }
}

void Reporter::replayOne() {
  std::optional<spool::Entry> entry = spooling_->oldest();
  // A held entry is the newest there is: what was spooled before it has
  // gone, and it goes as a fresh upload at its second.
  if (entry) {
    std::lock_guard lock(mutex_);
    for (const auto& [sample, id] : held_)
      if (id == entry->id) entry.reset();
  }
  if (!entry) {
    replaying_ = false;
    if (replayedInRun_ > 0) log_.infof("Spool replay done: %d samples uploaded again", replayedInRun_);
    replayedInRun_ = 0;
    return;
  }
  followConfiguration();
  report::Delivery delivery = uploader_->post(*client_, url_, entry->body);
  noteRefusal(delivery);
  const bool accepted = delivery.outcome == report::Outcome::sent;
  if (!accepted && (delivery.outcome != report::Outcome::refused || spoolWorthy(delivery))) {
    replaying_ = false;
    log_.infof("Spool replay paused until an upload succeeds; the sample collected at %d stays spooled",
               entry->collectTime);
    told_.attempted(entry->collectTime, true, delivery);
    return;
  }
  if (accepted) {
    ++replayedInRun_;
    log_.debugf("Spooled sample collected at %d uploaded", entry->collectTime);
  } else {
    told_.dropped(Loss::byStatus, 1);
    log_.infof("Spooled sample collected at %d dropped: the service refused it with %d", entry->collectTime,
               delivery.status);
  }
  // Replaying on would send the same entry again and again.
  if (!spooling_->remove(*entry)) replaying_ = false;
  spoolChanged();
  told_.attempted(entry->collectTime, true, delivery);
}

void Reporter::noteRefusal(const report::Delivery& delivery) {
  // The keys may have been rotated in place, leaving the files' stamps as
  // they were: the next upload reads them again.
  if (delivery.status == 401 || delivery.status == 403) general_.keysRefused();
}

void Reporter::followConfiguration() {
  // A rotated credential file signs this very upload.
  general_.followCredentials();
  std::shared_ptr<const utils::GeneralConfig> general = general_.get();
  std::shared_ptr<const jov::config::JOVConfig> jov = jov_.get();
  if (uploader_ && general == routeGeneral_ && jov == routeJov_) return;
  // One client for as long as the proxy stays, so connections and the
  // loaded trust store are reused from upload to upload.
  if (!client_ || !sameProxy(proxy_, jov->Proxy)) {
    platform::HttpClientOptions options;
    options.proxy = jov->Proxy;
    options.maxLifetime = connectionLifetime(pacing_.host, general->AccessKey);
    if (options.proxy) log_.infof("Uploads go through the proxy %s", options.proxy->address);
    else if (client_) log_.info("Uploads go directly to the service, through no proxy");
    client_ = newTransport_(options);
    proxy_ = jov->Proxy;
  }
  uploader_.emplace(time_, catalogue_, general, log_);
  url_ = report::uploadUrl(jov->Endpoint, general->ProjectId);
  routeGeneral_ = std::move(general);
  routeJov_ = std::move(jov);
  tellRoute();
}

void Reporter::tellRoute() {
  // As loaded, without waiting: before the service starts, a file may
  // not have loaded yet.
  auto jov = jov_.loaded();
  auto general = general_.loaded();
  std::optional<std::string> proxy;
  if (jov && jov->Proxy) proxy = jov->Proxy->address;
  std::optional<std::chrono::seconds> offset;
  if (jov && general) offset = uploadOffsetInUse(jov->Offset, pacing_.host, general->AccessKey);
  told_.routed(proxy, offset ? std::optional<std::int64_t>(offset->count()) : std::nullopt);
}

std::optional<std::string> Reporter::encode(const model::InputMetric& sample) {
  // Off the reporter's task (the collection, the shutdown): an uploader of
  // its own over conf.json as it is now.
  return report::Uploader(time_, catalogue_, general_.get(), log_).encode(sample, false);
}

bool Reporter::spool(const model::InputMetric& sample, std::string_view body) {
  if (!spooling_->keep(sample.CollectTime, body)) return false;
  told_.spooled(sample.CollectTime);
  spoolChanged();
  return true;
}

bool Reporter::keepOverflow(const model::InputMetricPtr& sample) {
  if (spooling_ && sample) {
    std::optional<std::uint64_t> held;
    {
      std::lock_guard lock(mutex_);
      held = releaseLocked(sample.get());
    }
    if (held) {
      told_.spooled(sample->CollectTime);
      return true;
    }
    auto body = encode(*sample);
    if (!body) return false;  // nothing to upload, so nothing lost
    if (spool(*sample, *body)) return true;
  }
  told_.dropped(Loss::fullQueue, 1);
  return false;
}

void Reporter::flush(model::SampleQueue& data, bool inFlight) {
  if (!spooling_) return;
  stopping_.store(true);
  std::vector<model::InputMetricPtr> pending;
  std::vector<model::InputMetricPtr> spooledAlready;
  {
    // The reporter takes a sample and marks it in flight under this lock.
    std::lock_guard lock(mutex_);
    while (auto sample = data.tryTake()) pending.push_back(std::move(*sample));
    if (inFlight) pending.push_back(std::exchange(inFlight_, nullptr));
    // Those held in the spool while they waited are there already.
    std::erase_if(pending, [&](const model::InputMetricPtr& s) {
      if (!s || !releaseLocked(s.get())) return false;
      spooledAlready.push_back(s);
      return true;
    });
  }
  std::uint64_t kept = 0;
  std::uint64_t lost = 0;
  for (const auto& sample : spooledAlready) {
    told_.spooled(sample->CollectTime);
    ++kept;
  }
  for (const auto& sample : pending) {
    if (!sample) continue;
    auto body = encode(*sample);
    if (!body) continue;
    ++(spool(*sample, *body) ? kept : lost);
  }
  if (kept > 0) log_.infof("%d pending samples spooled before the exit", kept);
  if (lost > 0) log_.errorf("%d pending samples could not be spooled and are lost", lost);
  if (lost > 0) told_.dropped(Loss::atExit, lost);
}

void Reporter::holdDurably(const model::InputMetricPtr& sample) {
  if (!spooling_ || !sample || stopping_.load()) return;
  const platform::WallTime now = time_.now();
  if (dueAt(sample, uploadOffset(), now) <= now) return;
  auto body = encode(*sample);
  if (!body) return;  // nothing to upload, so nothing to lose
  {
    // Written and noted in one step: a replay meanwhile must not find the
    // entry before it is known to be held.
    std::lock_guard lock(mutex_);
    // A spool that cannot be written leaves the sample waiting in memory
    // only, as it would without a spool (said once by the spool).
    auto id = spooling_->keep(sample->CollectTime, *body);
    if (!id) return;
    held_[sample.get()] = *id;
  }
  spoolChanged();
}

std::optional<std::uint64_t> Reporter::releaseLocked(const model::InputMetric* sample) {
  auto it = held_.find(sample);
  if (it == held_.end()) return std::nullopt;
  std::uint64_t id = it->second;
  held_.erase(it);
  return id;
}

void Reporter::logTally() {
  std::optional<spool::Holding> held;
  if (spooling_) {
    takeStoreDrops();
    held = spooling_->holding();
  }
  tally_.log(log_, held);
}

TallyCounts Reporter::tally() {
  if (spooling_) takeStoreDrops();
  return tally_.counts();
}

void Reporter::takeStoreDrops() {
  spool::Dropped dropped = spooling_->takeDropped();
  if (dropped.bySize > 0) told_.dropped(Loss::bySize, dropped.bySize);
  if (dropped.byAge > 0) told_.dropped(Loss::byAge, dropped.byAge);
  if (dropped.corrupt > 0) told_.dropped(Loss::corrupt, dropped.corrupt);
}

void Reporter::spoolChanged() {
  takeStoreDrops();
  told_.spoolHolds(spooling_->holding());
}

}  // namespace service
