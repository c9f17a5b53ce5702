#include "platform/fsstat_budget.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/escape.h"
#include "platform/log.h"
#include "platform/thread_name.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// One run's mount points. Workers claim them in order, those known to
// answer first; once the caller stops waiting the batch is closed and late
// answers go nowhere.
struct Batch {
  std::vector<std::string> mounts;
  std::vector<std::optional<FsStatBudget::Usage>> answers;
  std::vector<std::size_t> trusted, untried;  // indexes into mounts, in the order they are asked
  std::size_t nextTrusted = 0, nextUntried = 0;
  std::size_t untriedBusy = 0;  // calls in progress on untried mounts
  std::size_t answered = 0;
  bool closed = false;

  std::size_t claimed() const { return nextTrusted + nextUntried; }
};

struct Worker {
  std::thread thread;
  bool finished = false;  // its loop has ended; the thread can be joined
  bool busy = false;      // inside a call; the fields below describe it
  bool untried = false;   // on a mount not known to answer
  std::shared_ptr<Batch> batch;
  std::string mount;
  Clock::time_point since;
};

long long wholeMillis(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

FsStatBudget::Usage guardedCall(const FsStatBudget::UsageFn& usage, const std::string& mount) {
  // An exception must not end the process from a worker thread.
  try {
    return usage(mount);
  } catch (const std::exception& e) {
    return fail("statfs " + mount + ": " + e.what());
  } catch (...) {
    return fail("statfs " + mount + ": failed");
  }
}

}  // namespace

struct FsStatBudget::State {
  State(UsageFn u, Logger& l, std::chrono::milliseconds b, std::size_t p)
      : usage(std::move(u)), budget(b), poolSize(std::max<std::size_t>(p, 1)), log(&l) {}

  const UsageFn usage;
  const std::chrono::milliseconds budget;
  const std::size_t poolSize;

  std::mutex calls;  // one usages() at a time: there is one batch slot
  std::mutex mutex;
  std::condition_variable wake;     // to workers: work to claim, or stop
  std::condition_variable changed;  // to the caller: a batch is settled, or a worker has ended
  std::shared_ptr<Batch> batch;     // the run in progress, if any
  std::list<Worker> workers;        // stable addresses: each thread keeps a pointer to its entry
  std::size_t idle = 0;             // workers waiting for work
  bool stopping = false;
  // Mounts whose call outlived its run, with the time that call started:
  // each holds exactly one thread until the call returns.
  std::unordered_map<std::string, Clock::time_point> pending;

  // What the last runs learnt of each mount point; used under `calls` only.
  struct Record {
    std::uint64_t lastAsked = 0;  // run number, 0: never
    bool trusted = false;         // its last call answered within the budget
    bool leftOut = false;         // named as not asked, not measured since
  };
  std::unordered_map<std::string, Record> records;
  std::uint64_t runs = 0;

  std::mutex logMutex;
  Logger* log;  // null once the owner has gone; detached workers must not use it then

  std::size_t maxThreads() const { return kMaxHungThreads + poolSize; }

  // Under `mutex`. A mount not known to answer is claimed only while fewer
  // than kMaxHungThreads threads are parked on, or busy with, such mounts:
  // what remains is kept for the mounts known to answer.
  bool hasWork() const {
    if (!batch) return false;
    const Batch& b = *batch;
    if (b.nextTrusted < b.trusted.size()) return true;
    return b.nextUntried < b.untried.size() && pending.size() + b.untriedBusy < kMaxHungThreads;
  }

  // Under `mutex`: every claimed call has answered and nothing more can be
  // claimed now.
  bool settled(const Batch& b) const { return b.answered == b.claimed() && !hasWork(); }

  // Worker loop. The thread shares the state, so a worker still blocked in
  // a call when the owner goes away stays safe.
  static void serve(std::shared_ptr<State> s, Worker* w) {
    nameThisThread("statfs");
    std::unique_lock lock(s->mutex);
    for (;;) {
      ++s->idle;
      s->wake.wait(lock, [&] { return s->stopping || s->hasWork(); });
      --s->idle;
      if (s->stopping) break;
      std::shared_ptr<Batch> b = s->batch;
      std::size_t i = 0;
      if (b->nextTrusted < b->trusted.size()) {
        i = b->trusted[b->nextTrusted++];
        w->untried = false;
      } else {
        i = b->untried[b->nextUntried++];
        w->untried = true;
        ++b->untriedBusy;
      }
      w->busy = true;
      w->batch = b;
      w->mount = b->mounts[i];
      w->since = Clock::now();
      lock.unlock();
      Usage answer = guardedCall(s->usage, w->mount);
      lock.lock();
      w->busy = false;
      w->batch.reset();
      if (w->untried) --b->untriedBusy;
      // Room for an untried mount may have come free; a waiting worker takes it.
      if (s->idle > 0 && s->hasWork()) s->wake.notify_one();
      if (!b->closed) {
        b->answers[i] = std::move(answer);
        ++b->answered;
        if (s->batch == b && s->settled(*b)) s->changed.notify_all();
      } else if (s->pending.erase(w->mount) != 0) {
        // One thread fewer is parked: an untried mount may be claimable.
        if (s->idle > 0 && s->hasWork()) s->wake.notify_one();
        std::string mount = w->mount;
        Clock::duration took = Clock::now() - w->since;
        lock.unlock();
        {
          std::lock_guard l(s->logMutex);
          s->logAnsweredAgain(mount, took);
        }
        lock.lock();
      }
      // A thread freed from a stuck call leaves when others already wait.
      if (s->stopping || s->idle >= s->poolSize) break;
    }
    w->finished = true;
    s->changed.notify_all();
  }

  // Under `mutex`. Starts a worker when work is waiting that no thread is
  // free to take: every live worker is in a call, and enough of them have
  // been in it for `slowAfter` that they may be stuck. Returns when to
  // look again, or max() when no work waits.
  Clock::time_point staff(const std::shared_ptr<State>& self, Clock::time_point now, Clock::duration slowAfter) {
    if (!hasWork()) return Clock::time_point::max();
    std::size_t live = 0, busy = 0, slow = 0;
    // A worker yet to claim the waiting work may get stuck on it.
    Clock::time_point next = now + slowAfter;
    for (const auto& w : workers) {
      if (w.finished) continue;
      ++live;
      if (!w.busy) continue;
      ++busy;
      if (now - w.since >= slowAfter) ++slow;
      else next = std::min(next, w.since + slowAfter);
    }
    // Idle or just started: it will claim the work.
    if (busy < live) return next;
    if (live - slow < poolSize && live < maxThreads()) {
      workers.emplace_back();
      try {
        workers.back().thread = std::thread(&State::serve, self, &workers.back());
      } catch (const std::system_error&) {
        // No thread to be had: the waiting mounts go unasked this run.
        workers.pop_back();
      }
    }
    return next;
  }

  // Under `mutex`: moves out the threads of workers that have ended.
  void reap(std::vector<std::thread>& out) {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->finished) {
        out.push_back(std::move(it->thread));
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The log lines below: under `logMutex`.
  void logStopped(const std::string& mount) {
    if (log)
      log->errorf("statfs of %s gave no answer within %d ms; it is left out until the call returns",
                  quoteText(mount, kQuotedPathLimit), static_cast<long long>(budget.count()));
  }

  void logNotAsked(const std::string& mount, std::size_t parked) const {
    if (log)
      log->errorf(
          "statfs of \"%s\" was not asked: no thread was free for it (%d held by mounts that do not answer); it is "
          "left out until one is",
          mount, static_cast<long long>(parked));
  }

  void logAskedAgain(const std::string& mount) const {
    if (log) log->infof("statfs of \"%s\" was asked again and answered", mount);
  }

  void logAnsweredAgain(const std::string& mount, Clock::duration took) const {
    if (log)
      log->infof("statfs of %s answered again after %d ms", quoteText(mount, kQuotedPathLimit), wholeMillis(took));
  }
};

FsStatBudget::FsStatBudget(UsageFn usage, Logger& log, std::chrono::milliseconds budget, std::size_t poolSize)
    : state_(std::make_shared<State>(std::move(usage), log, budget, poolSize)) {}

FsStatBudget::~FsStatBudget() {
  State& s = *state_;
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    s.wake.notify_all();
    s.changed.wait_until(lock, Clock::now() + s.budget, [&] {
      return std::all_of(s.workers.begin(), s.workers.end(), [](const Worker& w) { return w.finished; });
    });
    // Entries stay in the list: a detached thread still points to its own.
    for (auto& w : s.workers) {
      if (w.finished) ended.push_back(std::move(w.thread));
      else w.thread.detach();
    }
  }
  for (auto& t : ended) t.join();
  std::lock_guard l(s.logMutex);
  s.log = nullptr;
}

std::vector<FsStatBudget::Usage> FsStatBudget::usages(const std::vector<std::string>& mountPoints) {
  constexpr std::size_t kPending = static_cast<std::size_t>(-1);
  // Lines naming mounts left out, per run: thousands of mounts must not
  // flood the log at once.
  constexpr std::size_t kNamedPerRun = 64;
  State& s = *state_;
  std::lock_guard oneAtATime(s.calls);
  const std::uint64_t run = ++s.runs;

  // A mount point listed twice is asked once, so that a stuck mount never
  // holds more than one thread.
  std::vector<std::size_t> distinctOf(mountPoints.size());
  std::vector<const std::string*> distinct;
  distinct.reserve(mountPoints.size());
  {
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(mountPoints.size());
    for (std::size_t k = 0; k < mountPoints.size(); ++k) {
      auto [it, added] = seen.try_emplace(mountPoints[k], distinct.size());
      if (added) distinct.push_back(&mountPoints[k]);
      distinctOf[k] = it->second;
    }
  }

  // The records of this run's mount points; those of mounts gone go.
  std::unordered_map<std::string, State::Record> records;
  records.reserve(distinct.size());
  for (const std::string* m : distinct) {
    auto old = s.records.find(*m);
    records.emplace(*m, old == s.records.end() ? State::Record{} : old->second);
  }
  s.records.swap(records);
  records.clear();

  auto b = std::make_shared<Batch>();
  b->mounts.reserve(distinct.size());
  std::vector<std::size_t> askedAs(distinct.size(), kPending);
  std::vector<State::Record*> recordOf;  // per batch index
  recordOf.reserve(distinct.size());
  std::vector<std::thread> ended;
  std::vector<std::string> stopped;
  std::vector<std::size_t> notAsked;  // batch indexes
  std::size_t parked = 0;
  std::unique_lock<std::mutex> logLock;
  {
    std::unique_lock lock(s.mutex);
    s.reap(ended);
    for (std::size_t d = 0; d < distinct.size(); ++d) {
      if (!s.pending.empty() && s.pending.contains(*distinct[d])) continue;  // its earlier call has not returned
      askedAs[d] = b->mounts.size();
      State::Record& r = s.records[*distinct[d]];
      (r.trusted ? b->trusted : b->untried).push_back(b->mounts.size());
      recordOf.push_back(&r);
      b->mounts.push_back(*distinct[d]);
    }
    b->answers.resize(b->mounts.size());
    // The mounts asked longest ago go first, so that when time or threads
    // run short each mount still has its turn.
    auto byLastAsked = [&](std::size_t x, std::size_t y) { return recordOf[x]->lastAsked < recordOf[y]->lastAsked; };
    std::stable_sort(b->trusted.begin(), b->trusted.end(), byLastAsked);
    std::stable_sort(b->untried.begin(), b->untried.end(), byLastAsked);

    if (!b->mounts.empty()) {
      const auto deadline = Clock::now() + s.budget;
      const auto slowAfter = s.budget / 8;
      s.batch = b;
      s.wake.notify_all();
      for (;;) {
        auto now = Clock::now();
        if (s.settled(*b) || now >= deadline) break;
        auto check = s.staff(state_, now, slowAfter);
        s.changed.wait_until(lock, std::min(deadline, check));
      }
      b->closed = true;
      s.batch.reset();
      for (const auto& w : s.workers) {
        if (w.busy && w.batch == b) {
          s.pending.emplace(w.mount, w.since);
          stopped.push_back(w.mount);
        }
      }
      parked = s.pending.size();
      s.reap(ended);
    }
    // Taken before the pool lock is let go, so that a call returning at
    // once cannot log its recovery ahead of this.
    logLock = std::unique_lock(s.logMutex);
  }

  // The batch is closed: no worker writes its answers any more.
  std::vector<std::size_t> askedAgain;
  std::size_t unnamed = 0;
  std::vector<bool> asked(b->mounts.size(), false);
  for (std::size_t k = 0; k < b->nextTrusted; ++k) asked[b->trusted[k]] = true;
  for (std::size_t k = 0; k < b->nextUntried; ++k) asked[b->untried[k]] = true;
  for (std::size_t i = 0; i < b->mounts.size(); ++i) {
    State::Record& r = *recordOf[i];
    if (!asked[i]) {
      // Named once; past a run's share of lines, in a later run.
      if (r.leftOut) continue;
      if (notAsked.size() < kNamedPerRun) {
        notAsked.push_back(i);
        r.leftOut = true;
      } else {
        ++unnamed;
      }
      continue;
    }
    r.lastAsked = run;
    r.trusted = b->answers[i].has_value();
    if (r.trusted && r.leftOut) askedAgain.push_back(i);
    // A mount that stopped answering is named by that line instead.
    r.leftOut = false;
  }
  for (const auto& m : stopped) s.logStopped(m);
  for (std::size_t i : notAsked) s.logNotAsked(b->mounts[i], parked);
  if (unnamed > 0 && s.log)
    s.log->errorf("statfs: %d more mount points were not asked; they are named in later runs",
                  static_cast<long long>(unnamed));
  for (std::size_t i : askedAgain) s.logAskedAgain(b->mounts[i]);
  logLock.unlock();
  for (auto& t : ended) t.join();

  std::vector<Usage> out;
  out.reserve(mountPoints.size());
  for (std::size_t k = 0; k < mountPoints.size(); ++k) {
    const std::string& m = mountPoints[k];
    std::size_t i = askedAs[distinctOf[k]];
    if (i == kPending) out.emplace_back(fail("statfs " + m + ": skipped, an earlier call has not returned"));
    else if (b->answers[i]) out.push_back(*b->answers[i]);
    else if (!asked[i]) out.emplace_back(fail("statfs " + m + ": not asked, no thread was free for it"));
    else out.emplace_back(fail("statfs " + m + ": no answer within " + std::to_string(s.budget.count()) + " ms"));
  }
  return out;
}

}  // namespace platform
