#pragma once
// The metrics service: loads conf_jov.json, owns the pipeline's queues,
// the reporter task with its spool, the collection schedules, the
// aggregation and the one configuration-update listener, and starts their
// tasks. The composition root builds it from the parts below.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "jov/collectors/collector.h"
#include "jov/config/config.h"
#include "jov/model/metric.h"
#include "jov/service/offset.h"
#include "manager/servicemanager.h"
#include "platform/error.h"
#include "platform/hoststats.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/time.h"
#include "utils/config.h"

namespace platform {
class Cron;
}
namespace service {
class Reporter;
class Watch;
}  // namespace service

namespace jov {

inline constexpr std::size_t kPipelineQueueCapacity = 100;

// One agent's pipeline queues.
class PipelineQueues {
 public:
  // Three new queues of capacity 100, replacing any there were.
  void create();
  // Each getter creates its queue with capacity 100 when missing.
  std::shared_ptr<model::SampleQueue> rawData();
  std::shared_ptr<model::BatchQueue> agRawData();
  std::shared_ptr<model::SampleQueue> agResult();

 private:
  std::mutex mutex_;
  std::shared_ptr<model::SampleQueue> chRawData_;
  std::shared_ptr<model::BatchQueue> chAgRawData_;
  std::shared_ptr<model::SampleQueue> chAgResult_;
};

class JovService : public manager::Service {
 public:
  // What the service is made of; each part outlives it.
  struct Parts {
    utils::GeneralConfigFile& general;
    config::JovConfigFile& jov;
    channel::ConfigQueue& updates;  // chJovConfigChan
    platform::Logger& log;          // the metrics service's channel
    platform::TimeSource& time;
    platform::TransportFactory newTransport;  // the reporter task's clients
    service::HostIdentity host;               // with the access key, the "auto" upload offset
    std::string workingDirectory;             // a relative spool Dir is below it
    // The agent's temporary directory (a spool without a Dir goes there):
    // known once the home is found, which comes before Init.
    const std::string& tmpHome;
    std::string procRoot;
    std::string sysRoot;
    std::string hostRoot;  // where the host's file systems are seen (HOST_ROOT)
    platform::FsStatSource& statfs;
    int processors;         // load averages are divided by it
    service::Watch& watch;  // told every collection run, upload, spool write and loss
  };

  explicit JovService(Parts parts);
  ~JovService() override;
  JovService(const JovService&) = delete;
  JovService& operator=(const JovService&) = delete;

  // Loads conf_jov.json (waiting until it loads), then creates the three
  // pipeline queues, replacing any a getter created earlier, and the
  // reporter task (with a spool when "Spool" is set).
  void Init() override;
  // The configuration-update listener, the collection schedule, the
  // aggregation task, the reporter task and the aggregated-result
  // consumer, each on a task of its own; returns without waiting for them.
  void Start() override;

  PipelineQueues& queues() { return queues_; }
  // Made by Init; none before.
  service::Reporter* reporter() { return reporterReady_.load(std::memory_order_acquire); }

  // The configuration-update listener: takes messages from the updates
  // queue for ever (or until `stop`) and applies each to the conf_jov.json
  // record in use (a reload may have replaced it).
  void listenForUpdates(std::stop_token stop = {});
  // Re-reads conf_jov.json: the record that loads applies from the next
  // upload, keeping the Enable the listener set, with an info line; one
  // that does not leaves the one in use, with the reason at error level.
  // False when it did not load.
  bool reload();

  // New collectors over the proc and sysfs roots, statfs, clock and
  // processor count.
  std::vector<std::shared_ptr<collectors::CollectorInterface>> newCollectors();
  // Starts the collection schedule over new collectors; it runs as long as
  // the service.
  void startCollection(std::shared_ptr<model::SampleQueue> data, std::shared_ptr<model::BatchQueue> agData);
  // One collection run now, over new collectors: the samples in
  // collector order; fails with the reason a collector gave none.
  tl::expected<std::vector<model::InputMetricPtr>, platform::Error> collectOnce();

  // ---- The shutdown --------------------------------------------------------
  // With a spool: spools what waits in the raw-sample queue (and, with
  // `inFlight`, the sample whose upload has not ended). Nothing before Init.
  void keepPending(bool inFlight);
  // The tally line; nothing before Init.
  void logTally();

 private:
  Parts parts_;
  PipelineQueues queues_;
  std::unique_ptr<service::Reporter> reporter_;
  std::atomic<service::Reporter*> reporterReady_{nullptr};
  // Held while the listener changes Enable and while a reload replaces
  // the record holding it, so that no change is lost to the other.
  std::mutex enableMutex_;
  std::mutex schedulesMutex_;
  std::vector<std::unique_ptr<platform::Cron>> schedules_;
};

// The running agent's pipeline queues.
std::shared_ptr<model::SampleQueue> getchRawData();
std::shared_ptr<model::BatchQueue> getchAgRawData();
std::shared_ptr<model::SampleQueue> getchAgResult();

// Applies one configuration-update message to `config`: sets Enable from
// its top-level "enable", or logs on `log` why the message is unusable.
void applyConfigUpdate(config::JOVConfig& config, const std::string& message, platform::Logger& log);

// The running agent's configuration-update listener.
void updateConfig(std::stop_token stop = {});

}  // namespace jov
