#include <chrono>
#include <unordered_set>

#include "jov/collectors/collectors.h"
#include "jov/collectors/counter.h"

namespace collectors {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether either reading lists a disk of that name.
bool inDiskStats(std::string_view name, const platform::DiskStats& a, const platform::DiskStats& b) {
  return a.find(name) != a.end() || b.find(name) != b.end();
}

struct Growth {
  std::uint64_t readBytes = 0, readCount = 0, writeBytes = 0, writeCount = 0;

  // A disk missing from either reading (no input or output yet, or it came
  // or went in between) adds nothing.
  void add(const platform::DiskStats& a, const platform::DiskStats& b, const std::string& name) {
    auto before = a.find(name), after = b.find(name);
    if (before == a.end() || after == b.end()) return;
    const auto &x = before->second, &y = after->second;
    readBytes += counterGrowth(x.readBytes, y.readBytes);
    readCount += counterGrowth(x.readCount, y.readCount);
    writeBytes += counterGrowth(x.writeBytes, y.writeBytes);
    writeCount += counterGrowth(x.writeCount, y.writeCount);
  }
};

}  // namespace

std::string diskNameOf(std::string_view device, const platform::DiskStats& a, const platform::DiskStats& b) {
  std::string_view d = device;
  if (d.size() >= 5 && d.substr(0, 5) == "/dev/") d.remove_prefix(5);
  if (d.empty()) return {};

  std::size_t k = d.size();
  while (k > 0 && isDigit(d[k - 1])) --k;
  if (k < d.size() && k > 0) {
    // sda1, sda10, vda1, xvda1: the disk name does not end in a digit.
    std::string_view disk = d.substr(0, k);
    if (inDiskStats(disk, a, b)) return std::string(disk);
    // nvme0n1p1, mmcblk0p2: a disk name ending in a digit takes "p" before
    // the partition number.
    if (k >= 2 && d[k - 1] == 'p' && isDigit(d[k - 2])) {
      disk = d.substr(0, k - 1);
      if (inDiskStats(disk, a, b)) return std::string(disk);
    }
  }
  // A whole disk mounted directly, or a device without counters (device
  // mapper, zfs datasets), which adds nothing to the rates.
  return std::string(d);
}

DiskCollector::DiskCollector(HostStatsPtr stats, platform::TimeSource& time, platform::Logger& log,
                             std::chrono::milliseconds statfsBudget)
    : stats_(std::move(stats)),
      time_(&time),
      notes_(log, "disk_util"),
      statfs_([stats = stats_](const std::string& mountPoint) { return stats->usage(mountPoint); }, log, statfsBudget) {
}

model::InputMetricPtr DiskCollector::Collect(std::int64_t collectTime) {
  auto m = std::make_shared<model::InputMetric>();
  m->CollectTime = collectTime;
  // Without the partition list there is neither a space figure nor a disk
  // to count traffic for.
  auto partitions = stats_->partitions();
  if (!partitions) return m;

  std::uint64_t diskTotal = 0, diskTotalUsed = 0;
  std::vector<std::string> devices, mountPoints;
  for (auto& p : *partitions) {
    devices.push_back(std::move(p.device));
    mountPoints.push_back(std::move(p.mountPoint));
  }
  // Every partition counts in the space, also a device mounted twice; one
  // whose statistics cannot be read, or not within the budget, adds nothing.
  std::size_t measured = 0;
  for (const auto& u : statfs_.usages(mountPoints)) {
    if (!u) continue;
    ++measured;
    diskTotal += u->total;
    diskTotalUsed += u->used;
  }

  model::MetricDataMap data;
  // Without a measured space there is no share to give: 0 would read as
  // empty disks.
  if (mountPoints.empty()) {
    notes_.odd("left out: no disk file system is mounted");
  } else if (measured == 0) {
    notes_.odd("left out: no mounted disk file system could be measured");
  } else if (diskTotal == 0) {
    notes_.odd("left out: the measured disk file systems report no space");
  } else {
    data["disk_util"] = static_cast<double>(diskTotalUsed) / static_cast<double>(diskTotal) * 100;
    notes_.sound();
  }

  auto last = stats_->diskStats();
  time_->sleepFor(std::chrono::seconds(1));
  auto next = stats_->diskStats();

  if (last && next) {
    // Disk names are resolved against the names of both readings; each disk
    // counts once however many of its partitions are mounted.
    std::unordered_set<std::string> seen;
    Growth g;
    for (const auto& dev : devices) {
      std::string name = diskNameOf(dev, *last, *next);
      if (name.empty() || !seen.insert(name).second) continue;
      g.add(*last, *next, name);
    }
    data["disk_read_bytes_rate"] = static_cast<double>(g.readBytes);
    data["disk_read_requests_rate"] = static_cast<double>(g.readCount);
    data["disk_write_bytes_rate"] = static_cast<double>(g.writeBytes);
    data["disk_write_requests_rate"] = static_cast<double>(g.writeCount);
  }

  m->Data = std::move(data);
  return m;
}

}  // namespace collectors
