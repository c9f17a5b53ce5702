/*
 * Gathers events from the collection schedule and the reporter into fields under one mutex and
 * writes them out as the state file. Calls such as collected(), attempted() and spooled() update
 * the fields; buildLocked() copies them into a Record, and snapshot() adds the state that decide()
 * derives from it. writeOut() replaces the file, then passes a finished run's line to the sink.
 * Where both locks are needed, writeMutex_ comes before mutex_. As snapshot() locks mutex_ itself,
 * a method must release mutex_ before it calls write() or writeOut().
 */
#include "status/keeper.h"

#include <algorithm>
#include <utility>

#include "jov/service/reporter.h"
#include "platform/files.h"
#include "platform/format.h"

namespace status {

// An idle reporter takes two turns within the stall time at the least.
static_assert(service::kIdlePoll * 2 <= kReporterStall);
namespace {

using std::chrono::duration_cast;

constexpr mode_t kRecordMode = 0640;
constexpr std::int64_t kMinuteMs = 60'000;

std::int64_t msOf(platform::WallTime t) {
  return duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// "HH:MM:SS" of a collection time, in UTC.
std::string clockText(std::int64_t ms) {
  std::string t = utcText(ms);  // "YYYY-MM-DD HH:MM:SS UTC"
  return t.size() >= 19 ? t.substr(11, 8) : t;
}

}  // namespace

std::optional<std::chrono::seconds> dateOffset(const std::string& date, platform::WallTime at) {
  if (date.empty()) return std::nullopt;
  const int thisYear = static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(at)).year());
  auto fields = platform::parseHttpDate(date, thisYear);
  if (!fields) return std::nullopt;
  // A year out of the clock's range is as far off as a clock can be.
  auto theirs = platform::instantOf(*fields);
  if (!theirs) return std::chrono::seconds::max();
  // Positive when the service's clock is ahead: a Date of 12:03:10 against 12:03:00 here gives 10.
  // A gap under a second is cut to 0.
  return duration_cast<std::chrono::seconds>(*theirs - at);
}

// The clock is read through setup_ because the parameter has been moved from; this needs setup_
// declared before startTime_. With lastTurn_ at 0, progressing() would report a stall before the
// first turn.
Keeper::Keeper(Setup setup) : setup_(std::move(setup)), startTime_(msOf(setup_.time.now())) { lastTurn_ = startTime_; }

void Keeper::setHandshakeProbe(HandshakeProbe probe) {
  std::lock_guard lock(mutex_);
  handshakeProbe_ = std::move(probe);
}

void Keeper::setRunSink(RunSink sink) {
  std::lock_guard lock(mutex_);
  runSink_ = std::move(sink);
}

void Keeper::count(std::int64_t nowMs, CountField field, std::uint64_t n) {
  Minute& m = minutes_[static_cast<std::size_t>((nowMs / kMinuteMs) % 60)];
  // The array is a ring of one-minute slots. At 7,380,000 ms the minute is 123 and the slot 3,
  // which may still hold minute 63, so those counts are cleared first.
  if (m.index != nowMs / kMinuteMs) m = Minute{nowMs / kMinuteMs, {}};
  m.counts.*field += n;
}

Counts Keeper::sum(std::int64_t nowMs, std::int64_t minutes) const {
  const std::int64_t current = nowMs / kMinuteMs;
  Counts out;
  for (const Minute& m : minutes_) {
    // The window includes the running minute: with current 123 and 10 minutes, it covers 114 to
    // 123. Slots not yet used (-1) are skipped, as are slots ahead of a clock that was set back.
    if (m.index < 0 || m.index > current || m.index <= current - minutes) continue;
    out.collected += m.counts.collected;
    out.uploaded += m.counts.uploaded;
    out.failed += m.counts.failed;
    out.spooled += m.counts.spooled;
    out.replayed += m.counts.replayed;
    out.dropped += m.counts.dropped;
  }
  return out;
}

void Keeper::collected(std::int64_t collectTime, std::size_t samples) {
  std::optional<std::string> line;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t now = msOf(setup_.time.now());
    // A run whose uploads never all ended (samples still queued behind a
    // slow service) is accounted for as far as it got.
    if (!runReported_ && runEnded_ > 0) line = runEndedLocked(now);
    lastCollection_ = now;
    count(now, &Counts::collected, samples);
    runTime_ = collectTime;
    runSamples_ = samples;
    runEnded_ = runAccepted_ = 0;
    runFailure_.reset();
    // A run without samples has no upload to end, so it counts as reported from the outset.
    // latestRunFailed_ is not reset here; it changes when uploads are attempted.
    runReported_ = samples == 0;
  }
  writeOut(std::move(line));
}

void Keeper::turned() {
  std::lock_guard lock(mutex_);
  lastTurn_ = msOf(setup_.time.now());
}

void Keeper::attempted(std::int64_t collectTime, bool replay, const report::Delivery& delivery) {
  std::optional<std::string> line;
  // An accepted fresh upload that leaves more of its run to come changes
  // little that the run's end, moments later, does not write anyway; so a
  // run costs two writes, not one per upload. Should the run never end,
  // the next collection writes.
  bool quiet = false;
  {
    std::lock_guard lock(mutex_);
    platform::WallTime at = setup_.time.now();
    const std::int64_t now = msOf(at);
    // Other outcomes leave the upload times, failure details and counts alone, but a fresh one
    // still counts toward the end of its run below.
    const bool tried = delivery.outcome == report::Outcome::sent || delivery.outcome == report::Outcome::refused ||
                       delivery.outcome == report::Outcome::failed;
    if (tried) {
      UploadEnd end{now,
                    collectTime,
                    replay,
                    delivery.status,
                    classify(delivery.status, delivery.error.kind(), dateOffset(delivery.date, at)),
                    delivery.error.message()};
      const bool accepted = end.reason == Reason::accepted;
      if (!firstAttempt_) firstAttempt_ = now;
      if (accepted) {
        lastSuccess_ = now;
        count(now, replay ? &Counts::replayed : &Counts::uploaded, 1);
      } else {
        if (!replay) count(now, &Counts::failed, 1);
        lastFailure_ = end;
      }
      if (replay) {
        // The store hands out its oldest entry: while it stays, it is the
        // oldest; once taken, the next one's time is known only if this
        // run spooled it.
        auto it = std::find(spooledTimes_.begin(), spooledTimes_.end(), collectTime);
        if (accepted || delivery.outcome == report::Outcome::refused) {
          if (it != spooledTimes_.end()) spooledTimes_.erase(it);
          oldestReplayed_.reset();
        } else {
          oldestReplayed_ = collectTime;
        }
      } else if (collectTime >= runTime_) {
        if (collectTime > runTime_) {
          // A run the keeper has not seen collected (a test's queue).
          runTime_ = collectTime;
          // With 0 samples expected, the check at the end of this method passes on the first
          // upload that ends (1 >= 0), so such a run is reported at once.
          runSamples_ = 0;
          runEnded_ = runAccepted_ = 0;
          runFailure_.reset();
          latestRunFailed_ = false;
          runReported_ = false;
        }
        // An attempt that is the first of its run to end clears the previous verdict; after that,
        // one failure marks the run and later successes do not undo it.
        if (runEnded_ == 0) latestRunFailed_ = false;
        latestRunFailed_ = latestRunFailed_ || !accepted;
        if (accepted) ++runAccepted_;
        else runFailure_ = end;
      }
      quiet = accepted && !replay;
      lastUpload_ = std::move(end);
    }
    // Late uploads of an older run do not match and are not tallied. With 5 samples, the fifth end
    // yields the line, and runReported_ prevents a second one.
    if (!replay && collectTime == runTime_) {
      ++runEnded_;
      if (!runReported_ && runEnded_ >= runSamples_) line = runEndedLocked(now);
    }
  }
  if (quiet && !line) return;
  writeOut(std::move(line));
}

void Keeper::spooled(std::int64_t collectTime) {
  std::lock_guard lock(mutex_);
  count(msOf(setup_.time.now()), &Counts::spooled, 1);
  // Keeps the times ascending even when samples are spooled out of order; buildLocked() relies on
  // this when it indexes from the back.
  spooledTimes_.insert(std::upper_bound(spooledTimes_.begin(), spooledTimes_.end(), collectTime), collectTime);
}

void Keeper::spoolHolds(const spool::Holding& held) {
  std::lock_guard lock(mutex_);
  held_ = held;
}

void Keeper::routed(const std::optional<std::string>& proxy, std::optional<std::int64_t> offsetSeconds) {
  std::lock_guard lock(mutex_);
  proxy_ = proxy;
  offsetSeconds_ = offsetSeconds;
}

void Keeper::dropped(service::Loss /*why*/, std::uint64_t samples) {
  if (samples == 0) return;
  std::lock_guard lock(mutex_);
  count(msOf(setup_.time.now()), &Counts::dropped, samples);
}

void Keeper::reloaded(bool ok, std::string detail) {
  {
    std::lock_guard lock(mutex_);
    lastReload_ = Reload{msOf(setup_.time.now()), ok, std::move(detail)};
  }
  write();
}

void Keeper::write() { writeOut(std::nullopt); }

void Keeper::stopping() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  write();
}

std::optional<std::string> Keeper::runEndedLocked(std::int64_t nowMs) {
  runReported_ = true;
  // Also covers uploads that ended without an attempt. Those set no runFailure_, so if nothing
  // else failed the line does not mention them.
  const std::size_t failed = runEnded_ - std::min(runEnded_, runAccepted_);
  Record r = buildLocked(nowMs, held_);
  const std::optional<spool::Holding>& held = held_;
  const State state = stopping_ ? State::stopping : decide(factsOf(r, nowMs));
  std::string line = platform::formatRuntime("%s: %d uploads at %s accepted", stateName(state),
                                             static_cast<unsigned long long>(runAccepted_), clockText(runTime_));
  if (failed > 0 && runFailure_) {
    line += platform::formatRuntime(", %d failed (%s)", static_cast<unsigned long long>(failed),
                                    runFailure_->status != 0 ? platform::formatRuntime("%d, %s", runFailure_->status,
                                                                                       reasonName(runFailure_->reason))
                                                             : std::string(reasonName(runFailure_->reason)));
  }
  if (!held) line += "; no spool";
  else if (held->entries == 0) line += "; spool empty";
  else line += platform::formatRuntime("; spool holds %d samples", held->entries);
  return line;
}

Record Keeper::buildLocked(std::int64_t nowMs, const std::optional<spool::Holding>& held) const {
  Record r;
  r.version = setup_.version;
  r.pid = setup_.pid;
  r.startTime = startTime_;
  r.writeTime = nowMs;
  r.lastCollection = lastCollection_;
  r.firstAttempt = firstAttempt_;
  r.lastUpload = lastUpload_;
  r.lastSuccess = lastSuccess_;
  r.lastFailure = lastFailure_;
  r.lastHour = sum(nowMs, 60);
  r.lastTenMinutes = sum(nowMs, std::chrono::minutes(kRecentFailures).count());
  r.latestRunFailed = latestRunFailed_;
  if (held) {
    SpoolView v{held->entries, held->bytes, std::nullopt};
    std::optional<std::int64_t> oldest;
    // The list can be longer than the store once the store has dropped entries: with 5 times and 3
    // entries held, index 2 is the oldest left. With more entries than times, some are unknown
    // here, and only a replay that failed and stayed tells the oldest time.
    if (held->entries > 0 && held->entries <= spooledTimes_.size()) {
      // The store drops its oldest entries first.
      oldest = spooledTimes_[spooledTimes_.size() - held->entries];
    } else if (held->entries > 0) {
      oldest = oldestReplayed_;
    }
    // A collection time ahead of the clock gives age 0 instead of a negative one; 90,500 ms gives
    // 90.
    if (oldest) v.oldestAgeSeconds = std::max<std::int64_t>(0, (nowMs - *oldest) / 1000);
    r.spool = v;
  }
  r.proxy = proxy_;
  r.uploadOffsetSeconds = offsetSeconds_;
  // Runs with mutex_ held, so the probe must not call back into the keeper.
  if (handshakeProbe_) r.handshakes = handshakeProbe_();
  r.lastReload = lastReload_;
  return r;
}

Record Keeper::snapshot() {
  std::lock_guard lock(mutex_);
  const std::int64_t now = msOf(setup_.time.now());
  Record r = buildLocked(now, held_);
  r.state = stopping_ ? State::stopping : decide(factsOf(r, now));
  return r;
}

bool Keeper::progressing() {
  std::lock_guard lock(mutex_);
  const std::int64_t now = msOf(setup_.time.now());
  // Until the first collection, the time since the start is measured instead.
  const std::int64_t collectedAt = lastCollection_.value_or(startTime_);
  return now - collectedAt < std::chrono::milliseconds(kNoCollection).count() &&
         now - lastTurn_ < std::chrono::milliseconds(kReporterStall).count();
}

void Keeper::writeOut(std::optional<std::string> runLine) {
  // One writer at a time, so that an older record never replaces a newer
  // one and two writers never share the temporary file.
  std::unique_lock writing(writeMutex_);
  auto ok = platform::replaceFile(setup_.directory, kRecordName, toJson(snapshot()), kRecordMode);
  writing.unlock();
  RunSink sink;
  {
    std::lock_guard lock(mutex_);
    // Logged on a change only, so a directory that stays unwritable gives one error, not one per
    // write.
    if (!ok && !writeFailed_) {
      setup_.log.errorf("The state record cannot be written; -status will say the agent is not running: %s",
                        ok.error());
    } else if (ok && writeFailed_) {
      setup_.log.info("The state record is written again");
    }
    writeFailed_ = !ok;
    // Copied under the lock and called after its release, so the sink may call the keeper. The
    // line is passed on even when the file could not be written.
    sink = runSink_;
  }
  if (runLine && sink) sink(*runLine);
}

}  // namespace status
