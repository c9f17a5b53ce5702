#include <algorithm>
#include <chrono>
#include <optional>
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

// The diskstats names of the disks holding the partitions, found by device
// number: a partition counts its disk, a device-mapper or md device the
// disks under it, a btrfs file system the disks under each of its member
// devices. Partitions this cannot place (no "self/mountinfo", a file
// system on no device it can find, such as zfs) come back in `byText`, to
// be placed by their device text once the counters are read.
struct DiskPlan {
  std::vector<std::string> byNumber;
  std::vector<std::string> byText;
};

namespace {

using Disks = std::vector<platform::DeviceNumber>;
using DiskSet = std::unordered_set<platform::DeviceNumber, platform::DeviceNumberHash>;

// Places mounted file systems on the disks that hold them.
class Placer {
 public:
  Placer(const platform::HostStats& stats, const platform::DiskNames& names) : stats_(stats), names_(names) {}

  // The disks holding the file system mounted from `source` with device
  // number `n`, each a diskstats name; nullopt when they cannot be found.
  std::optional<Disks> place(std::optional<platform::DeviceNumber> n, std::string_view fsType,
                             std::string_view source) const {
    // Major 0 is the kernel's number for file systems on no block device.
    if (n && n->major != 0 && names_.contains(*n)) return under(*n);
    if (fsType != "btrfs") return std::nullopt;
    auto members = stats_.btrfsDevices(source);
    if (!members) return std::nullopt;
    Disks out;
    for (const auto& m : *members)
      if (names_.contains(m))
        for (const auto& d : under(m)) out.push_back(d);
    if (out.empty()) return std::nullopt;
    return out;
  }

  // Whether `disk` is a loop device whose file lies on disks that are all
  // counted already: its traffic reaches them, and counts there.
  bool backedOnCounted(platform::DeviceNumber disk, const platform::MountTable& table, const DiskSet& counted) {
    auto file = stats_.loopBackingFile(disk);
    if (!file || !*file) return false;
    // The mount table is the proc root's, not the agent's own view of the
    // file system, so that this holds in a container too. Indexed once a
    // run, when the first loop device needs it: a node with hundreds of
    // loop devices and thousands of mounts would otherwise pass over the
    // table once per device.
    if (!index_) index_.emplace(table.lines());
    const platform::MountInfoLine* mount = index_->holding(**file);
    if (!mount) return false;
    auto disks = place(mount->device, mount->fsType, mount->source);
    return disks && std::all_of(disks->begin(), disks->end(), [&](auto d) { return counted.contains(d); });
  }

 private:
  // The disks under a device with a diskstats line; the device itself
  // when the tree cannot be read, as its own line still shows its traffic.
  Disks under(platform::DeviceNumber n) const {
    Disks out;
    if (auto disks = stats_.disksHolding(n))
      for (const auto& d : *disks)
        if (names_.contains(d)) out.push_back(d);
    if (out.empty()) out.push_back(n);
    return out;
  }

  const platform::HostStats& stats_;
  const platform::DiskNames& names_;
  std::optional<platform::MountIndex> index_;
};

}  // namespace

DiskPlan DiskCollector::plan(const std::vector<platform::MountLine>& partitions) const {
  DiskPlan out;
  auto table = stats_->mountTable();
  std::vector<std::optional<platform::DeviceNumber>> numbers(partitions.size());
  platform::DiskNames names;
  if (table) {
    std::vector<platform::MountedDevice> mounted;
    mounted.reserve(partitions.size());
    for (const auto& p : partitions) mounted.push_back(platform::MountedDevice{p.device, p.mountPoint});
    numbers = platform::matchDeviceNumbers(mounted, table->lines());
    if (auto n = stats_->diskNames()) names = std::move(*n);
  }
  Placer placer(*stats_, names);
  Disks counted;
  DiskSet countedSet;
  // A file system mounted many times (bind mounts in containers) is placed
  // once.
  DiskSet placed;
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    const auto& p = partitions[i];
    const auto& n = numbers[i];
    if (n && !placed.insert(*n).second) continue;
    auto disks = placer.place(n, p.fsType, p.device);
    if (!disks) {
      out.byText.push_back(p.device);
      continue;
    }
    for (const auto& d : *disks)
      if (countedSet.insert(d).second) counted.push_back(d);
  }
  for (const auto& d : counted) {
    if (table && placer.backedOnCounted(d, *table, countedSet)) continue;
    out.byNumber.push_back(names.at(d));
  }
  return out;
}

model::InputMetricPtr DiskCollector::Collect(std::int64_t collectTime) {
  auto m = std::make_shared<model::InputMetric>();
  m->CollectTime = collectTime;
  // Without the partition list there is neither a space figure nor a disk
  // to count traffic for.
  auto partitions = stats_->partitions();
  if (!partitions) return m;

  std::uint64_t diskTotal = 0, diskTotalUsed = 0;
  std::vector<std::string> mountPoints;
  mountPoints.reserve(partitions->size());
  for (const auto& p : *partitions) mountPoints.push_back(p.mountPoint);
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

  // Placed before the readings, so that the second follows the first by
  // the one second and nothing more.
  DiskPlan disks = plan(*partitions);

  auto last = stats_->diskStats();
  time_->sleepFor(std::chrono::seconds(1));
  auto next = stats_->diskStats();

  if (last && next) {
    // Each disk counts once however many of its partitions are mounted and
    // however many layers lie between.
    std::unordered_set<std::string> seen;
    Growth g;
    auto count = [&](const std::string& name) {
      if (!name.empty() && seen.insert(name).second) g.add(*last, *next, name);
    };
    for (const auto& name : disks.byNumber) count(name);
    // Text names are resolved against the names of both readings.
    for (const auto& dev : disks.byText) count(diskNameOf(dev, *last, *next));
    data["disk_read_bytes_rate"] = static_cast<double>(g.readBytes);
    data["disk_read_requests_rate"] = static_cast<double>(g.readCount);
    data["disk_write_bytes_rate"] = static_cast<double>(g.writeBytes);
    data["disk_write_requests_rate"] = static_cast<double>(g.writeCount);
  }

  m->Data = std::move(data);
  return m;
}

}  // namespace collectors
