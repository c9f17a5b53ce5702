#pragma once
// The proc files' parsers: pure functions over a file's text that never
// touch the file system, so each is tested and fuzzed on plain strings.
// HostStats (hoststats.h) opens the files under the proc root and hands
// their text here; the block-device parsers are in blockdevs.h.
//
// A reading that lacks what it needs fails, with its reason, rather than
// giving a value that looks measured. A reason quotes the offending field
// escaped and cut short: it ends up in a log line.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.h"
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

// Disk file-system types: the lines not marked "nodev", plus zfs. Views
// into `text`.
std::vector<std::string_view> parseFilesystems(std::string_view text);

// The first four fields of one mount line, as views into the line.
struct MountFields {
  std::string_view device, mountPoint, fsType, options;
};

// Nothing for a line with fewer than four fields.
std::optional<MountFields> parseMountLine(std::string_view line);

// The processors "stat" lists: its lines "cpuN ..." (N a number), which
// follow the all-processor line "cpu ...". Nothing when there is none.
std::optional<int> parseStatProcessors(std::string_view statText);

struct MountLine {
  std::string device, mountPoint, fsType, options;
};

// Most disk mounts a mounts file may list: above the kernel's default
// limit of 100,000 mounts in one namespace, all of them disks.
inline constexpr std::size_t kMaxPartitions = std::size_t{1} << 17;

// The mount lines of `mountsText`, in file order, that have four fields, a
// device other than "none" and a type among `diskTypes`. The text is split
// in place: only these lines are copied out, so a mounts file full of
// other mounts costs no more than the file itself. More than
// kMaxPartitions of them fail the reading: no real host has so many, and
// each costs several times its short line.
tl::expected<std::vector<MountLine>, Error> selectPartitions(std::string_view mountsText,
                                                             const std::vector<std::string_view>& diskTypes);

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

}  // namespace platform
