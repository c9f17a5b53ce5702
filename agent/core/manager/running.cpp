// The functions whose names the packages fix, each forwarding to the part
// of the running agent that does the work. The running agent is this
// file's one state; every default it uses is chosen by systemOutside().

#include <atomic>
#include <mutex>

#include "channel/channel.h"
#include "heartbeat/heartbeat.h"
#include "jov/config/config.h"
#include "jov/jov.h"
#include "jov/report/report.h"
#include "jov/service/aggregate_task.h"
#include "jov/service/collect.h"
#include "jov/service/reporter.h"
#include "logs/logs.h"
#include "manager/agent.h"
#include "manager/shutdown.h"
#include "upgrade/home.h"
#include "utils/config.h"
#include "utils/createdir.h"
#include "wub/config/config.h"

namespace manager {
namespace {

// Held by startAgent() from its check to its store, so that two threads cannot each build an
// agent. It is not recursive: nothing the Agent constructor runs may come back through
// runningAgent() on the same thread, as running is still null then and this mutex already locked.
std::mutex startMutex;
// Null until the first agent is built, then set once and never changed. Atomic so that
// runningAgent() can read it without taking the mutex.
std::atomic<Agent*> running{nullptr};

}  // namespace

// The first call decides: once an agent exists it is returned as it is, and the Outside passed
// here is discarded. A caller with its own Outside has to come before anything that calls
// runningAgent(), even a plain logs::logger(), or it gets the agent built on systemOutside().
Agent& startAgent(Outside outside) {
  std::lock_guard lock(startMutex);
  // Checked again under the lock: a thread that found null in runningAgent() may have waited here
  // while another built the agent.
  if (Agent* agent = running.load(std::memory_order_acquire)) return *agent;
  // Never destroyed: detached tasks use it until the process ends.
  auto* agent = new Agent(std::move(outside));  // NOLINT(cppcoreguidelines-owning-memory)
  // Release pairs with the acquire loads: a thread that sees the pointer also sees the fully
  // constructed agent behind it.
  running.store(agent, std::memory_order_release);
  return *agent;
}

Agent& runningAgent() {
  if (Agent* agent = running.load(std::memory_order_acquire)) return *agent;
  // Whichever forwarder below is called first may arrive here, and then builds the agent with the
  // system defaults.
  return startAgent(systemOutside());
}

SignalQueue& getchOsSignal() { return runningAgent().signalQueue(); }
void setUpShutdown() { runningAgent().startShutdownHandling(); }
void HandleOsSignal(SignalQueue& osSignal, heartbeat::HeartBeatQueue& hbCh) {
  // The header declares this function as never returning, so handleSignals() has to end the
  // process: coming back from it would be undefined behaviour.
  runningAgent().handleSignals(osSignal, hbCh);
}

}  // namespace manager

namespace logs {
platform::Logger& logger() { return manager::runningAgent().channels().logger(); }
platform::Logger& jovLogger() { return manager::runningAgent().channels().jovLogger(); }
platform::Logger& wubLogger() { return manager::runningAgent().channels().wubLogger(); }
void LoadConfig() { manager::runningAgent().channels().LoadConfig(); }
std::string getCommonLog() { return manager::runningAgent().channels().getCommonLog(); }
std::string getJovLog() { return manager::runningAgent().channels().getJovLog(); }
std::string getWubLog() { return manager::runningAgent().channels().getWubLog(); }
void loadAppConfig() { manager::runningAgent().channels().loadAppConfig(); }
}  // namespace logs

namespace utils {
tl::expected<std::shared_ptr<const GeneralConfig>, platform::Error> ReadConfig() {
  auto r = manager::runningAgent().generalConfig().read();
  if (!r) return tl::unexpected(r.error());
  // Callers get a pointer to const, so they cannot change the record through it.
  return std::shared_ptr<const GeneralConfig>(*r);
}
// Goes through the agent itself, unlike the InitConfig of jov and wub, which call load() on their
// configuration directly.
void InitConfig() { manager::runningAgent().loadGeneralConfig(); }
// The caller shares ownership: a record it holds stays valid even after a reload has put another
// in its place.
std::shared_ptr<const GeneralConfig> GetConfig() { return manager::runningAgent().generalConfig().get(); }
tl::expected<void, platform::Error> CreateDir(const std::string& dir) {
  // Picks the overload that takes a logger, so failures and notes go to the common channel.
  return CreateDir(dir, manager::runningAgent().channels().logger());
}
}  // namespace utils

namespace jov::config {
tl::expected<std::shared_ptr<JOVConfig>, platform::Error> ReadConfig() {
  return manager::runningAgent().jovConfig().read();
}
void InitConfig() { manager::runningAgent().jovConfig().load(); }
std::shared_ptr<JOVConfig> GetConfig() { return manager::runningAgent().jovConfig().get(); }
}  // namespace jov::config

namespace wub::config {
tl::expected<std::shared_ptr<WUBConfig>, platform::Error> ReadConfig() {
  return manager::runningAgent().wubConfig()->read();
}
void InitConfig() { manager::runningAgent().wubConfig()->load(); }
std::shared_ptr<const WUBConfig> GetConfig() { return manager::runningAgent().wubConfig()->get(); }
}  // namespace wub::config

namespace upgrade {
const std::string& AgentHome() { return manager::runningAgent().home().agentHome; }
const std::string& AgentTmpHome() { return manager::runningAgent().home().agentTmpHome; }
}  // namespace upgrade

namespace heartbeat {
HBEntityPtr NewHBEntity(StatusEnum status, std::int64_t time, const std::string& wubDetails,
                        const std::string& jovDetails) {
  return manager::runningAgent().newHeartBeat(status, time, wubDetails, jovDetails);
}
HeartBeatQueue& GetchHeartBeat() { return manager::runningAgent().heartBeatQueue(); }
}  // namespace heartbeat

namespace channel {
std::shared_ptr<ConfigQueue> getchJovConfigChan() { return manager::runningAgent().configQueue(); }
}  // namespace channel

namespace jov {
std::shared_ptr<model::SampleQueue> getchRawData() { return manager::runningAgent().metrics()->queues().rawData(); }
std::shared_ptr<model::BatchQueue> getchAgRawData() { return manager::runningAgent().metrics()->queues().agRawData(); }
std::shared_ptr<model::SampleQueue> getchAgResult() { return manager::runningAgent().metrics()->queues().agResult(); }
void updateConfig(std::stop_token stop) { manager::runningAgent().metrics()->listenForUpdates(std::move(stop)); }
}  // namespace jov

namespace report {
Uploader AgentUploader() { return manager::runningAgent().uploader(); }
}  // namespace report

namespace service {
std::string BuildUrl(std::string_view destUri) { return manager::runningAgent().url(destUri); }
void StartMetricCollectTask(std::shared_ptr<model::SampleQueue> data, std::shared_ptr<model::BatchQueue> agData) {
  manager::runningAgent().metrics()->startCollection(std::move(data), std::move(agData));
}
// The work gets the queues by reference only; these parameters own them until the call returns.
// SendMetricTask relies on the same for its data.
void StartAggregateTask(std::shared_ptr<model::SampleQueue> agRes, std::shared_ptr<model::BatchQueue> agData,
                        std::stop_token stop) {
  runAggregation(*agRes, *agData, manager::runningAgent().channels().jovLogger(), std::move(stop));
}
void SendMetricTask(std::shared_ptr<model::SampleQueue> data, std::shared_ptr<model::SampleQueue> /*agRes*/) {
  // Made by the metrics service's Init, which comes before its tasks.
  manager::runningAgent().metrics()->reporter()->run(*data);
}
}  // namespace service
