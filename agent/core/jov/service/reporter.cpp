#include "jov/service/reporter.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

class Unwatched final : public Watch {
 public:
  void collected(std::int64_t, std::size_t) override {}
  void turned() override {}
  void attempted(std::int64_t, bool, const report::Delivery&) override {}
  void spooled(std::int64_t) override {}
  void dropped(std::uint64_t) override {}
};

}  // namespace

Watch& unwatched() {
  static Unwatched none;
  return none;
}

std::string UrlBuilder::build(std::string_view destUri) const {
  // "https://host/" would otherwise give "//V1.0/...", a path the service
  // does not know.
  std::string_view endpoint = endpoint_;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string out(endpoint);
  out += "/V1.0/";
  out += projectId_;
  out += destUri;
  return out;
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
                   const model::MetricCatalogue& catalogue, platform::Logger& log, std::unique_ptr<Spooling> spooling)
    : general_(general),
      jov_(jov),
      newTransport_(std::move(newTransport)),
      time_(time),
      catalogue_(catalogue),
      log_(log),
      spooling_(std::move(spooling)),
      tally_(time) {
  if (!spooling_) return;
  spool::Holding held = spooling_->holding();
  if (held.entries > 0) {
    log_.infof("Spool %s holds %d samples (%d bytes); they are uploaded again while no fresh sample waits",
               spooling_->where(), held.entries, held.bytes);
    replaying_ = true;
  }
}

void Reporter::run(model::SampleQueue& data) {
  for (;;) step(data);
}

void Reporter::step(model::SampleQueue& data) {
  watch_->turned();
  if (tally_.due()) logTally();
  // A shutdown has spooled what was waiting; what comes now is spooled
  // just before the exit.
  if (stopping_.load()) {
    time_.sleepFor(kIdlePoll);
    return;
  }
  if (!replaying_ && !data.waitNotEmptyFor(kIdlePoll)) return;
  {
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
  if (!replaying_) return;
  platform::WallTime now = time_.now();
  if (now < nextReplay_) {
    // At most one replayed upload a second; a clock set back waits no
    // longer than that either.
    time_.sleepFor(std::min<std::chrono::nanoseconds>(nextReplay_ - now, kReplayEvery));
    return;
  }
  replayOne();
  nextReplay_ = time_.now() + kReplayEvery;
}

void Reporter::uploadFresh(const model::InputMetricPtr& sample) {
  // Looked at once the sample is in hand, so a reload while the reporter
  // waited applies to this very upload.
  followConfiguration();
  log_.debugf("origin data is: %v", *sample);
  report::Delivery delivery = uploader_->deliver(*client_, url_, *sample, false);
  bool owned = false;
  {
    std::lock_guard lock(mutex_);
    // A shutdown may have spooled it already while the upload went on.
    owned = inFlight_ == sample;
    if (owned) inFlight_ = nullptr;
  }
  if (delivery.outcome == report::Outcome::sent) tally_.add({.accepted = 1});
  else if (delivery.outcome != report::Outcome::empty) tally_.add({.failed = 1});

  if (spooling_ && delivery.outcome == report::Outcome::sent) {
    if (!replaying_ && !stopping_.load() && spooling_->holding().entries > 0) {
      log_.info("The service takes uploads again; spooled samples follow while no fresh sample waits");
      replaying_ = true;
    }
  } else if (spooling_ && owned && spoolWorthy(delivery) && spool(*sample, delivery.body)) {
    log_.infof("Sample collected at %d is spooled for a later upload", sample->CollectTime);
  }
  // Told once the spool has it, so that the record shows it there.
  watch_->attempted(sample->CollectTime, false, delivery);

  // Said once per run of empty samples: a host whose collectors all come
  // back empty would otherwise write the same line every minute.
  if (delivery.outcome != report::Outcome::empty) {
    emptyRun_ = false;
  } else if (!emptyRun_) {
    emptyRun_ = true;
    log_.infof(
        "Sample collected at %d has no metrics and is not uploaded; later empty samples are not logged "
        "until one with metrics arrives",
        sample->CollectTime);
  }
}

void Reporter::replayOne() {
  std::optional<spool::Entry> entry = spooling_->oldest();
  if (!entry) {
    replaying_ = false;
    if (replayedInRun_ > 0) log_.infof("Spool replay done: %d samples uploaded again", replayedInRun_);
    replayedInRun_ = 0;
    return;
  }
  followConfiguration();
  report::Delivery delivery = uploader_->post(*client_, url_, entry->body);
  const bool accepted = delivery.outcome == report::Outcome::sent;
  if (!accepted && (delivery.outcome != report::Outcome::refused || spoolWorthy(delivery))) {
    replaying_ = false;
    log_.infof("Spool replay paused until an upload succeeds; the sample collected at %d stays spooled",
               entry->collectTime);
    watch_->attempted(entry->collectTime, true, delivery);
    return;
  }
  if (accepted) {
    tally_.add({.replayed = 1});
    ++replayedInRun_;
    log_.debugf("Spooled sample collected at %d uploaded", entry->collectTime);
  } else {
    tally_.add({.droppedStatus = 1});
    watch_->dropped(1);
    log_.infof("Spooled sample collected at %d dropped: the service refused it with %d", entry->collectTime,
               delivery.status);
  }
  // Replaying on would send the same entry again and again.
  if (!spooling_->remove(*entry)) replaying_ = false;
  takeStoreDrops();
  watch_->attempted(entry->collectTime, true, delivery);
}

void Reporter::followConfiguration() {
  std::shared_ptr<const utils::GeneralConfig> general = general_.get();
  std::shared_ptr<const jov::config::JOVConfig> jov = jov_.get();
  if (uploader_ && general == routeGeneral_ && jov == routeJov_) return;
  // One client for as long as the proxy stays, so connections and the
  // loaded trust store are reused from upload to upload.
  if (!client_ || !sameProxy(proxy_, jov->Proxy)) {
    platform::HttpClientOptions options;
    options.proxy = jov->Proxy;
    if (options.proxy) log_.infof("Uploads go through the proxy %s", options.proxy->address);
    else if (client_) log_.info("Uploads go directly to the service, through no proxy");
    client_ = newTransport_(options);
    proxy_ = jov->Proxy;
  }
  uploader_.emplace(time_, catalogue_, general, log_);
  url_ = UrlBuilder(jov->Endpoint, general->ProjectId).build("/metric-data");
  routeGeneral_ = std::move(general);
  routeJov_ = std::move(jov);
}

std::optional<std::string> Reporter::encode(const model::InputMetric& sample) {
  // Off the reporter's task (the collection, the shutdown): an uploader of
  // its own over conf.json as it is now.
  return report::Uploader(time_, catalogue_, general_.get(), log_).encode(sample, false);
}

bool Reporter::spool(const model::InputMetric& sample, std::string_view body) {
  if (!spooling_->keep(sample.CollectTime, body)) return false;
  tally_.add({.spooled = 1});
  watch_->spooled(sample.CollectTime);
  takeStoreDrops();
  return true;
}

bool Reporter::keepOverflow(const model::InputMetricPtr& sample) {
  if (spooling_ && sample) {
    auto body = encode(*sample);
    if (!body) return false;  // nothing to upload, so nothing lost
    if (spool(*sample, *body)) return true;
  }
  tally_.add({.droppedQueue = 1});
  watch_->dropped(1);
  return false;
}

void Reporter::flush(model::SampleQueue& data, bool inFlight) {
  if (!spooling_) return;
  stopping_.store(true);
  std::vector<model::InputMetricPtr> pending;
  {
    // The reporter takes a sample and marks it in flight under this lock.
    std::lock_guard lock(mutex_);
    while (auto sample = data.tryTake()) pending.push_back(std::move(*sample));
    if (inFlight) pending.push_back(std::exchange(inFlight_, nullptr));
  }
  std::uint64_t kept = 0;
  std::uint64_t lost = 0;
  for (const auto& sample : pending) {
    if (!sample) continue;
    auto body = encode(*sample);
    if (!body) continue;
    ++(spool(*sample, *body) ? kept : lost);
  }
  if (kept > 0) log_.infof("%d pending samples spooled before the exit", kept);
  if (lost > 0) log_.errorf("%d pending samples could not be spooled and are lost", lost);
  watch_->dropped(lost);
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
  tally_.add(dropped);
  watch_->dropped(dropped.bySize + dropped.byAge + dropped.corrupt);
}

}  // namespace service
