/*
 * Turns the text of Linux /proc files into typed readings; the callers pass the text in, and
 * nothing is read from disk here. Each parser walks a view of the text line by line and field by
 * field. Malformed figures are errors in the processor, memory, load and network parsers, while
 * the mount and disk parsers pass over lines that do not fit. parseFilesystems and parseMountLine
 * return views into their input, so that text must outlive the result; selectPartitions and
 * parseNetDev copy their strings.
 */
#include "platform/proc_parsers.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_set>

#include "platform/escape.h"
#include "platform/text.h"

namespace platform {
namespace {

// Lines of a text, the last one counted also without its line break.
std::size_t lineCount(std::string_view text) {
  // Needed before back(), which is undefined on an empty view. "a\nb" and "a\nb\n" both count as
  // 2.
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

// The counters of a "diskstats" line. Nothing when one does not parse (not
// a counters line) or all are 0 (a device that has done no input or output).
std::optional<DiskCounters> diskCounters(std::span<const std::string_view, 11> f) {
  std::uint64_t c[11] = {};
  bool allZero = true;
  for (std::size_t i = 0; i < f.size(); ++i) {
    auto v = parseUnsigned<std::uint64_t>(f[i]);
    if (!v) return std::nullopt;
    c[i] = *v;
    allZero = allZero && *v == 0;
  }
  if (allZero) return std::nullopt;
  // The kernel counts sectors of 512 bytes here whatever the device's own block size, so 8 sectors
  // become 4096 bytes.
  return DiskCounters{c[0], c[2] * 512, c[4], c[6] * 512};
}

}  // namespace

tl::expected<CpuTimes, Error> parseCpuTimes(std::string_view statText) {
  // "cpu" and ten times; any later ones are left unread.
  std::string_view f[11];
  const std::size_t n = takeFields(nextLine(statText), f);
  if (n == 0 || f[0].substr(0, 3) != "cpu") return fail(std::string("stat: first line is not a processor line"));
  // Eight fields are the label and seven times. Later times that an older kernel does not give
  // stay 0 from the initialised array.
  if (n < 8) return fail(std::string("stat: processor line has fewer than seven times"));
  std::uint64_t v[10] = {};
  for (std::size_t i = 1; i < n; ++i) {
    auto time = parseUnsigned<std::uint64_t>(f[i]);
    if (!time) return fail("stat: time " + quoteText(f[i]) + " is not a number");
    // The label takes f[0], so each time moves down by one: f[1] becomes v[0].
    v[i - 1] = *time;
  }
  CpuTimes t;
  t.user = v[0];
  t.nice = v[1];
  t.system = v[2];
  t.idle = v[3];
  t.iowait = v[4];
  t.irq = v[5];
  t.softirq = v[6];
  t.steal = v[7];
  t.guest = v[8];
  t.guestNice = v[9];
  return t;
}

tl::expected<MemReading, Error> parseMemInfo(std::string_view text) {
  std::optional<std::uint64_t> total, available, memFree, buffers, cached;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    std::size_t colon = line.find(':');
    // Only lines with exactly one colon are taken as a key and its value; others are skipped
    // without an error.
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) continue;
    std::string_view key = trimAsciiSpace(line.substr(0, colon));
    std::string value(trimAsciiSpace(line.substr(colon + 1)));
    for (std::size_t p; (p = value.find(" kB")) != std::string::npos;) value.erase(p, 3);
    auto n = parseUnsigned<std::uint64_t>(value);
    // The bound keeps the multiplication by 1024 from wrapping. A bad value fails the whole
    // reading, even under a key that is not used below.
    if (!n || *n > UINT64_MAX / 1024) return fail("meminfo: value of " + quoteText(key) + " is not a number");
    std::uint64_t bytes = *n * 1024;
    if (key == "MemTotal") total = bytes;
    else if (key == "MemAvailable") available = bytes;
    else if (key == "MemFree") memFree = bytes;
    else if (key == "Buffers") buffers = bytes;
    else if (key == "Cached") cached = bytes;
  }
  // Without these the share would be made up: no total, or 100 % used
  // because the free memory was never given.
  if (!total) return fail(std::string("meminfo: no MemTotal"));
  // MemAvailable alone is enough; without it the three older figures must all be there, since
  // their sum stands in for it.
  if (!available && !(memFree && buffers && cached))
    return fail(std::string("meminfo: neither MemAvailable nor MemFree, Buffers and Cached"));
  MemReading m;
  m.total = *total;
  // With MemTotal 1000 kB and MemAvailable 600 kB, 400 kB or 40 % is in use. Without MemAvailable,
  // 100 free, 20 of buffers and 30 cached make 150 kB available, so 850 kB or 85 % is in use.
  if (available) {
    m.available = *available;
  } else if (__builtin_add_overflow(*memFree, *buffers, &m.available) ||
             __builtin_add_overflow(m.available, *cached, &m.available)) {
    // The sum wrapped, so it is held at the largest value, and the used figure then comes out as
    // 0.
    m.available = UINT64_MAX;
  }
  // More available than there is: nothing is in use, not a wrapped figure.
  m.used = m.available <= m.total ? m.total - m.available : 0;
  // A total of 0 would divide by zero, so it reads as 0 %.
  m.usedPercent = m.total == 0 ? 0.0 : static_cast<double>(m.used) / static_cast<double>(m.total) * 100;
  return m;
}

tl::expected<LoadAvg, Error> parseLoadAvg(std::string_view text) {
  std::string_view f[3];
  // At most three fields are taken, so the process counts that follow the averages are never
  // parsed as numbers.
  const std::size_t n = takeFields(text, f);
  double v[3] = {};
  // A bad field is named before a missing one.
  for (std::size_t i = 0; i < n; ++i) {
    auto load = parseFiniteDouble(f[i]);
    if (!load) return fail("loadavg: " + quoteText(f[i]) + " is not a number");
    v[i] = *load;
  }
  if (n < 3) return fail(std::string("loadavg: fewer than three fields"));
  return LoadAvg{v[0], v[1], v[2]};
}

tl::expected<NetInterfaces, Error> parseNetDev(std::string_view text) {
  NetInterfaces out;
  // Allocated once: regrowth would hold two copies at its peak.
  out.reserve(lineCount(text));
  nextLine(text);  // two header lines
  nextLine(text);
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    // The last colon ends the name, because an alias such as "eth0:1" has one of its own. The
    // counters may follow it without a space.
    std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trimAsciiSpace(line.substr(0, colon));
    if (name.empty()) continue;
    std::uint64_t c[10] = {};
    std::size_t count = 0;
    std::string_view counters = line.substr(colon + 1);
    for (std::string_view f = nextField(counters); !f.empty(); f = nextField(counters), ++count) {
      auto n = parseUnsigned<std::uint64_t>(f);
      if (!n) return fail("net/dev: counter " + quoteText(f) + " of " + quoteText(name) + " is not a number");
      // Counters past the tenth are still checked and counted but not stored.
      if (count < 10) c[count] = *n;
    }
    if (count < 13) return fail("net/dev: line of " + quoteText(name) + " has fewer than 13 counters");
    // Receive columns come first and transmit columns start at index 8, so these are bytes and
    // packets received, then bytes and packets sent.
    out.push_back(NetInterface{std::string(name), c[0], c[1], c[8], c[9]});
  }
  if (out.empty()) return fail(std::string("net/dev: no interfaces"));
  return out;
}

std::vector<std::string_view> parseFilesystems(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    // "nodev" marks types without a block device and drops them, except zfs, which keeps its data
    // on disks although the kernel lists it so.
    if (line.substr(0, 5) == "nodev") {
      std::size_t tab = line.find('\t');
      if (tab != std::string_view::npos && line.find('\t', tab + 1) == std::string_view::npos &&
          line.substr(tab + 1) == "zfs")
        out.emplace_back("zfs");
      continue;
    }
    std::string_view type = trimAsciiSpace(line);
    if (!type.empty()) out.push_back(type);
  }
  return out;
}

std::optional<int> parseStatProcessors(std::string_view statText) {
  int n = 0;
  for (std::string_view rest = statText; !rest.empty();) {
    std::string_view line = nextLine(rest);
    // Counts "cpu0", "cpu1" and so on; the total line has a space after "cpu" and is left out. The
    // size test must come before line[3] is read.
    if (line.size() > 3 && line.substr(0, 3) == "cpu" && line[3] >= '0' && line[3] <= '9') ++n;
  }
  // No processor lines means the count is unknown, which is reported as nothing rather than as 0.
  if (n == 0) return std::nullopt;
  return n;
}

std::optional<MountFields> parseMountLine(std::string_view line) {
  std::string_view f[4];
  if (takeFields(line, f) < 4) return std::nullopt;
  return MountFields{f[0], f[1], f[2], f[3]};
}

tl::expected<std::vector<MountLine>, Error> selectPartitions(std::string_view mountsText,
                                                             const std::vector<std::string_view>& diskTypes) {
  // The set holds views into the strings behind diskTypes, which is enough as it lives only for
  // this call.
  const std::unordered_set<std::string_view> types(diskTypes.begin(), diskTypes.end());
  auto isPartition = [&](const std::optional<MountFields>& m) {
    return m && m->device != "none" && types.contains(m->fsType);
  };
  // Counted first so that the list is allocated once, at its final size.
  std::size_t count = 0;
  for (std::string_view rest = mountsText; !rest.empty();) count += isPartition(parseMountLine(nextLine(rest))) ? 1 : 0;
  // Checked before the list is allocated, so an oversized mount table costs no memory for copies.
  // Exactly kMaxPartitions mounts still pass.
  if (count > kMaxPartitions) return fail("self/mounts: more than " + std::to_string(kMaxPartitions) + " disk mounts");
  std::vector<MountLine> out;
  out.reserve(count);
  // The second pass must use the same test as the first, or the reserved size would no longer
  // match.
  for (std::string_view rest = mountsText; !rest.empty();) {
    if (auto m = parseMountLine(nextLine(rest)); isPartition(m))
      out.push_back(MountLine{std::string(m->device), std::string(m->mountPoint), std::string(m->fsType),
                              std::string(m->options)});
  }
  return out;
}

DiskStats parseDiskStats(std::string_view text) {
  DiskStats out;
  while (!text.empty()) {
    // Major, minor, name and eleven counters; newer kernels add more.
    std::string_view f[14];
    if (takeFields(nextLine(text), f) < 14) continue;
    // Skipping the three leading fields leaves exactly the eleven that diskCounters takes. If a
    // device name comes twice, the later line wins.
    if (auto d = diskCounters(std::span(f).subspan<3>())) out.insert_or_assign(std::string(f[2]), *d);
  }
  return out;
}

}  // namespace platform
