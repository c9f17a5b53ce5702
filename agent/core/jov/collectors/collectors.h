#pragma once
// The five host collectors. Each takes its readings through a HostStats
// reader and sleeps through a TimeSource, so tests can point them at a
// fixture tree and change it between the two readings of one call.
//
// A reading that fails leaves the metrics that depend on it out of the
// sample rather than inventing a value; every call still returns one
// sample with the collection time. A collector logs only when a reading it
// got cannot give a sound figure (once per reason, and once when readings
// are sound again), and the disk collector when a mount stops (and
// resumes) answering statfs.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jov/collectors/collector.h"
#include "jov/collectors/notes.h"
#include "platform/fsstat_budget.h"
#include "platform/hoststats.h"
#include "platform/log.h"
#include "platform/time.h"

namespace collectors {

using HostStatsPtr = std::shared_ptr<const platform::HostStats>;

// "cpu_util": busy share of processor time over one second. Left out
// when the times did not grow at all between the two readings, or grew by
// more than any host can run (a counter that jumped or wrapped); a single
// time that steps back counts as no time.
class CpuCollector final : public CollectorInterface {
 public:
  // Growth of all times together above this is not a measurement: 2^40
  // clock ticks are some 10^10 processor-seconds, beyond any host between
  // two readings a second apart, yet far below a jump by 2^63 or 2^64.
  static constexpr std::uint64_t kMaxTotalGrowth = std::uint64_t{1} << 40;

  CpuCollector(HostStatsPtr stats, platform::TimeSource& time, platform::Logger& log = *platform::disabledLogger())
      : stats_(std::move(stats)), time_(&time), notes_(log, "cpu_util") {}
  model::InputMetricPtr Collect(std::int64_t collectTime) override;

 private:
  HostStatsPtr stats_;
  platform::TimeSource* time_;
  ReadingNotes notes_;
};

// "mem_util": used share of memory. Left out when MemTotal is 0; 0 when
// more memory is available than there is, which is logged.
class MemCollector final : public CollectorInterface {
 public:
  explicit MemCollector(HostStatsPtr stats, platform::Logger& log = *platform::disabledLogger())
      : stats_(std::move(stats)), notes_(log, "mem_util") {}
  model::InputMetricPtr Collect(std::int64_t collectTime) override;

 private:
  HostStatsPtr stats_;
  ReadingNotes notes_;
};

struct DiskPlan;

// "disk_util" over all mounted disk file systems, and the read and write
// traffic over one second of the disks holding them, counting each disk
// present in both readings. The disks are found by device number through
// the block-device tree, so that LVM, dm-crypt, md RAID and /dev/root
// reach theirs, and a btrfs file system through its member devices; by
// the device text where neither is known. A loop device whose file lies on
// disks counted already is left out: its traffic counts there.
//
// All statfs calls of one Collect wait at most `statfsBudget` together; a
// mount that does not answer adds nothing to the space and is not asked
// again until its call returns. "disk_util" is left out when no mount
// could be measured (or none is mounted, or they report no space); the
// rates stay. `log` hears of such mounts and of a missing "disk_util".
class DiskCollector final : public CollectorInterface {
 public:
  DiskCollector(HostStatsPtr stats, platform::TimeSource& time, platform::Logger& log = *platform::disabledLogger(),
                std::chrono::milliseconds statfsBudget = platform::FsStatBudget::kDefaultBudget);
  model::InputMetricPtr Collect(std::int64_t collectTime) override;

 private:
  DiskPlan plan(const std::vector<platform::MountLine>& partitions) const;

  HostStatsPtr stats_;
  platform::TimeSource* time_;
  ReadingNotes notes_;
  platform::FsStatBudget statfs_;
};

// The four network rates over one second: each interface's growth, summed
// over the interfaces present in both readings.
class NetCollector final : public CollectorInterface {
 public:
  NetCollector(HostStatsPtr stats, platform::TimeSource& time) : stats_(std::move(stats)), time_(&time) {}
  model::InputMetricPtr Collect(std::int64_t collectTime) override;

 private:
  HostStatsPtr stats_;
  platform::TimeSource* time_;
};

// The three load averages divided by the processor count.
class LoadAvgCollector final : public CollectorInterface {
 public:
  LoadAvgCollector(HostStatsPtr stats, int processors) : stats_(std::move(stats)), processors_(processors) {}
  model::InputMetricPtr Collect(std::int64_t collectTime) override;

 private:
  HostStatsPtr stats_;
  int processors_;
};

// Makes the five collectors over one reader, one clock, one processor
// count and one channel for the disk collector.
class CollectorFactory {
 public:
  CollectorFactory(HostStatsPtr stats, platform::TimeSource& time, int processors,
                   platform::Logger& log = *platform::disabledLogger())
      : stats_(std::move(stats)), time_(time), processors_(processors), log_(log) {}

  // New instances, in collection order.
  std::vector<std::shared_ptr<CollectorInterface>> newList() const;

 private:
  HostStatsPtr stats_;
  platform::TimeSource& time_;
  int processors_;
  platform::Logger& log_;
};

// The disk that holds a mounted device, as named in "diskstats". The
// device text loses a leading "/dev/"; a partition name maps to its disk
// when the disk is a diskstats name (sda1 and sda10 to sda, nvme0n1p1 to
// nvme0n1, mmcblk0p2 to mmcblk0); otherwise the name stands for itself.
// Returns the empty text when the device text leaves no name.
std::string diskNameOf(std::string_view device, const platform::DiskStats& a, const platform::DiskStats& b);

}  // namespace collectors
