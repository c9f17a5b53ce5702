#pragma once
// Host statistics from the kernel's proc file system, sysfs's block-device
// tree and statfs.
//
// Parsing is kept apart from reading: the parse functions
// (proc_parsers.h, blockdevs.h) work on text and never touch the file
// system, and HostStats only opens files under the proc and sysfs roots it
// was given. statfs goes through FsStatSource so that a test can stand in
// for the kernel.
//
// A reading that lacks what it needs fails, with its reason, rather than
// giving a value that looks measured.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "platform/blockdevs.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/proc_parsers.h"

namespace platform {

// ---- File-system usage (statfs) ---------------------------------------------

struct FsStats {
  std::uint64_t blockSize = 0;   // f_bsize
  std::uint64_t blocks = 0;      // f_blocks
  std::uint64_t freeBlocks = 0;  // f_bfree (reserved blocks included)
  std::uint64_t files = 0;       // f_files
  std::uint64_t freeFiles = 0;   // f_ffree
};

struct FsUsage {
  std::uint64_t total = 0;
  std::uint64_t used = 0;  // blocks reserved for the superuser count as free
};

FsUsage usageOf(const FsStats& s);

class FsStatSource {
 public:
  virtual ~FsStatSource() = default;
  virtual tl::expected<FsStats, Error> statfs(const std::string& path) = 0;
};

// The kernel's statfs.
FsStatSource& systemFsStat();

// ---- The reader -------------------------------------------------------------

// How many bytes of each proc file are read. Each fits the largest real
// hosts with room to spare; a longer file is refused rather than read in
// full, so a crafted proc root costs little memory.
struct ProcFileCaps {
  // "stat": only its first line is read, the all-processor line: "cpu"
  // and ten times of at most 20 digits is 214 bytes, however many
  // processors the host has (the per-processor lines after it go unread).
  static constexpr std::size_t stat = 4u << 10;
  // "meminfo": some 60 lines of under 40 bytes, about 2.5 KiB on any host.
  static constexpr std::size_t meminfo = 64u << 10;
  // "loadavg": one line of under 100 bytes.
  static constexpr std::size_t loadavg = 4u << 10;
  // "net/dev": 65,536 interfaces (thousands of VLANs, veth pairs or
  // tunnels) at 256 bytes a line, all counters large.
  static constexpr std::size_t netDev = 16u << 20;
  // "filesystems": under a hundred types of some 15 bytes.
  static constexpr std::size_t filesystems = 64u << 10;
  // "self/mounts": 100,000 mounts (the kernel's default fs.mount-max for
  // one namespace) at 167 bytes a line on average, about 2.5 times that of
  // a plain server and room for container hosts' long overlay lines.
  static constexpr std::size_t mounts = 16u << 20;
  // "self/mountinfo": the same mounts with their device numbers, ids and
  // optional fields, about 1.5 times as long a line.
  static constexpr std::size_t mountinfo = 24u << 20;
  // "diskstats": 80,000 block devices (SAN hosts with thousands of
  // multipath LUNs, their paths, partitions and device-mapper devices) at
  // 200 bytes a line.
  static constexpr std::size_t diskstats = 16u << 20;
};

// The proc root: HOST_PROC when set and not empty, else "/proc".
std::string procRootFromEnvironment();

// The sysfs root: HOST_SYS when set and not empty, else "/sys".
std::string sysRootFromEnvironment();

// Number of processors in the calling thread's affinity mask, counted
// afresh; 1 when the mask cannot be read or is empty.
int affinityProcessorCount();

// affinityProcessorCount() taken on the first call and fixed afterwards:
// the agent's processor count for the life of the process.
int processorCount();

// Where the reader says why a proc file gave no reading. Empty: nowhere.
using ReadingReport = std::function<void(LogLevel level, std::string_view message)>;

// Reads the proc files afresh on every call. Its only state is which files
// are failing, kept so that a failure is reported once per file and reason
// (at warn) and once more when the file reads well again, rather than on
// every collection. One reader may serve several threads.
class HostStats {
 public:
  explicit HostStats(std::string procRoot, FsStatSource& fs = systemFsStat(), ReadingReport report = {},
                     std::string sysRoot = "/sys");
  ~HostStats();

  tl::expected<CpuTimes, Error> cpuTimes() const;
  tl::expected<MemReading, Error> memory() const;
  tl::expected<LoadAvg, Error> loadAvg() const;
  tl::expected<NetInterfaces, Error> netInterfaces() const;
  // Fails when "filesystems" or "self/mounts" cannot be read.
  tl::expected<std::vector<MountLine>, Error> partitions() const;
  tl::expected<FsUsage, Error> usage(const std::string& mountPoint) const;
  // Fails when "diskstats" cannot be read.
  tl::expected<DiskStats, Error> diskStats() const;
  // "self/mountinfo": the device number of every mount. Fails when the
  // file cannot be read.
  tl::expected<MountTable, Error> mountTable() const;
  // The "diskstats" names by device number. Fails when the file cannot be read.
  tl::expected<DiskNames, Error> diskNames() const;
  // The disks holding a device, from the block-device tree under the sysfs
  // root. A failure is reported under the device's entry there
  // ("<sysfs>/dev/block/M:m").
  tl::expected<std::vector<DeviceNumber>, Error> disksHolding(DeviceNumber device) const;
  // The member devices of the btrfs file system mounted from `source`
  // (see platform::btrfsDevices). A failure is reported under
  // "<sysfs>/fs/btrfs for <source>".
  tl::expected<std::vector<DeviceNumber>, Error> btrfsDevices(std::string_view source) const;
  // The file behind a loop device (see platform::loopBackingFile). A
  // failure is reported under "<sysfs>/dev/block/M:m/loop/backing_file".
  tl::expected<std::optional<std::string>, Error> loopBackingFile(DeviceNumber device) const;

 private:
  class Failures;

  std::string path(std::string_view relative) const;
  std::string sysPath(std::string_view relative) const;
  template <class T>
  tl::expected<T, Error> noteOutcome(const std::string& path, tl::expected<T, Error> reading) const;

  std::string root_;
  std::string sysRoot_;
  FsStatSource* fs_;
  std::unique_ptr<Failures> failures_;
};

}  // namespace platform
