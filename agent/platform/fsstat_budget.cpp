#include "platform/fsstat_budget.h"

#include <algorithm>
#include <condition_variable>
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

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// One run's mount points. Workers claim them in order; once the caller
// stops waiting the batch is closed and late answers go nowhere.
struct Batch {
  std::vector<std::string> mounts;
  std::vector<std::optional<FsStatBudget::Usage>> answers;
  std::size_t next = 0;  // first mount point not yet claimed
  std::size_t answered = 0;
  bool closed = false;
};

struct Worker {
  std::thread thread;
  bool finished = false;  // its loop has ended; the thread can be joined
  bool busy = false;      // inside a call; the fields below describe it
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
  std::condition_variable changed;  // to the caller: a batch is complete, or a worker has ended
  std::shared_ptr<Batch> batch;     // the run in progress, if any
  std::list<Worker> workers;        // stable addresses: each thread keeps a pointer to its entry
  std::size_t idle = 0;             // workers waiting for work
  bool stopping = false;
  // Mounts whose call outlived its run, with the time that call started.
  std::unordered_map<std::string, Clock::time_point> pending;

  std::mutex logMutex;
  Logger* log;  // null once the owner has gone; detached workers must not use it then

  bool hasWork() const { return batch && batch->next < batch->mounts.size(); }

  // Worker loop. The thread shares the state, so a worker still blocked in
  // a call when the owner goes away stays safe.
  static void serve(std::shared_ptr<State> s, Worker* w) {
    std::unique_lock lock(s->mutex);
    for (;;) {
      ++s->idle;
      s->wake.wait(lock, [&] { return s->stopping || s->hasWork(); });
      --s->idle;
      if (s->stopping) break;
      std::shared_ptr<Batch> b = s->batch;
      std::size_t i = b->next++;
      w->busy = true;
      w->batch = b;
      w->mount = b->mounts[i];
      w->since = Clock::now();
      lock.unlock();
      Usage answer = guardedCall(s->usage, w->mount);
      lock.lock();
      w->busy = false;
      w->batch.reset();
      if (!b->closed) {
        b->answers[i] = std::move(answer);
        if (++b->answered == b->mounts.size()) s->changed.notify_all();
      } else if (s->pending.erase(w->mount) != 0) {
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
    if (live - slow < poolSize && live < kMaxThreads) {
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

  // The two log lines below: under `logMutex`.
  void logStopped(const std::string& mount) {
    if (log)
      log->errorf("statfs of %s gave no answer within %d ms; it is left out until the call returns",
                  quoteText(mount, kQuotedPathLimit),
                  static_cast<long long>(budget.count()));
  }

  void logAnsweredAgain(const std::string& mount, Clock::duration took) const {
    if (log) log->infof("statfs of %s answered again after %d ms", quoteText(mount, kQuotedPathLimit), wholeMillis(took));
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
  State& s = *state_;
  std::lock_guard oneAtATime(s.calls);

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

  auto b = std::make_shared<Batch>();
  b->mounts.reserve(distinct.size());
  std::vector<std::size_t> askedAs(distinct.size(), kPending);
  std::vector<std::thread> ended;
  std::vector<std::string> stopped;
  std::unique_lock<std::mutex> logLock;
  std::size_t claimed = 0;
  {
    std::unique_lock lock(s.mutex);
    s.reap(ended);
    for (std::size_t d = 0; d < distinct.size(); ++d) {
      if (!s.pending.empty() && s.pending.contains(*distinct[d])) continue;  // its earlier call has not returned
      askedAs[d] = b->mounts.size();
      b->mounts.push_back(*distinct[d]);
    }
    b->answers.resize(b->mounts.size());

    if (!b->mounts.empty()) {
      const auto deadline = Clock::now() + s.budget;
      const auto slowAfter = s.budget / 8;
      s.batch = b;
      s.wake.notify_all();
      for (;;) {
        auto now = Clock::now();
        if (b->answered == b->mounts.size() || now >= deadline) break;
        auto check = s.staff(state_, now, slowAfter);
        s.changed.wait_until(lock, std::min(deadline, check));
      }
      b->closed = true;
      s.batch.reset();
      claimed = b->next;
      for (const auto& w : s.workers) {
        if (w.busy && w.batch == b) {
          s.pending.emplace(w.mount, w.since);
          stopped.push_back(w.mount);
        }
      }
      s.reap(ended);
      // Taken before the pool lock is let go, so that a call returning at
      // once cannot log its recovery ahead of this.
      if (!stopped.empty()) logLock = std::unique_lock(s.logMutex);
    }
  }
  for (const auto& m : stopped) s.logStopped(m);
  if (logLock) logLock.unlock();
  for (auto& t : ended) t.join();

  // The batch is closed: no worker writes its answers any more.
  std::vector<Usage> out;
  out.reserve(mountPoints.size());
  for (std::size_t k = 0; k < mountPoints.size(); ++k) {
    const std::string& m = mountPoints[k];
    std::size_t i = askedAs[distinctOf[k]];
    if (i == kPending) out.emplace_back(fail("statfs " + m + ": skipped, an earlier call has not returned"));
    else if (b->answers[i]) out.push_back(*b->answers[i]);
    else if (i >= claimed) out.emplace_back(fail("statfs " + m + ": not asked, no thread was free in time"));
    else out.emplace_back(fail("statfs " + m + ": no answer within " + std::to_string(s.budget.count()) + " ms"));
  }
  return out;
}

}  // namespace platform
