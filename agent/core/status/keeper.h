#pragma once
// The running agent's state record: kept from what the collection schedule
// and the reporter say (service::Watch), rewritten in the agent's
// temporary directory after every collection run, once the run's uploads
// have all ended, and after every failed or replayed upload; the source
// of the service manager's STATUS line and watchdog decisions.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jov/service/watch.h"
#include "jov/spool/spool.h"
#include "platform/log.h"
#include "platform/time.h"
#include "status/record.h"

namespace status {

// The reporter task takes a turn at least every kIdlePoll (30 s) when
// idle and one upload is bounded by the HTTP client's limits (well under
// 15 s); a minute without a turn is a stuck task.
inline constexpr std::chrono::seconds kReporterStall{60};

class Keeper final : public service::Watch {
 public:
  struct Setup {
    std::string directory;  // where the record lives: the agent's .tmp
    std::string version;
    std::int64_t pid = 0;
    platform::TimeSource& time;
    platform::Logger& log;  // a record that cannot be written is said here
  };
  // Told once the uploads of a collection run have all ended, with a
  // one-line account ("ok: 5 uploads at 12:03:00 accepted; spool empty").
  using RunSink = std::function<void(const std::string& line)>;

  explicit Keeper(Setup setup);

  // TLS handshakes made so far.
  using HandshakeProbe = std::function<Handshakes()>;

  // Set before the tasks that feed the keeper start; without one the
  // record leaves the handshakes out.
  void setHandshakeProbe(HandshakeProbe probe);
  void setRunSink(RunSink sink);

  void collected(std::int64_t collectTime, std::size_t samples) override;
  void turned() override;
  void attempted(std::int64_t collectTime, bool replay, const report::Delivery& delivery) override;
  void spooled(std::int64_t collectTime) override;
  void spoolHolds(const spool::Holding& held) override;
  void routed(const std::optional<std::string>& proxy, std::optional<std::int64_t> offsetSeconds) override;
  void dropped(service::Loss why, std::uint64_t samples) override;
  // A reload of the configuration ended.
  void reloaded(bool ok, std::string detail);
  // A stop signal came: from now until the exit the record says
  // "stopping", and it is rewritten at once.
  void stopping();

  // Rewrites the record now.
  void write();
  // The record as it would be written now.
  Record snapshot();
  // Whether the collection schedule and the reporter both made progress
  // lately: the watchdog is fed only then.
  bool progressing();

 private:
  struct Minute {
    std::int64_t index = -1;  // minutes since the epoch
    Counts counts;
  };
  using CountField = std::uint64_t Counts::*;

  void count(std::int64_t nowMs, CountField field, std::uint64_t n);
  Counts sum(std::int64_t nowMs, std::int64_t minutes) const;
  Record buildLocked(std::int64_t nowMs, const std::optional<spool::Holding>& held) const;
  std::optional<std::string> runEndedLocked(std::int64_t nowMs);
  void writeOut(std::optional<std::string> runLine);

  Setup setup_;
  const std::int64_t startTime_;
  std::mutex writeMutex_;  // held while the file is replaced
  std::mutex mutex_;       // guards everything below
  // What the spool holds, as last told; none without a spool.
  std::optional<spool::Holding> held_;
  std::optional<std::string> proxy_;
  std::optional<std::int64_t> offsetSeconds_;
  HandshakeProbe handshakeProbe_;
  RunSink runSink_;
  std::optional<std::int64_t> lastCollection_;
  std::optional<std::int64_t> firstAttempt_;
  std::optional<UploadEnd> lastUpload_;
  std::optional<std::int64_t> lastSuccess_;
  std::optional<UploadEnd> lastFailure_;
  std::optional<Reload> lastReload_;
  std::int64_t lastTurn_ = 0;
  std::array<Minute, 60> minutes_{};
  // The latest collection run and how its uploads went.
  std::int64_t runTime_ = 0;
  std::size_t runSamples_ = 0;
  std::size_t runEnded_ = 0;
  std::size_t runAccepted_ = 0;
  std::optional<UploadEnd> runFailure_;
  bool runReported_ = true;
  bool latestRunFailed_ = false;
  // Collection times of the entries this run spooled, oldest first, for
  // the spool's oldest age.
  std::vector<std::int64_t> spooledTimes_;
  std::optional<std::int64_t> oldestReplayed_;
  bool writeFailed_ = false;
  bool stopping_ = false;
};

// How far the service's clock is from ours by a response's "Date" taken
// at `at`; none when there is no usable Date.
std::optional<std::chrono::seconds> dateOffset(const std::string& date, platform::WallTime at);

}  // namespace status
