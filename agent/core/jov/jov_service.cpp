/*
 * Builds the metrics service and runs its tasks. Init loads the configuration, makes the queues
 * and then the reporter; Start needs all of these, since it hands them to detached threads.
 * Collection is given the raw-sample and batch queues, aggregation works between the batch and
 * result queues, the reporter takes raw samples, and a last thread drains the results. Enable has
 * two writers, the update listener and reload, which take turns on one mutex.
 */
#include <thread>
#include <utility>

#include "jov/collectors/collectors.h"
#include "jov/jov.h"
#include "jov/model/catalogue.h"
#include "jov/service/aggregate_task.h"
#include "jov/service/collect.h"
#include "jov/service/reporter.h"
#include "jov/service/spooling.h"
#include "platform/cron.h"
#include "platform/thread_name.h"

namespace jov {

JovService::JovService(Parts parts) : parts_(std::move(parts)) {}

JovService::~JovService() = default;

void JovService::Init() {
  // Loading comes first because the spool is opened from the loaded record. reload() does not open
  // another, so the reporter keeps the spool chosen here.
  parts_.jov.load();
  queues_.create();
  platform::Logger& log = parts_.log;
  auto spooling =
      service::openSpooling(parts_.jov.get()->Spool, parts_.tmpHome, parts_.workingDirectory, parts_.time, log);
  reporter_ = std::make_unique<service::Reporter>(parts_.general, parts_.jov, parts_.newTransport, parts_.time,
                                                  model::DefaultCatalogue(), log, std::move(spooling),
                                                  service::UploadPacing{parts_.host, {}});
  reporter_->watchWith(parts_.watch);
  // Published last: the release store pairs with the acquire load in reporter(), so a thread that
  // sees the pointer also sees the finished reporter with its watch attached.
  reporterReady_.store(reporter_.get(), std::memory_order_release);
}

void JovService::Start() {
  // The tasks run for the life of the process; none is ever joined.
  platform::Logger& log = parts_.log;
  std::thread([this] {
    platform::nameThisThread("updates");
    listenForUpdates();
  }).detach();
  // The queues are fetched in the capture list, on the calling thread, so they are fixed before
  // Start returns. A create() after that would leave the running tasks on the old queues.
  std::thread([this, data = queues_.rawData(), agData = queues_.agRawData()] {
    platform::nameThisThread("collect-start");
    startCollection(data, agData);
  }).detach();
  // Capturing `log` by reference binds to the logger in parts_, not to the local name, so it stays
  // valid after Start has returned.
  std::thread([agRes = queues_.agResult(), agData = queues_.agRawData(), &log] {
    platform::nameThisThread("aggregate");
    service::runAggregation(*agRes, *agData, log);
  }).detach();
  std::thread([reporter = reporter(), data = queues_.rawData()] {
    platform::nameThisThread("reporter");
    reporter->run(*data);
  }).detach();
  // Aggregated results are not uploaded; draining them keeps aggregation
  // and collection from stalling.
  std::thread([agRes = queues_.agResult(), &log] {
    platform::nameThisThread("results");
    service::consumeResults(*agRes, log);
  }).detach();
}

void JovService::listenForUpdates(std::stop_token stop) {
  // The wait happens outside the lock, so an idle listener does not hold up a reload. With the
  // default token no stop can be requested.
  while (auto message = parts_.updates.takeUntilStopped(stop, std::chrono::milliseconds(50))) {
    // Always on the record in use: a reload may have replaced it.
    std::lock_guard lock(enableMutex_);
    applyConfigUpdate(*parts_.jov.get(), *message, parts_.log);
  }
}

bool JovService::reload() {
  std::lock_guard lock(enableMutex_);
  // Enable belongs to the configuration-update listener, not to the file.
  auto current = parts_.jov.loaded();
  // Read before the reload, because a freshly decoded record starts with Enable false: without
  // carrying the value over, reloading would switch an enabled service off. If no record is loaded
  // yet, false is used.
  bool enable = current && current->Enable.load();
  auto jov = parts_.jov.reload();
  if (!jov) {
    parts_.log.errorf("Reloading conf_jov.json failed; the configuration in use stays: %s", jov.error());
    return false;
  }
  (*jov)->Enable.store(enable);
  parts_.log.info("Reloaded conf_jov.json; it applies from the next upload");
  return true;
}

std::vector<std::shared_ptr<collectors::CollectorInterface>> JovService::newCollectors() {
  // The reader says on the metrics service's channel why a file gave no
  // reading, the collectors why a reading gave no sound figure.
  platform::Logger& log = parts_.log;
  auto report = [&log](platform::LogLevel level, std::string_view message) {
    if (log.shouldLog(level)) log.write(level, message);
  };
  auto stats = std::make_shared<const platform::HostStats>(parts_.procRoot, parts_.statfs, report, parts_.sysRoot,
                                                           parts_.hostRoot);
  return collectors::CollectorFactory(std::move(stats), parts_.time, parts_.processors, log).newList();
}

void JovService::startCollection(std::shared_ptr<model::SampleQueue> data, std::shared_ptr<model::BatchQueue> agData) {
  const service::CollectTask task(parts_.time, newCollectors(), parts_.log, {}, reporter(), &parts_.watch);
  auto cron = task.startSchedule(std::move(data), std::move(agData));
  // The lock covers only the list, not the building of collectors. The list owns the Cron;
  // dropping the pointer here would destroy it on return.
  std::lock_guard lock(schedulesMutex_);
  schedules_.push_back(std::move(cron));
}

tl::expected<std::vector<model::InputMetricPtr>, platform::Error> JovService::collectOnce() {
  service::CollectorList collectors = newCollectors();
  // These queues are private to this call and are emptied only after run() returns, so their
  // capacity follows the collector count: five collectors give room for six entries. The count is
  // read before the list is moved into the schedule.
  auto data = std::make_shared<model::SampleQueue>(collectors.size() + 1);
  auto agData = std::make_shared<model::BatchQueue>(collectors.size() + 1);
  service::CollectSchedule schedule(std::move(collectors), data, agData, parts_.time, parts_.log);
  try {
    schedule.run();
  } catch (const std::exception& e) {
    return platform::fail(std::string("collection failed: ") + e.what());
  }
  std::vector<model::InputMetricPtr> samples;
  while (auto s = data->tryTake()) samples.push_back(std::move(*s));
  return samples;
}

void JovService::keepPending(bool inFlight) {
  // The pointer is null until Init publishes it, so an early shutdown does nothing here.
  if (service::Reporter* r = reporter()) r->flush(*queues_.rawData(), inFlight);
}

void JovService::logTally() {
  if (service::Reporter* r = reporter()) r->logTally();
}

}  // namespace jov
