#pragma once
// The collection schedule: at second 0 of every local minute one
// collection run asks every collector for a sample, posts each sample to
// the raw-sample queue and keeps it in that collector's window; every
// sixth run hands the windows to the batch queue as batches. A full
// raw-sample queue never holds a run up: its oldest sample is spooled or
// dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "jov/collectors/collector.h"
#include "jov/model/metric.h"
#include "jov/service/watch.h"
#include "platform/cron.h"
#include "platform/log.h"
#include "platform/time.h"

namespace service {

using CollectorList = std::vector<std::shared_ptr<collectors::CollectorInterface>>;

inline constexpr const char* kCollectExpression = "*/60 * * * * *";
// Runs between two hand-overs.
inline constexpr int kRunsPerBatch = 6;

class Reporter;

// The schedule's state (collector list, one window per collector, run
// counter) and one collection run. Two runs never use the state at once:
// a run that finds another still going is skipped.
class CollectSchedule {
 public:
  // The samples pushed out of the full queue go to `reporter`, which
  // spools them when it can; without one they are lost. Each run is told
  // to `watch` as it starts.
  CollectSchedule(CollectorList collectorList, std::shared_ptr<model::SampleQueue> data,
                  std::shared_ptr<model::BatchQueue> agData, platform::TimeSource& time, platform::Logger& log,
                  Reporter* reporter = nullptr, Watch* watch = nullptr);

  // One collection run. A failing collector ends the run by throwing;
  // the scheduler reports it.
  void run();

  // Runs since the last hand-over.
  int counter() const;

  // Samples pushed out of the full raw-sample queue so far.
  std::uint64_t droppedSamples() const;

 private:
  void postRaw(const model::InputMetricPtr& sample);

  CollectorList collectorList_;
  std::vector<model::InputMetricSlice> metricSliceArr_;
  int counter_ = 0;
  std::uint64_t droppedInEpisode_ = 0;  // since the queue was last at most half full
  std::uint64_t keptInEpisode_ = 0;     // of those, spooled by `reporter_`
  std::uint64_t droppedTotal_ = 0;
  std::shared_ptr<model::SampleQueue> data_;
  std::shared_ptr<model::BatchQueue> agData_;
  platform::TimeSource& time_;
  platform::Logger& log_;
  Reporter* reporter_;
  Watch& watch_;
  mutable std::mutex runMutex_;
};

// How long to sleep before starting the scheduler, given the second of the
// local minute and the fraction of that second: until second 59.000, or
// not at all at second 0 or past 59.000. Whole seconds counted from a
// start at x.997 would end at 59.997, and a sleep that ends a few
// milliseconds late then starts the scheduler past the minute's boundary,
// which skips that minute's run; ending at 59.000 leaves a second's margin.
std::chrono::nanoseconds alignmentWait(int secondOfMinute, std::chrono::nanoseconds fraction);

// The start of the collection schedule over one clock, one list of
// collectors, one channel and one sink for the entries of failed runs.
class CollectTask {
 public:
  using ErrorSink = std::function<void(std::string_view entry)>;

  // An empty `errorSink` leaves failed runs to the scheduler, which
  // writes them to standard error.
  CollectTask(platform::TimeSource& time, CollectorList collectors, platform::Logger& log, ErrorSink errorSink,
              Reporter* reporter = nullptr, Watch* watch = nullptr)
      : time_(time),
        collectors_(std::move(collectors)),
        log_(log),
        errorSink_(std::move(errorSink)),
        reporter_(reporter),
        watch_(watch) {}

  // Sets up the schedule, sleeps for alignment, starts the scheduler and
  // returns it running; destroying it stops the runs.
  std::unique_ptr<platform::Cron> startSchedule(std::shared_ptr<model::SampleQueue> data,
                                                std::shared_ptr<model::BatchQueue> agData) const;

 private:
  platform::TimeSource& time_;
  CollectorList collectors_;
  platform::Logger& log_;
  ErrorSink errorSink_;
  Reporter* reporter_;
  Watch* watch_;
};

// The running agent's collection task: its clock and collectors, failed
// runs on standard error; the scheduler runs for the life of the process.
void StartMetricCollectTask(std::shared_ptr<model::SampleQueue> data, std::shared_ptr<model::BatchQueue> agData);

}  // namespace service
