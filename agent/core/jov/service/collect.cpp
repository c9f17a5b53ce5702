#include "jov/service/collect.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "jov/service/reporter.h"

namespace service {

CollectSchedule::CollectSchedule(CollectorList collectorList, std::shared_ptr<model::SampleQueue> data,
                                 std::shared_ptr<model::BatchQueue> agData, platform::TimeSource& time,
                                 platform::Logger& log, Reporter* reporter, Watch* watch)
    : collectorList_(std::move(collectorList)),
      metricSliceArr_(collectorList_.size()),
      data_(std::move(data)),
      agData_(std::move(agData)),
      time_(time),
      log_(log),
      reporter_(reporter),
      watch_(watch ? *watch : unwatched()) {}

void CollectSchedule::run() {
  std::unique_lock running(runMutex_, std::try_to_lock);
  if (!running.owns_lock()) {
    // Waiting would let stalled runs pile up one thread per minute.
    log_.error("Collection run skipped: the previous run is still in progress");
    return;
  }

  const std::int64_t collectTime = platform::wholeSecondMillis(time_.now());
  // Before the first sample is posted: the reporter may have uploaded it
  // before the run ends.
  watch_.collected(collectTime, collectorList_.size());
  for (std::size_t i = 0; i < collectorList_.size(); ++i) {
    model::InputMetricPtr sample = collectorList_[i]->Collect(collectTime);
    if (!sample) throw std::runtime_error("collector " + std::to_string(i) + " returned no sample");
    postRaw(sample);
    metricSliceArr_[i].push_back(std::move(sample));
  }

  if (counter_++ != kRunsPerBatch - 1) return;
  for (auto& window : metricSliceArr_) {
    agData_->post(std::move(window));
    window = model::InputMetricSlice{};
  }
  counter_ = 0;
}

void CollectSchedule::postRaw(const model::InputMetricPtr& sample) {
  // Before it is queued, so that the reporter never sees it unheld.
  if (reporter_) reporter_->holdDurably(sample);
  // The uploader may be stuck on a slow endpoint; a run must not wait for
  // it, so the oldest pending sample gives way (to the spool, if there is
  // one).
  if (auto pushedOut = data_->postDropOldest(sample)) {
    bool kept = reporter_ && reporter_->keepOverflow(*pushedOut);
    if (droppedInEpisode_++ == 0) {
      log_.error(kept ? "Raw-sample queue full: moving the oldest pending samples to the spool until uploads catch up"
                      : "Raw-sample queue full: dropping the oldest pending samples until uploads catch up");
    }
    if (kept) ++keptInEpisode_;
    ++droppedTotal_;
    return;
  }
  // Under steady overload the uploader frees a slot or two a minute; ending
  // the episode there would log twice a minute for as long as it lasts.
  // It ends once the uploader has truly caught up.
  if (droppedInEpisode_ > 0 && data_->size() <= data_->capacity() / 2) {
    if (keptInEpisode_ == 0) {
      log_.errorf("Raw-sample queue has room again; %d samples were dropped", droppedInEpisode_);
    } else {
      log_.errorf("Raw-sample queue has room again; %d samples were moved to the spool, %d dropped", keptInEpisode_,
                  droppedInEpisode_ - keptInEpisode_);
    }
    droppedInEpisode_ = 0;
    keptInEpisode_ = 0;
  }
}

std::uint64_t CollectSchedule::droppedSamples() const {
  std::lock_guard lock(runMutex_);
  return droppedTotal_;
}

int CollectSchedule::counter() const {
  std::lock_guard lock(runMutex_);
  return counter_;
}

std::chrono::nanoseconds alignmentWait(int secondOfMinute, std::chrono::nanoseconds fraction) {
  if (secondOfMinute <= 0 || secondOfMinute > 59) return std::chrono::nanoseconds(0);
  return std::max(std::chrono::seconds(59 - secondOfMinute) - fraction, std::chrono::nanoseconds(0));
}

std::unique_ptr<platform::Cron> CollectTask::startSchedule(std::shared_ptr<model::SampleQueue> data,
                                                           std::shared_ptr<model::BatchQueue> agData) const {
  auto schedule = std::make_shared<CollectSchedule>(collectors_, std::move(data), std::move(agData), time_, log_,
                                                    reporter_, watch_);

  const platform::WallTime now = time_.now();
  const auto fraction = now - std::chrono::floor<std::chrono::seconds>(now);
  if (auto wait = alignmentWait(platform::localCalendar(now).tm_sec, fraction); wait > std::chrono::nanoseconds(0))
    time_.sleepFor(wait);

  auto cron = std::make_unique<platform::Cron>(platform::Cron::Options{&time_, errorSink_, "collect"});
  // The expression is fixed and well formed.
  (void)cron->addFunc(kCollectExpression, [schedule] { schedule->run(); });
  cron->start();
  return cron;
}

}  // namespace service
