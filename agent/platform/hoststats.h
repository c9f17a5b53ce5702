#pragma once
// Host statistics from the kernel's proc file system and statfs.
//
// Parsing is kept apart from reading: the parse functions work on text
// and never touch the file system, and HostStats only opens files under
// the proc root it was given. statfs goes through FsStatSource so that a
// test can stand in for the kernel.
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

#include "platform/error.h"
#include "platform/log.h"
#include "platform/text.h"

namespace platform {

// ---- Processor times ("stat", first line) ---------------------------------

// Cumulative times of the all-processor line, in clock ticks. Only ratios
// of these are used, so the unit does not matter.
struct CpuTimes {
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  std::uint64_t steal = 0, guest = 0, guestNice = 0;  // 0 when the kernel does not give them
};

// Reads the first line only; it must start with "cpu" and carry at least
// seven times.
tl::expected<CpuTimes, Error> parseCpuTimes(std::string_view statText);

// ---- Memory ("meminfo") ----------------------------------------------------

struct MemReading {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // MemAvailable, else MemFree + Buffers + Cached
  std::uint64_t used = 0;       // total - available; 0 when available exceeds total
  double usedPercent = 0;       // within 0..100; 0 when total is 0
};

// Fails without MemTotal, or without MemAvailable and any of MemFree,
// Buffers and Cached, or on a value that does not parse.
tl::expected<MemReading, Error> parseMemInfo(std::string_view text);

// ---- Load ("loadavg") -----------------------------------------------------

struct LoadAvg {
  double load1 = 0, load5 = 0, load15 = 0;
};

tl::expected<LoadAvg, Error> parseLoadAvg(std::string_view text);

// ---- Interface counters ("net/dev") ----------------------------------------

struct NetInterface {
  std::string name;
  std::uint64_t bytesRecv = 0, packetsRecv = 0, bytesSent = 0, packetsSent = 0;
};

// Every interface, loopback included, in file order.
using NetInterfaces = std::vector<NetInterface>;

// Fails on a counter that does not parse, a line with fewer than 13
// counters, or when no interface line is present at all.
tl::expected<NetInterfaces, Error> parseNetDev(std::string_view text);

// ---- Partitions ("filesystems", "self/mounts") -----------------------------

// Disk file-system types: the lines not marked "nodev", plus zfs.
std::vector<std::string> parseFilesystems(std::string_view text);

struct MountLine {
  std::string device, mountPoint, fsType, options;
};

// Lines with fewer than four fields are skipped.
std::vector<MountLine> parseMounts(std::string_view text);

// Mount lines, in file order, whose device is not "none" and whose type
// is one of `diskTypes`.
std::vector<MountLine> selectPartitions(const std::vector<MountLine>& mounts,
                                        const std::vector<std::string>& diskTypes);

// ---- Disk counters ("diskstats") -------------------------------------------

struct DiskCounters {
  std::uint64_t readCount = 0, readBytes = 0, writeCount = 0, writeBytes = 0;
};

// Device name to counters. Lines with fewer than 14 fields, with a
// counter that does not parse, or with all eleven counters 0 are left out;
// a later line replaces an earlier one of the same name. Sectors are
// counted as 512 bytes.
using DiskStats = std::unordered_map<std::string, DiskCounters, TextHash, std::equal_to<>>;

DiskStats parseDiskStats(std::string_view text);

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

// The proc root: HOST_PROC when set and not empty, else "/proc".
std::string procRootFromEnvironment();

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
  explicit HostStats(std::string procRoot, FsStatSource& fs = systemFsStat(), ReadingReport report = {});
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

 private:
  class Failures;

  std::string path(std::string_view relative) const;
  template <class T>
  tl::expected<T, Error> noteOutcome(const std::string& path, tl::expected<T, Error> reading) const;

  std::string root_;
  FsStatSource* fs_;
  std::unique_ptr<Failures> failures_;
};

}  // namespace platform
