#pragma once
// statfs under a time budget. A mount that does not answer (a FUSE daemon
// that hangs, a dying device, an unreachable network server) can block
// statfs for ever; here the calls run on worker threads and the caller
// waits for all of one run's answers together at most `budget`.
//
// A call that outlives the budget keeps its thread: the mount is then
// pending, is not asked again until that call returns, and is logged once
// when it stops answering and once when it answers again. One hung mount
// point therefore holds one thread at most: a mount point listed twice is
// asked once per run, and a pending one is skipped without a thread.
//
// Threads stay bounded, and a few hung mounts cannot starve the healthy
// ones. Mounts whose last call answered within the budget ("trusted") are
// asked first. Any other mount is asked only while fewer than
// kMaxHungThreads threads are held by, or busy with, such mounts; the
// `poolSize` threads beyond that serve the trusted mounts. No more than
// kMaxHungThreads + poolSize threads exist in all, and the cap is reached
// only when that many mounts are hung. A mount that gets no thread in a run
// is left out and logged once, until it is measured again.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/hoststats.h"

namespace platform {

class Logger;

class FsStatBudget {
 public:
  using Usage = tl::expected<FsUsage, Error>;
  using UsageFn = std::function<Usage(const std::string& mountPoint)>;

  static constexpr std::chrono::milliseconds kDefaultBudget{2000};
  static constexpr std::size_t kDefaultPoolSize = 1;
  static constexpr std::size_t kMaxHungThreads = 16;

  // `usage` runs on the worker threads only and must be safe to call from
  // several at once. `log` must outlive this object (not its threads).
  FsStatBudget(UsageFn usage, Logger& log, std::chrono::milliseconds budget = kDefaultBudget,
               std::size_t poolSize = kDefaultPoolSize);
  // Waits up to the budget for calls still running; a thread whose call
  // has not returned by then is left to finish alone.
  ~FsStatBudget();
  FsStatBudget(const FsStatBudget&) = delete;
  FsStatBudget& operator=(const FsStatBudget&) = delete;

  // One answer per mount point, in order; a mount point listed twice is
  // asked once. Returns within about the budget. A mount that did not
  // answer in time, that is still pending from an earlier run, or that no
  // thread could be spared for gets an error. Within a run the mounts asked
  // longest ago go first. Concurrent calls are served one after the other.
  std::vector<Usage> usages(const std::vector<std::string>& mountPoints);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
