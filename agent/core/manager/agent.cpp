#include "manager/agent.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "jov/collectors/collectors.h"
#include "jov/model/upload.h"
#include "jov/service/aggregate_task.h"
#include "jov/service/collect.h"
#include "jov/service/reporter.h"
#include "jov/service/spooling.h"
#include "manager/servicemanager.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/notify.h"
#include "platform/signals.h"

namespace manager {
namespace {

// Not a signal number: tells the reload task to end.
constexpr int kStopReloading = 0;

}  // namespace

Outside systemOutside() {
  const char* pathEnv = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read before any task starts
  return Outside{
      platform::workingDirectory(),
      platform::procRootFromEnvironment(),
      platform::sysRootFromEnvironment(),
      platform::systemTime(),
      platform::systemFsStat(),
      platform::processorCount(),
      platform::newHttpClient,
      pathEnv ? pathEnv : "",
      service::readHostIdentity(platform::hostRootFromEnvironment()),
      platform::hostRootFromEnvironment(),
  };
}

Agent::Agent(Outside outside)
    : outside_(std::move(outside)),
      channels_(outside_.workingDirectory),
      generalConfig_(outside_.workingDirectory, channels_.logger(), outside_.time),
      jovConfig_(outside_.workingDirectory, channels_.jovLogger(), outside_.time),
      wubConfig_(std::make_shared<wub::config::WubConfigFile>(outside_.workingDirectory, channels_.wubLogger(),
                                                              outside_.time)),
      configQueue_(std::make_shared<channel::ConfigQueue>(channel::kJovConfigChanCapacity)) {}

Agent::~Agent() {
  if (!reloadTask_.joinable()) return;
  reloading_.store(false, std::memory_order_release);
  reloads_.post(kStopReloading);
  reloadTask_.join();
}

void Agent::setUpLogs() { channels_.Setup(); }

void Agent::setUpHome(int argc, char** argv) {
  home_ = upgrade::findHome(argc, argv, outside_.pathEnv, channels_.logger());
}

void Agent::startRecord() {
  if (keeper_) return;
  keeper_ = std::make_unique<status::Keeper>(status::Keeper::Setup{
      home_.agentTmpHome, kVersion, static_cast<std::int64_t>(::getpid()), outside_.time, channels_.logger()});
  keeper_->setProbes({
      .spool = [this]() -> std::optional<spool::Holding> {
        service::Spooling* spooling = spoolView_.load(std::memory_order_acquire);
        if (!spooling) return std::nullopt;
        return spooling->holding();
      },
      .proxy = [this]() -> std::optional<std::string> {
        auto jov = jovConfig_.loaded();
        if (!jov || !jov->Proxy) return std::nullopt;
        return jov->Proxy->address;
      },
      .offset = [this]() -> std::optional<std::int64_t> {
        service::Reporter* reporter = reporterReady_.load(std::memory_order_acquire);
        if (!reporter) return std::nullopt;
        auto offset = reporter->uploadOffset();
        if (!offset) return std::nullopt;
        return offset->count();
      },
      .handshakes =
          [] {
            platform::HandshakeCounts n = platform::tlsHandshakes();
            return status::Handshakes{n.full, n.resumed};
          },
  });
  keeper_->write();
}

void Agent::loadGeneralConfig() { generalConfig_.load(); }

void Agent::startShutdownHandling() {
  std::call_once(shutdownStarted_, [this] {
    // The kill signal cannot be caught; only interrupt and terminate can be.
    auto registered = platform::forwardSignals({SIGINT, SIGTERM, SIGHUP}, [this](int sig) { deliverSignal(sig); });
    if (!registered) channels_.logger().errorf("Register for signals failed: %s", registered.error());
    startHeartBeatConsumer();
    std::thread([this] { handleSignals(signals_, heartBeats_); }).detach();
  });
}

void Agent::deliverSignal(int sig) {
  // Deliveries never wait: with a signal already queued this one is dropped.
  // A hangup asks for a reload and never reaches the shutdown's queue.
  if (sig == SIGHUP) {
    if (reloading_.load(std::memory_order_acquire)) reloads_.tryPost(sig);
    return;
  }
  signals_.tryPost(sig);
}

void Agent::initMetricsService() {
  jovConfig_.load();
  queues_.create();
  platform::Logger& log = channels_.jovLogger();
  auto spooling =
      service::openSpooling(jovConfig_.get()->Spool, home_.agentTmpHome, outside_.workingDirectory, outside_.time, log);
  spoolView_.store(spooling.get(), std::memory_order_release);
  reporter_ = std::make_unique<service::Reporter>(generalConfig_, jovConfig_, outside_.newTransport, outside_.time,
                                                  model::DefaultCatalogue(), log, std::move(spooling),
                                                  service::UploadPacing{outside_.host, {}});
  if (keeper_) reporter_->watchWith(*keeper_);
  reporterReady_.store(reporter_.get(), std::memory_order_release);
}

void Agent::startMetricsService() {
  // The tasks run for the life of the process; none is ever joined.
  platform::Logger& log = channels_.jovLogger();
  std::thread([this, &log] {
    // Always on the record in use: a reload may have replaced it.
    for (;;) {
      std::string message = configQueue_->take();
      std::lock_guard lock(enableMutex_);
      jov::applyConfigUpdate(*jovConfig_.get(), message, log);
    }
  }).detach();
  std::thread([this, data = queues_.rawData(), agData = queues_.agRawData()] {
    startCollection(data, agData);
  }).detach();
  std::thread([agRes = queues_.agResult(), agData = queues_.agRawData(), &log] {
    service::runAggregation(*agRes, *agData, log);
  }).detach();
  std::thread([reporter = reporter(), data = queues_.rawData()] { reporter->run(*data); }).detach();
  // Aggregated results are not uploaded; draining them keeps aggregation
  // and collection from stalling.
  std::thread([agRes = queues_.agResult(), &log] { service::consumeResults(*agRes, log); }).detach();
  startReloading();
}

void Agent::reload() {
  if (auto reopened = platform::reopenLogFiles(); !reopened)
    channels_.logger().errorf("Reopening the log files failed: %s", reopened.error());

  platform::Logger& log = channels_.logger();
  // The record says which file failed, never why: a reason may quote the file.
  std::string failed;
  if (auto general = generalConfig_.reload()) {
    log.info("Reloaded conf.json; it applies from the next upload");
  } else {
    log.errorf("Reloading conf.json failed; the configuration in use stays: %s", general.error());
    failed = "conf.json";
  }

  platform::Logger& jovLog = channels_.jovLogger();
  std::lock_guard lock(enableMutex_);
  // Enable belongs to the configuration-update listener, not to the file.
  auto current = jovConfig_.loaded();
  bool enable = current && current->Enable.load();
  if (auto jov = jovConfig_.reload()) {
    (*jov)->Enable.store(enable);
    jovLog.info("Reloaded conf_jov.json; it applies from the next upload");
  } else {
    jovLog.errorf("Reloading conf_jov.json failed; the configuration in use stays: %s", jov.error());
    failed += failed.empty() ? "conf_jov.json" : " and conf_jov.json";
  }
  if (keeper_) {
    keeper_->reloaded(failed.empty(), failed.empty() ? "conf.json and conf_jov.json loaded"
                                                     : failed + " did not load; the one in use stays (see the log)");
  }
}

void Agent::startReloading() {
  std::call_once(reloadStarted_, [this] {
    reloadTask_ = std::thread([this] {
      while (reloads_.take() != kStopReloading) reload();
    });
    reloading_.store(true, std::memory_order_release);
  });
}

void Agent::announceReady() {
  notifier_ = platform::ServiceNotifier::fromEnvironment();
  if (!notifier_) return;
  platform::Logger& log = channels_.logger();
  // Said once: the manager may have gone away, and every message after
  // this would fail the same way.
  auto send = [this, &log, said = std::make_shared<std::atomic<bool>>(false)](const std::string& message) {
    auto sent = notifier_->send(message);
    if (!sent && !said->exchange(true)) log.errorf("Notifying the service manager failed: %s", sent.error());
  };
  send("READY=1\nSTATUS=starting: the first uploads follow the first collection run");
  {
    std::lock_guard lock(notifyMutex_);
    notify_ = send;
  }
  if (keeper_) keeper_->setRunSink([send](const std::string& line) { send("STATUS=" + line); });
  auto period = notifier_->watchdogPeriod();
  if (!period || !keeper_) return;
  const auto every = platform::watchdogPingEvery(*period);
  if (every > *period / 3)
    log.errorf(
        "The service manager's watchdog period of %d us is shorter than any sound pace; the watchdog is fed "
        "every %d ms, and the service manager may end the agent",
        static_cast<long long>(period->count()), static_cast<long long>(platform::kWatchdogFloor.count()));
  log.infof("The service manager's watchdog is fed every %d ms while collection and uploads make progress",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(every).count()));
  std::thread([this, send, every, &log] {
    bool fed = true;
    for (;;) {
      const bool progressing = keeper_->progressing();
      if (progressing) send("WATCHDOG=1");
      if (progressing != fed) {
        if (progressing) log.info("Collection and uploads make progress again; the watchdog is fed again");
        else {
          log.error("The collection schedule or the reporter task makes no progress; the watchdog is no longer fed");
          send("STATUS=failing: the collection schedule or the reporter task makes no progress");
        }
        fed = progressing;
      }
      outside_.time.sleepFor(every);
    }
  }).detach();
}

void Agent::announceStopping(int sig) {
  if (keeper_) keeper_->stopping();
  std::lock_guard lock(notifyMutex_);
  if (!notify_) return;
  notify_(sig == SIGTERM ? "STOPPING=1\nSTATUS=stopping: terminated (upgrade); waiting samples are kept"
                         : "STOPPING=1\nSTATUS=stopping: interrupted; waiting samples are kept");
}

heartbeat::HBEntityPtr Agent::newHeartBeat(heartbeat::StatusEnum status, std::int64_t time,
                                           const std::string& wubDetails, const std::string& jovDetails) {
  auto wub = wubConfigWithinBudget();
  bool wubEnable = wub && wub->Enable;
  auto general = generalConfig_.get();
  return heartbeat::HBEntityBuilder(general->InstanceId, wubEnable).build(status, time, wubDetails, jovDetails);
}

std::shared_ptr<const wub::config::WUBConfig> Agent::wubConfigWithinBudget() {
  const wub::config::BoundedLoad load(
      wubConfig_, std::chrono::duration_cast<std::chrono::milliseconds>(wub::config::kShutdownReadBudget));
  return load.get();
}

report::Uploader Agent::uploader() {
  return {outside_.time, model::DefaultCatalogue(), generalConfig_.get(), channels_.jovLogger()};
}

std::string Agent::url(std::string_view destUri) {
  auto jov = jovConfig_.get();
  auto general = generalConfig_.get();
  return service::UrlBuilder(jov->Endpoint, general->ProjectId).build(destUri);
}

std::vector<std::shared_ptr<collectors::CollectorInterface>> Agent::newCollectors() {
  // The reader says on the metrics service's channel why a file gave no
  // reading, the collectors why a reading gave no sound figure.
  platform::Logger& log = channels_.jovLogger();
  auto report = [&log](platform::LogLevel level, std::string_view message) {
    if (log.shouldLog(level)) log.write(level, message);
  };
  auto stats = std::make_shared<const platform::HostStats>(outside_.procRoot, outside_.statfs, report, outside_.sysRoot,
                                                           outside_.hostRoot);
  return collectors::CollectorFactory(std::move(stats), outside_.time, outside_.processors, log).newList();
}

void Agent::startCollection(std::shared_ptr<model::SampleQueue> data, std::shared_ptr<model::BatchQueue> agData) {
  const service::CollectTask task(outside_.time, newCollectors(), channels_.jovLogger(), {}, reporter(), keeper_.get());
  auto cron = task.startSchedule(std::move(data), std::move(agData));
  std::lock_guard lock(schedulesMutex_);
  schedules_.push_back(std::move(cron));
}

tl::expected<std::vector<model::InputMetricPtr>, platform::Error> Agent::collectOnce() {
  service::CollectorList collectors = newCollectors();
  auto data = std::make_shared<model::SampleQueue>(collectors.size() + 1);
  auto agData = std::make_shared<model::BatchQueue>(collectors.size() + 1);
  service::CollectSchedule schedule(std::move(collectors), data, agData, outside_.time, channels_.jovLogger());
  try {
    schedule.run();
  } catch (const std::exception& e) {
    return platform::fail(std::string("collection failed: ") + e.what());
  }
  std::vector<model::InputMetricPtr> samples;
  while (auto s = data->tryTake()) samples.push_back(std::move(*s));
  return samples;
}

void Agent::handleSignals(SignalQueue& osSignal, heartbeat::HeartBeatQueue& hbCh) {
  const ShutdownHandler handler(
      outside_.time,
      [this](heartbeat::StatusEnum status, std::int64_t time) { return newHeartBeat(status, time, "", ""); },
      channels_.logger(), exitProcess, this);
  handler.handle(osSignal, hbCh);
  exitProcess(0);  // unreachable: exitProcess does not return
}

void Agent::startHeartBeatConsumer() {
  std::call_once(heartBeatsStarted_, [this] {
    std::thread([this] { heartbeat::consumeHeartBeats(heartBeats_, channels_.logger()); }).detach();
  });
}

}  // namespace manager
