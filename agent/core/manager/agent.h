#pragma once
// The composition root: one object holding every part of a running agent,
// built once by the entry point from the things outside the agent's own
// code. Each part is made here, over those outside things and the parts
// made before it:
//   the log channels and the loaded configurations;
//   the queues (heartbeat, signal, configuration update);
//   the account of deliveries (status::Health);
//   the metrics service (jov::JovService), which owns the pipeline;
//   the heartbeat records, the shutdown handler and the reload task.
// It builds and starts things; the work is the parts'.
// Tests build their own agent over a temporary directory and fakes.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "channel/channel.h"
#include "heartbeat/heartbeat.h"
#include "jov/config/config.h"
#include "jov/jov.h"
#include "jov/report/report.h"
#include "jov/service/offset.h"
#include "logs/logs.h"
#include "manager/shutdown.h"
#include "platform/hoststats.h"
#include "platform/http.h"
#include "platform/time.h"
#include "status/health.h"
#include "upgrade/home.h"
#include "utils/config.h"
#include "wub/config/config.h"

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
  // The state record in the temporary directory (status::Health); once,
  // after setUpHome.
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
  // From now on each hangup signal (those arriving while a reload runs
  // count as one) reloads, on a task of its own; once. Until then hangups
  // are ignored.
  void startReloading();

  // ---- Parts -------------------------------------------------------------
  logs::Channels& channels() { return channels_; }
  utils::GeneralConfigFile& generalConfig() { return generalConfig_; }
  jov::config::JovConfigFile& jovConfig() { return jovConfig_; }
  const std::shared_ptr<wub::config::WubConfigFile>& wubConfig() { return wubConfig_; }
  const upgrade::Home& home() const { return home_; }
  heartbeat::HeartBeatQueue& heartBeatQueue() { return heartBeats_; }
  SignalQueue& signalQueue() { return signals_; }
  const std::shared_ptr<channel::ConfigQueue>& configQueue() { return configQueue_; }
  // The metrics service, made over the parts above and the outside things;
  // the entry point registers it.
  const std::shared_ptr<jov::JovService>& metrics() { return metrics_; }
  // The account of deliveries: the state record and the service manager's
  // notices.
  status::Health& health() { return health_; }

  // A heartbeat record: the instance from conf.json, WUB.Enable from one
  // bounded attempt at conf_wub.json.
  heartbeat::HBEntityPtr newHeartBeat(heartbeat::StatusEnum status, std::int64_t time, const std::string& wubDetails,
                                      const std::string& jovDetails);
  // An uploader over conf.json as loaded now.
  report::Uploader uploader();
  // Endpoint + "/V1.0/" + project id + destUri, from the loaded files.
  std::string url(std::string_view destUri);

  // ---- Tasks -------------------------------------------------------------
  // Waits for the first signal and shuts down; ends the process.
  [[noreturn]] void handleSignals(SignalQueue& osSignal, heartbeat::HeartBeatQueue& hbCh);

  // ---- Operator signals ----------------------------------------------------
  // Reopens the log files, then re-reads conf.json and conf_jov.json: each
  // that loads applies from the next upload, with an info line; one that
  // does not leaves the one in use, with the reason at error level.
  void reload();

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
  status::Health health_;
  std::shared_ptr<jov::JovService> metrics_;
  // Hangups waiting for the reload task; one stands for any number.
  platform::BoundedQueue<int> reloads_{1};
  std::atomic<bool> reloading_{false};
  std::once_flag reloadStarted_;
  std::thread reloadTask_;
  std::once_flag shutdownStarted_;
  std::once_flag heartBeatsStarted_;
};

// The running agent: the one the entry point starts (a second call returns
// the first), reached by the functions that carry the packages' fixed
// names. It is never destroyed: tasks use it until the process ends.
Agent& startAgent(Outside outside);
// The running agent; one over systemOutside() is started if none is.
Agent& runningAgent();

}  // namespace manager
