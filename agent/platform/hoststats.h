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
#include <mutex>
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
  // one namespace) at 840 bytes a line: container nodes average 430 to 450
  // bytes, and their overlay lines (layer paths in the options) some 830.
  // A longer file is read up to the cap, and the mounts it names there are
  // measured: losing the last ones beats losing every disk figure.
  static constexpr std::size_t mounts = 80u << 20;
  // "self/mountinfo": the same mounts with their device numbers, ids and
  // optional fields, some 40 bytes more a line; read up to the cap too.
  static constexpr std::size_t mountinfo = 84u << 20;
  // "stat" read for its per-processor lines, which come right after the
  // first: 16,384 processors at 214 bytes. The long interrupt lines after
  // them are cut off unread.
  static constexpr std::size_t statProcessors = 4u << 20;
  // "diskstats": 80,000 block devices (SAN hosts with thousands of
  // multipath LUNs, their paths, partitions and device-mapper devices) at
  // 200 bytes a line.
  static constexpr std::size_t diskstats = 16u << 20;
};

// The proc root: HOST_PROC when set and not empty, else "/proc".
std::string procRootFromEnvironment();

// The sysfs root: HOST_SYS when set and not empty, else "/sys".
std::string sysRootFromEnvironment();

// The directory under which the host's file systems are seen: HOST_ROOT
// when set and not empty, else "/". An agent in a container reads the
// host's root mounted there (read-only) rather than its own.
std::string hostRootFromEnvironment();

// Where a mount point of the host's mount table is reached below
// `hostRoot`: the kernel's escapes undone (\040 a space), then joined
// ("/host" and "/data" give "/host/data", "/host" and "/" give "/host").
std::string pathBelowRoot(std::string_view hostRoot, std::string_view mountPoint);

// Number of processors in the calling thread's affinity mask, counted
// afresh; 1 when the mask cannot be read or is empty.
int affinityProcessorCount();

// The processors the load averages are divided by. With `hostProc` (the
// proc root is the host's, seen from a container) the load figures are
// the host's, so its processors count: the per-processor lines of
// <procRoot>/stat, not the few a pod's own affinity mask may allow; the
// mask's count when that file lists none. Otherwise the processors this
// process may run on.
int loadProcessorCount(const std::string& procRoot, bool hostProc);

// loadProcessorCount over the proc root from the environment (hostProc
// when HOST_PROC is set and not empty), taken on the first call and fixed
// afterwards: the agent's processor count for the life of the process.
int processorCount();

// Where the reader says why a proc file gave no reading. Empty: nowhere.
using ReadingReport = std::function<void(LogLevel level, std::string_view message)>;

// Reads the proc files afresh on every call. Its only state is which files
// are failing, kept so that a failure is reported once per file and reason
// (at warn) and once more when the file reads well again, rather than on
// every collection. One reader may serve several threads.
class HostStats {
 public:
  // With a `hostRoot` other than "/", the mount tables are those of the
  // host's first process ("1/mounts", "1/mountinfo" under the proc root):
  // a container's own ("self/...") list its mounts, not the host's. Each
  // mount point is then measured below `hostRoot` and nowhere else.
  explicit HostStats(std::string procRoot, FsStatSource& fs = systemFsStat(), ReadingReport report = {},
                     std::string sysRoot = "/sys", std::string hostRoot = "/");
  ~HostStats();

  tl::expected<CpuTimes, Error> cpuTimes() const;
  tl::expected<MemReading, Error> memory() const;
  tl::expected<LoadAvg, Error> loadAvg() const;
  tl::expected<NetInterfaces, Error> netInterfaces() const;
  // Fails when "filesystems" or "self/mounts" cannot be read.
  tl::expected<std::vector<MountLine>, Error> partitions() const;
  // statfs on the mount point (as the mounts file gives it) below the host
  // root. A failure is reported once per path and reason.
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

  // A mount table read up to its cap: the complete lines of what was read,
  // with one warning (per reader and file) the first time.
  tl::expected<std::string, Error> readMountTable(const std::string& path, std::size_t cap,
                                                  std::once_flag& warned) const;

  std::string root_;
  std::string sysRoot_;
  std::string hostRoot_;
  // "self/" on the host itself, "1/" below another host root.
  std::string mountsOf_;
  FsStatSource* fs_;
  std::unique_ptr<Failures> failures_;
  mutable std::once_flag mountsCapped_, mountinfoCapped_;
};

}  // namespace platform
