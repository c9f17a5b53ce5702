#pragma once
// The composition root: one object holding every part of a running agent,
// built once by the entry point from the things outside the agent's own
// code. Each part is made here, over those outside things and the parts
// made before it:
//   the log channels and the loaded configurations;
//   the queues (heartbeat, signal, configuration update, pipeline);
//   the reporter task, with the spool when one is set;
//   the collection schedule and the aggregation task;
//   the heartbeat records and the shutdown handler.
// Tests build their own agent over a temporary directory and fakes.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "heartbeat/heartbeat.h"
#include "jov/collectors/collector.h"
#include "jov/config/config.h"
#include "jov/jov.h"
#include "jov/model/metric.h"
#include "jov/report/report.h"
#include "jov/service/offset.h"
#include "logs/logs.h"
#include "manager/shutdown.h"
#include "platform/cron.h"
#include "platform/hoststats.h"
#include "platform/http.h"
#include "platform/notify.h"
#include "platform/time.h"
#include "status/keeper.h"
#include "upgrade/home.h"
#include "utils/config.h"
#include "wub/config/config.h"

namespace service {
class Reporter;
class Spooling;
}  // namespace service

namespace manager {

// What the agent reads and measures, and what it talks through.
struct Outside {
  std::string workingDirectory;  // holds the four configuration files
  std::string procRoot;          // the proc file system
  std::string sysRoot;           // the sysfs tree (block devices)
  platform::TimeSource& time;    // the wall clock and sleeping
  platform::FsStatSource& statfs;
  int processors;                           // load averages are divided by it
  platform::TransportFactory newTransport;  // the reporter task's clients
  std::string pathEnv;                      // searched for the agent's own executable
  service::HostIdentity host;               // with the access key, the "auto" upload offset
  std::string hostRoot = "/";               // where the host's file systems are seen (HOST_ROOT)
};

// The real outside things: the working directory, HOST_PROC (or /proc),
// HOST_SYS (or /sys), the system clock, the kernel's statfs, the processors this process may
// run on, the HTTPS client, PATH and the host's machine id and name. The one place each is
// chosen.
Outside systemOutside();

class Agent {
 public:
  explicit Agent(Outside outside);
  // Stops the reload task (the running agent is never destroyed; a
  // test's is). Other tasks are the test's to stop.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- Start-up, in the order the entry point takes the steps ----------
  // The three channels from logs_config.xml.
  void setUpLogs();
  // The home and its temporary directory, from argv[0].
  void setUpHome(int argc, char** argv);
  // The state record in the temporary directory, written now (state
  // "starting") and from then on after every collection run and upload
  // end; once, after setUpHome.
  void startRecord();
  // conf.json, retrying until it loads.
  void loadGeneralConfig();
  // Catches interrupt, terminate and hangup from now on (each goes to
  // deliverSignal) and starts the heartbeat consumer and the
  // signal-handling task; once.
  void startShutdownHandling();
  // Where a caught signal goes, without waiting: a hangup to the reload
  // task once it runs (dropped before that), never to the signal queue;
  // any other signal to the signal queue (dropped when one is queued).
  void deliverSignal(int sig);
  // conf_jov.json, retrying until it loads; then new pipeline queues and
  // the reporter task (with a spool when "Spool" is set).
  void initMetricsService();
  // The configuration-update listener, the collection schedule, the
  // aggregation task, the reporter task and the aggregated-result
  // consumer, each on a task of its own.
  void startMetricsService();
  // Once "Agent starts successfully." is out: when a service manager asked
  // for notifications (NOTIFY_SOCKET), says READY=1, from now on a STATUS=
  // line after each collection run's uploads, and WATCHDOG=1 at least
  // every third of the period it asked for, while the collection schedule
  // and the reporter task both make progress. Without one, nothing.
  void announceReady();
  // A stop signal came: the state record says "stopping" from now on, and
  // the service manager hears STOPPING=1 (when it asked for
  // notifications), so that both show the agent ending through the grace
  // period rather than running.
  void announceStopping(int sig);

  // ---- Parts -------------------------------------------------------------
  logs::Channels& channels() { return channels_; }
  utils::GeneralConfigFile& generalConfig() { return generalConfig_; }
  jov::config::JovConfigFile& jovConfig() { return jovConfig_; }
  const std::shared_ptr<wub::config::WubConfigFile>& wubConfig() { return wubConfig_; }
  const upgrade::Home& home() const { return home_; }
  heartbeat::HeartBeatQueue& heartBeatQueue() { return heartBeats_; }
  SignalQueue& signalQueue() { return signals_; }
  const std::shared_ptr<channel::ConfigQueue>& configQueue() { return configQueue_; }
  jov::PipelineQueues& queues() { return queues_; }
  // Made by initMetricsService; none before.
  service::Reporter* reporter() { return reporterReady_.load(std::memory_order_acquire); }
  // Made by startRecord; none before.
  status::Keeper* keeper() { return keeper_.get(); }

  // A heartbeat record: the instance from conf.json, WUB.Enable from one
  // bounded attempt at conf_wub.json.
  heartbeat::HBEntityPtr newHeartBeat(heartbeat::StatusEnum status, std::int64_t time, const std::string& wubDetails,
                                      const std::string& jovDetails);
  // An uploader over conf.json as loaded now.
  report::Uploader uploader();
  // Endpoint + "/V1.0/" + project id + destUri, from the loaded files.
  std::string url(std::string_view destUri);
  // New collectors over the proc and sysfs roots, statfs, clock and
  // processor count.
  std::vector<std::shared_ptr<collectors::CollectorInterface>> newCollectors();

  // ---- Tasks -------------------------------------------------------------
  // Starts the collection schedule over new collectors; it runs as long as
  // the agent.
  void startCollection(std::shared_ptr<model::SampleQueue> data, std::shared_ptr<model::BatchQueue> agData);
  // One collection run now, over new collectors: the samples in
  // collector order; fails with the reason a collector gave none.
  tl::expected<std::vector<model::InputMetricPtr>, platform::Error> collectOnce();
  // Waits for the first signal and shuts down; ends the process.
  [[noreturn]] void handleSignals(SignalQueue& osSignal, heartbeat::HeartBeatQueue& hbCh);

  // ---- Operator signals ----------------------------------------------------
  // Reopens the log files, then re-reads conf.json and conf_jov.json: each
  // that loads applies from the next upload, with an info line; one that
  // does not leaves the one in use, with the reason at error level.
  void reload();
  // From now on each hangup signal (those arriving while a reload runs
  // count as one) reloads, on a task of its own; once. Until then hangups
  // are ignored.
  void startReloading();

 private:
  // conf_wub.json as a shutdown may wait for it: one attempt, at most
  // wub::config::kShutdownReadBudget.
  std::shared_ptr<const wub::config::WUBConfig> wubConfigWithinBudget();
  // Reports heartbeat records on the common channel, on a task of its own; once.
  void startHeartBeatConsumer();

  Outside outside_;
  logs::Channels channels_;
  upgrade::Home home_;
  utils::GeneralConfigFile generalConfig_;
  jov::config::JovConfigFile jovConfig_;
  // Shared: a read left running past its budget keeps it alive.
  std::shared_ptr<wub::config::WubConfigFile> wubConfig_;
  heartbeat::HeartBeatQueue heartBeats_{1};
  SignalQueue signals_{1};
  std::shared_ptr<channel::ConfigQueue> configQueue_;
  jov::PipelineQueues queues_;
  std::unique_ptr<status::Keeper> keeper_;
  // The reporter's spool, for the record's view of it; none without one.
  std::atomic<service::Spooling*> spoolView_{nullptr};
  std::optional<platform::ServiceNotifier> notifier_;
  // Sends to the service manager once announceReady has found one; the
  // shutdown task may use it at any moment, hence the lock.
  std::mutex notifyMutex_;
  std::function<void(const std::string&)> notify_;
  std::unique_ptr<service::Reporter> reporter_;
  std::atomic<service::Reporter*> reporterReady_{nullptr};
  // Held while the listener changes Enable and while a reload replaces
  // the record holding it, so that no change is lost to the other.
  std::mutex enableMutex_;
  // Hangups waiting for the reload task; one stands for any number.
  platform::BoundedQueue<int> reloads_{1};
  std::atomic<bool> reloading_{false};
  std::once_flag reloadStarted_;
  std::thread reloadTask_;
  std::once_flag shutdownStarted_;
  std::once_flag heartBeatsStarted_;
  std::mutex schedulesMutex_;
  std::vector<std::unique_ptr<platform::Cron>> schedules_;
};

// The running agent: the one the entry point starts (a second call returns
// the first), reached by the functions that carry the packages' fixed
// names. It is never destroyed: tasks use it until the process ends.
Agent& startAgent(Outside outside);
// The running agent; one over systemOutside() is started if none is.
Agent& runningAgent();

}  // namespace manager
