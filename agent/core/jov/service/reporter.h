#pragma once
// The reporter task: takes each raw sample off its queue and uploads it to
// the address, and signed with the keys, of the configurations in use at
// that moment (a hangup may replace either between two uploads, and a
// changed credential file the keys). With a
// spool, an upload that may succeed later (no response, 408, 429, 5xx), a
// sample pushed out of the full raw-sample queue and the samples still
// pending at shutdown go to the spool; the spool is replayed oldest first,
// at most one upload a second and only while no fresh sample waits, from
// the next accepted upload on (and at start-up when it holds entries).
// With or without a spool, an hourly tally says what became of the
// samples. Its step is the one place where an upload, a spool write and a
// replay are decided. With an upload offset, a minute's samples wait until
// that second of their minute and then go back to back, and a replay
// starts at a random moment of the minute; waiting samples are still in
// the queue, so a shutdown handles them as any other queued sample.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "jov/config/config.h"
#include "jov/model/metric.h"
#include "jov/model/upload.h"
#include "jov/report/report.h"
#include "jov/service/offset.h"
#include "jov/service/spooling.h"
#include "jov/service/tally.h"
#include "jov/service/watch.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/time.h"
#include "utils/config.h"

namespace service {

// The address from the running agent's configurations.
std::string BuildUrl(std::string_view destUri);

// Whether an upload that ended so may be taken on a later try: no
// response at all (refused, unreachable, TLS failure, time-out), or a
// status saying the service is busy or broken for now (408, 429, 5xx).
// Any other status would only come back again.
bool spoolWorthy(const report::Delivery& delivery);

inline constexpr std::chrono::seconds kReplayEvery{1};
// The longest the reporter waits, for a fresh sample or for a queued
// one's upload second, before it takes a turn (and looks at the tally).
// A fresh sample ends the wait for one at once, so between minutes this
// is the only wake-up: twice a minute at most, which keeps every turn
// well inside the time after which the health record calls the task
// stuck.
inline constexpr std::chrono::seconds kIdlePoll{30};
// With an upload offset, a replay starts this long at most after it is
// due, at a random moment.
inline constexpr std::chrono::minutes kReplayStartSpread{1};

// How the uploads are placed in the minute.
struct UploadPacing {
  // With the access key, the "auto" offset.
  HostIdentity host;
  // How long after it is due a replay starts, in [0, kReplayStartSpread);
  // empty: drawn at random.
  std::function<std::chrono::milliseconds()> replayStart;
};

class Reporter {
 public:
  // Uploads through clients made by `newTransport`, as `general` and `jov`
  // say at each upload; logs on `log`. `spooling` none: no spool. Replay
  // starts at once when the spool holds entries (with an upload offset, at
  // a moment `pacing` draws).
  Reporter(utils::GeneralConfigFile& general, jov::config::JovConfigFile& jov, platform::TransportFactory newTransport,
           platform::TimeSource& time, const model::MetricCatalogue& catalogue, platform::Logger& log,
           std::unique_ptr<Spooling> spooling = nullptr, UploadPacing pacing = {});

  // From now on every event the tally counts (turn, upload end, spool
  // write, what the spool holds, route, loss) is told to `watch` as well;
  // set before the reporter's first step.
  void watchWith(Watch& watch);

  // ---- The reporter task -------------------------------------------------
  // One turn, the first of these that applies: uploads the next fresh
  // sample from `data` once its minute's offset has come (a sample without
  // metrics is skipped) and spools it on a failure the spool takes; or
  // replays one spooled entry when one is due; or waits (at most kIdlePoll
  // for a sample, or until the next sample or replay is due). Once a
  // shutdown has flushed it only waits. Logs the tally when due.
  void step(model::SampleQueue& data);
  // Steps for the life of the process.
  [[noreturn]] void run(model::SampleQueue& data);

  // ---- The collection ----------------------------------------------------
  // A sample pushed out of the full raw-sample queue; true when spooled.
  bool keepOverflow(const model::InputMetricPtr& sample);
  // A sample about to be queued. With a spool, one that is to wait for its
  // minute's upload offset is written to the spool now, so that a crash
  // (kill -9, a power cut) during the wait loses nothing: the next start
  // replays it. Its fresh upload takes it out again once the service has
  // it, leaves it there when the failure is one the spool keeps, and a
  // shutdown or a full queue finds it kept already. Replay never sends an
  // entry held so. Without a spool, or when the sample goes at once,
  // nothing happens.
  void holdDurably(const model::InputMetricPtr& sample);

  // ---- The shutdown ------------------------------------------------------
  // With a spool: spools what waits in `data` (and, with `inFlight`, the
  // sample whose upload has not ended) and takes no more samples.
  void flush(model::SampleQueue& data, bool inFlight);
  // One info line with the period's tally and what the spool holds; a new
  // period starts.
  void logTally();

  // The current period's figures (the store's own drops included).
  TallyCounts tally();
  bool replaying() const { return replaying_; }
  // The offset of the configurations in use now; none when off. Any task
  // may ask.
  std::optional<std::chrono::seconds> uploadOffset();

 private:
  // When `sample` may go: second `offset` of the minute it was collected
  // in. A sample collected after `now` (the clock was set back) goes at
  // once rather than wait for a minute still to come.
  static platform::WallTime dueAt(const model::InputMetricPtr& sample, std::optional<std::chrono::seconds> offset,
                                  platform::WallTime now);
  std::chrono::milliseconds replayStartDelay();
  void uploadFresh(const model::InputMetricPtr& sample);
  void replayOne();
  // Client, uploader and address for the configurations in use now,
  // rotated credential files included.
  void followConfiguration();
  // An answer of 401 or 403 has the credential files read again.
  void noteRefusal(const report::Delivery& delivery);
  // Tells the proxy and upload offset of the configurations in use now.
  void tellRoute();
  std::optional<std::string> encode(const model::InputMetric& sample);
  bool spool(const model::InputMetric& sample, std::string_view body);
  // Into the tally and the watch: what the store dropped by itself.
  void takeStoreDrops();
  // Told after every change to the spool: its drops, then what it holds.
  void spoolChanged();

  utils::GeneralConfigFile& general_;
  jov::config::JovConfigFile& jov_;
  platform::TransportFactory newTransport_;
  platform::TimeSource& time_;
  const model::MetricCatalogue& catalogue_;
  platform::Logger& log_;
  const std::unique_ptr<Spooling> spooling_;
  const UploadPacing pacing_;
  // The tally hears every event before the watch does: the hourly line
  // and the state record are kept from the same events.
  Tally tally_;
  Tee told_{tally_, unwatched()};

  // The reporter task's own. The configurations the route below was made
  // for; the client (its open connection) is kept unless the proxy changed.
  std::shared_ptr<const utils::GeneralConfig> routeGeneral_;
  std::shared_ptr<const jov::config::JOVConfig> routeJov_;
  std::unique_ptr<platform::HttpTransport> client_;
  std::optional<platform::HttpProxy> proxy_;
  std::optional<report::Uploader> uploader_;
  std::string url_;
  // The samples of one collection run share their collection time and
  // come in the collectors' order, so a sample's place in its run tells
  // its collector. A set bit: that collector's samples have been empty
  // since it last had metrics.
  std::int64_t runTime_ = -1;
  unsigned placeInRun_ = 0;
  std::uint32_t emptyCollectors_ = 0;
  bool replaying_ = false;
  // A replay was asked for and its start is still to be drawn.
  bool replayStartPending_ = false;
  platform::WallTime nextReplay_{};
  std::uint64_t replayedInRun_ = 0;

  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards inFlight_ and held_
  model::InputMetricPtr inFlight_;
  // Samples waiting for their upload second, by address, with the id of
  // their entry in the spool.
  std::map<const model::InputMetric*, std::uint64_t> held_;
  // Takes `sample` out of held_: its entry's id, if it had one.
  std::optional<std::uint64_t> releaseLocked(const model::InputMetric* sample);
};

// The running agent's reporter task: for the life of the process takes
// every raw sample from `data`. `agRes` is not read here.
void SendMetricTask(std::shared_ptr<model::SampleQueue> data, std::shared_ptr<model::SampleQueue> agRes);

}  // namespace service
