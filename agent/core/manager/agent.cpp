/*
 * Wires the agent together and drives its start-up, reload and shutdown. The constructor builds
 * the parts over one another, and the set-up steps then fill them in place. Caught signals pass
 * through deliverSignal into one of two single-slot queues: hangups wake the reload task, the
 * others wake the signal task, which runs the shutdown handler and ends the process. The
 * background threads capture this, so the agent must outlive them; the destructor stops only the
 * reload task.
 */
#include "manager/agent.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "jov/report/report.h"
#include "jov/service/reporter.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/signals.h"
#include "platform/thread_name.h"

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

// Members are initialised in the order the header declares them, so a part may only use those
// declared above it; outside_ comes first because later ones read from it. The channels are handed
// out before setUpLogs runs, which works because a Channel stays the same object and only swaps
// its logger.
Agent::Agent(Outside outside)
    : outside_(std::move(outside)),
      channels_(outside_.workingDirectory),
      generalConfig_(outside_.workingDirectory, channels_.logger(), outside_.time),
      jovConfig_(outside_.workingDirectory, channels_.jovLogger(), outside_.time),
      wubConfig_(std::make_shared<wub::config::WubConfigFile>(outside_.workingDirectory, channels_.wubLogger(),
                                                              outside_.time)),
      configQueue_(std::make_shared<channel::ConfigQueue>(channel::kJovConfigChanCapacity)),
      health_(outside_.time, channels_.logger()),
      metrics_(std::make_shared<jov::JovService>(jov::JovService::Parts{
          generalConfig_,
          jovConfig_,
          *configQueue_,
          channels_.jovLogger(),
          outside_.time,
          outside_.newTransport,
          outside_.host,
          outside_.workingDirectory,
          home_.agentTmpHome,
          outside_.procRoot,
          outside_.sysRoot,
          outside_.hostRoot,
          outside_.statfs,
          outside_.processors,
          health_,
      })) {}

Agent::~Agent() {
  if (!reloadTask_.joinable()) return;
  // The order matters: the flag goes down first so that later hangups are no longer queued, then
  // the stop value is posted, and join waits for a reload in progress to finish. With tryPost the
  // stop value could be dropped, and join would then wait for good.
  reloading_.store(false, std::memory_order_release);
  reloads_.post(kStopReloading);
  reloadTask_.join();
}

void Agent::setUpLogs() { channels_.Setup(); }

void Agent::setUpHome(int argc, char** argv) {
  home_ = upgrade::findHome(argc, argv, outside_.pathEnv, channels_.logger());
}

void Agent::startRecord() { health_.startRecord(home_.agentTmpHome, kVersion, static_cast<std::int64_t>(::getpid())); }

void Agent::loadGeneralConfig() { generalConfig_.load(); }

void Agent::startShutdownHandling() {
  std::call_once(shutdownStarted_, [this] {
    // The kill signal cannot be caught; only interrupt and terminate can be.
    auto registered = platform::forwardSignals({SIGINT, SIGTERM, SIGHUP}, [this](int sig) { deliverSignal(sig); });
    if (!registered) channels_.logger().errorf("Register for signals failed: %s", registered.error());
    // Started ahead of the signal task so that heartBeats_ has its reader before a shutdown can
    // use it.
    startHeartBeatConsumer();
    std::thread([this] {
      platform::nameThisThread("signals");
      handleSignals(signals_, heartBeats_);
    }).detach();
  });
}

void Agent::deliverSignal(int sig) {
  // Deliveries never wait: with a signal already queued this one is dropped.
  // A hangup asks for a reload and never reaches the shutdown's queue.
  if (sig == SIGHUP) {
    // The slot is free again once the reload task has taken a hangup. Of three hangups arriving
    // during one reload, the first is queued and the other two are dropped, so one more reload
    // follows.
    if (reloading_.load(std::memory_order_acquire)) reloads_.tryPost(sig);
    return;
  }
  signals_.tryPost(sig);
}

void Agent::reload() {
  // Done first so that what is logged below goes to the reopened files.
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

  // Tried even when conf.json failed, since either file can be replaced without the other. If both
  // fail, the text becomes "conf.json and conf_jov.json".
  if (!metrics_->reload()) failed += failed.empty() ? "conf_jov.json" : " and conf_jov.json";
  health_.reloaded(failed.empty(), failed.empty() ? "conf.json and conf_jov.json loaded"
                                                  : failed + " did not load; the one in use stays (see the log)");
}

void Agent::startReloading() {
  std::call_once(reloadStarted_, [this] {
    reloadTask_ = std::thread([this] {
      platform::nameThisThread("reload");
      while (reloads_.take() != kStopReloading) reload();
    });
    // Set only once the thread exists: if creating it throws, the flag stays false and call_once
    // lets a later call try again.
    reloading_.store(true, std::memory_order_release);
  });
}

heartbeat::HBEntityPtr Agent::newHeartBeat(heartbeat::StatusEnum status, std::int64_t time,
                                           const std::string& wubDetails, const std::string& jovDetails) {
  auto wub = wubConfigWithinBudget();
  // A null result from the bounded read counts as WUB disabled, so the heartbeat is still built.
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
  return report::uploadUrl(jov->Endpoint, general->ProjectId, destUri);
}

void Agent::handleSignals(SignalQueue& osSignal, heartbeat::HeartBeatQueue& hbCh) {
  // The handler gets newHeartBeat as a callback, so conf_wub.json is read when a heartbeat is
  // asked for, not when the handler is made.
  const ShutdownHandler handler(
      outside_.time,
      [this](heartbeat::StatusEnum status, std::int64_t time) { return newHeartBeat(status, time, "", ""); },
      channels_.logger(), exitProcess, metrics_.get(), &health_);
  handler.handle(osSignal, hbCh);
  // handle() returns only if its exit does, and exitProcess never does;
  // this keeps the promise never to return all the same.
  exitProcess(0);
}

void Agent::startHeartBeatConsumer() {
  std::call_once(heartBeatsStarted_, [this] {
    std::thread([this] {
      platform::nameThisThread("heartbeats");
      heartbeat::consumeHeartBeats(heartBeats_, channels_.logger());
    }).detach();
  });
}

}  // namespace manager
