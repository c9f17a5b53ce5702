#include "platform/hoststats.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/escape.h"
#include "platform/files.h"
#include "platform/text.h"

namespace platform {
namespace {

// Calls f(field) for each run of non-space characters; stops early when
// f returns false.
template <class F>
void forEachField(std::string_view s, F&& f) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    while (i < n && isAsciiSpace(s[i])) ++i;
    if (i == n) break;
    std::size_t start = i;
    while (i < n && !isAsciiSpace(s[i])) ++i;
    if (!f(s.substr(start, i - start))) return;
  }
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  forEachField(s, [&](std::string_view f) {
    out.push_back(f);
    return true;
  });
  return out;
}

// Calls f(line) for each line, without its line break.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!f(line)) return;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// An unsigned decimal integer filling the whole text.
std::optional<std::uint64_t> parseU64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A finite decimal number filling the whole text.
std::optional<double> parseDouble(std::string_view s) {
  double v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A field quoted for an error text, escaped and cut short: the text ends
// up in a log line, and a bad field can be as long as the file.
std::string quoted(std::string_view s) { return quoteText(s); }

// Reads up to the first line break (or the end): "stat" can be long on
// hosts with many processors and interrupts, and only its first line is used.
tl::expected<std::string, Error> readFirstLine(const std::string& path, std::size_t cap) {
  auto r = readFile(path, ReadExtent::firstLine, cap);
  if (!r) return tl::unexpected(r.error());
  return std::move(*r);
}

tl::expected<std::string, Error> readText(const std::string& path, std::size_t cap) {
  auto r = readFile(path, ReadExtent::wholeFile, cap);
  if (!r) return tl::unexpected(r.error());
  return std::move(*r);
}

// Lines of a text, the last one counted also without its line break.
std::size_t lineCount(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

class SystemFsStat final : public FsStatSource {
 public:
  tl::expected<FsStats, Error> statfs(const std::string& path) override {
    struct statfs s;
    int rc;
    do {
      rc = ::statfs(path.c_str(), &s);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail("statfs " + path + ": " + errnoText(errno));
    FsStats out;
    out.blockSize = static_cast<std::uint64_t>(s.f_bsize);
    out.blocks = static_cast<std::uint64_t>(s.f_blocks);
    out.freeBlocks = static_cast<std::uint64_t>(s.f_bfree);
    out.files = static_cast<std::uint64_t>(s.f_files);
    out.freeFiles = static_cast<std::uint64_t>(s.f_ffree);
    return out;
  }
};

int countAffinity() {
  // Start with the usual mask size and grow it for hosts with more
  // processors than it holds (the call fails with EINVAL then).
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return 1;
    std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      int n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return n > 0 ? n : 1;
    }
    int e = errno;
    CPU_FREE(set);
    if (e != EINVAL) return 1;
  }
  return 1;
}

}  // namespace

// ---- parsing ------------------------------------------------------------------

tl::expected<CpuTimes, Error> parseCpuTimes(std::string_view statText) {
  std::string_view line = statText.substr(0, statText.find('\n'));
  auto f = fields(line);
  if (f.empty() || f[0].substr(0, 3) != "cpu") return fail(std::string("stat: first line is not a processor line"));
  if (f.size() < 8) return fail(std::string("stat: processor line has fewer than seven times"));
  std::uint64_t v[10] = {};
  for (std::size_t i = 1; i < f.size() && i <= 10; ++i) {
    auto n = parseU64(f[i]);
    if (!n) return fail("stat: time " + quoted(f[i]) + " is not a number");
    v[i - 1] = *n;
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
  std::string error;
  forEachLine(text, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) return true;
    std::string_view key = trimAsciiSpace(line.substr(0, colon));
    std::string value(trimAsciiSpace(line.substr(colon + 1)));
    for (std::size_t p; (p = value.find(" kB")) != std::string::npos;) value.erase(p, 3);
    auto n = parseU64(value);
    if (!n || *n > UINT64_MAX / 1024) {
      error = "meminfo: value of " + quoted(key) + " is not a number";
      return false;
    }
    std::uint64_t bytes = *n * 1024;
    if (key == "MemTotal") total = bytes;
    else if (key == "MemAvailable") available = bytes;
    else if (key == "MemFree") memFree = bytes;
    else if (key == "Buffers") buffers = bytes;
    else if (key == "Cached") cached = bytes;
    return true;
  });
  if (!error.empty()) return fail(error);
  // Without these the share would be made up: no total, or 100 % used
  // because the free memory was never given.
  if (!total) return fail(std::string("meminfo: no MemTotal"));
  if (!available && !(memFree && buffers && cached))
    return fail(std::string("meminfo: neither MemAvailable nor MemFree, Buffers and Cached"));
  MemReading m;
  m.total = *total;
  if (available) {
    m.available = *available;
  } else if (__builtin_add_overflow(*memFree, *buffers, &m.available) ||
             __builtin_add_overflow(m.available, *cached, &m.available)) {
    m.available = UINT64_MAX;
  }
  // More available than there is: nothing is in use, not a wrapped figure.
  m.used = m.available <= m.total ? m.total - m.available : 0;
  m.usedPercent = m.total == 0 ? 0.0 : static_cast<double>(m.used) / static_cast<double>(m.total) * 100;
  return m;
}

tl::expected<LoadAvg, Error> parseLoadAvg(std::string_view text) {
  double v[3] = {};
  std::size_t got = 0;
  std::string error;
  forEachField(text, [&](std::string_view f) {
    auto n = parseDouble(f);
    if (!n) {
      error = "loadavg: " + quoted(f) + " is not a number";
      return false;
    }
    v[got++] = *n;
    return got < 3;
  });
  if (!error.empty()) return fail(error);
  if (got < 3) return fail(std::string("loadavg: fewer than three fields"));
  return LoadAvg{v[0], v[1], v[2]};
}

tl::expected<NetInterfaces, Error> parseNetDev(std::string_view text) {
  NetInterfaces out;
  // Allocated once: regrowth would hold two copies at its peak.
  out.reserve(lineCount(text));
  int lineNo = 0;
  std::string error;
  forEachLine(text, [&](std::string_view line) {
    if (++lineNo <= 2) return true;  // two header lines
    std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) return true;
    std::string_view name = trimAsciiSpace(line.substr(0, colon));
    if (name.empty()) return true;
    std::uint64_t c[10] = {};
    std::size_t count = 0;
    forEachField(line.substr(colon + 1), [&](std::string_view f) {
      auto n = parseU64(f);
      if (!n) {
        error = "net/dev: counter " + quoted(f) + " of " + quoted(name) + " is not a number";
        return false;
      }
      if (count < 10) c[count] = *n;
      ++count;
      return true;
    });
    if (!error.empty()) return false;
    if (count < 13) {
      error = "net/dev: line of " + quoted(name) + " has fewer than 13 counters";
      return false;
    }
    out.push_back(NetInterface{std::string(name), c[0], c[1], c[8], c[9]});
    return true;
  });
  if (!error.empty()) return fail(error);
  if (out.empty()) return fail(std::string("net/dev: no interfaces"));
  return out;
}

std::vector<std::string_view> parseFilesystems(std::string_view text) {
  std::vector<std::string_view> out;
  forEachLine(text, [&](std::string_view line) {
    if (line.substr(0, 5) == "nodev") {
      std::size_t tab = line.find('\t');
      if (tab != std::string_view::npos && line.find('\t', tab + 1) == std::string_view::npos &&
          line.substr(tab + 1) == "zfs")
        out.emplace_back("zfs");
      return true;
    }
    std::string_view type = trimAsciiSpace(line);
    if (!type.empty()) out.push_back(type);
    return true;
  });
  return out;
}

std::optional<MountFields> parseMountLine(std::string_view line) {
  std::string_view f[4];
  std::size_t n = 0;
  forEachField(line, [&](std::string_view field) {
    f[n++] = field;
    return n < 4;
  });
  if (n < 4) return std::nullopt;
  return MountFields{f[0], f[1], f[2], f[3]};
}

tl::expected<std::vector<MountLine>, Error> selectPartitions(std::string_view mountsText,
                                                             const std::vector<std::string_view>& diskTypes) {
  const std::unordered_set<std::string_view> types(diskTypes.begin(), diskTypes.end());
  auto isPartition = [&](const std::optional<MountFields>& m) {
    return m && m->device != "none" && types.contains(m->fsType);
  };
  // Counted first so that the list is allocated once, at its final size.
  std::size_t count = 0;
  forEachLine(mountsText, [&](std::string_view line) {
    count += isPartition(parseMountLine(line)) ? 1 : 0;
    return true;
  });
  if (count > kMaxPartitions) return fail("self/mounts: more than " + std::to_string(kMaxPartitions) + " disk mounts");
  std::vector<MountLine> out;
  out.reserve(count);
  forEachLine(mountsText, [&](std::string_view line) {
    if (auto m = parseMountLine(line); isPartition(m))
      out.push_back(MountLine{std::string(m->device), std::string(m->mountPoint), std::string(m->fsType),
                              std::string(m->options)});
    return true;
  });
  return out;
}

DiskStats parseDiskStats(std::string_view text) {
  DiskStats out;
  forEachLine(text, [&](std::string_view line) {
    std::string_view f[14];
    std::size_t n = 0;
    forEachField(line, [&](std::string_view field) {
      f[n++] = field;
      return n < 14;
    });
    if (n < 14) return true;
    std::uint64_t c[11];
    bool allZero = true;
    for (int i = 0; i < 11; ++i) {
      auto v = parseU64(f[3 + i]);
      if (!v) return true;  // not a counters line
      c[i] = *v;
      allZero = allZero && *v == 0;
    }
    if (allZero) return true;
    DiskCounters d;
    d.readCount = c[0];
    d.readBytes = c[2] * 512;
    d.writeCount = c[4];
    d.writeBytes = c[6] * 512;
    out.insert_or_assign(std::string(f[2]), d);
    return true;
  });
  return out;
}

FsUsage usageOf(const FsStats& s) {
  FsUsage u;
  u.total = s.blocks * s.blockSize;
  u.used = (s.blocks - s.freeBlocks) * s.blockSize;
  if (s.files < s.freeFiles) u.used = 0;
  return u;
}

FsStatSource& systemFsStat() {
  static SystemFsStat instance;
  return instance;
}

std::string procRootFromEnvironment() {
  const char* v = std::getenv("HOST_PROC");
  if (v && *v) return v;
  return "/proc";
}

std::string sysRootFromEnvironment() {
  const char* v = std::getenv("HOST_SYS");
  if (v && *v) return v;
  return "/sys";
}

int affinityProcessorCount() { return countAffinity(); }

int processorCount() {
  static const int n = countAffinity();
  return n;
}

// ---- reading --------------------------------------------------------------------

// Which files are failing, and for which reasons, since they last read well.
class HostStats::Failures {
 public:
  explicit Failures(ReadingReport report) : report_(std::move(report)) {}

  void failed(const std::string& path, const std::string& reason) {
    if (!report_) return;
    {
      std::lock_guard lock(mutex_);
      auto& reasons = failing_[path];
      if (reasons.size() >= kReasonsPerFile || std::find(reasons.begin(), reasons.end(), reason) != reasons.end())
        return;
      reasons.push_back(reason);
    }
    report_(LogLevel::warn, "no reading from " + path + ": " + reason);
  }

  void succeeded(const std::string& path) {
    if (!report_) return;
    {
      std::lock_guard lock(mutex_);
      if (failing_.empty() || failing_.erase(path) == 0) return;
    }
    report_(LogLevel::warn, path + " reads well again");
  }

 private:
  // A file whose reason keeps changing is reported a few times, not every
  // minute, and its record stays small.
  static constexpr std::size_t kReasonsPerFile = 8;

  ReadingReport report_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::string>> failing_;
};

HostStats::HostStats(std::string procRoot, FsStatSource& fs, ReadingReport report, std::string sysRoot)
    : root_(std::move(procRoot)),
      sysRoot_(std::move(sysRoot)),
      fs_(&fs),
      failures_(std::make_unique<Failures>(std::move(report))) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  while (sysRoot_.size() > 1 && sysRoot_.back() == '/') sysRoot_.pop_back();
}

HostStats::~HostStats() = default;

template <class T>
tl::expected<T, Error> HostStats::noteOutcome(const std::string& path, tl::expected<T, Error> reading) const {
  if (reading) failures_->succeeded(path);
  else failures_->failed(path, reading.error().message());
  return reading;
}

std::string HostStats::path(std::string_view relative) const {
  std::string p = root_ == "/" ? std::string() : root_;
  p += '/';
  p += relative;
  return p;
}

tl::expected<CpuTimes, Error> HostStats::cpuTimes() const {
  std::string p = path("stat");
  return noteOutcome(
      p, readFirstLine(p, ProcFileCaps::stat).and_then([](const std::string& t) { return parseCpuTimes(t); }));
}

tl::expected<MemReading, Error> HostStats::memory() const {
  std::string p = path("meminfo");
  return noteOutcome(p,
                     readText(p, ProcFileCaps::meminfo).and_then([](const std::string& t) { return parseMemInfo(t); }));
}

tl::expected<LoadAvg, Error> HostStats::loadAvg() const {
  std::string p = path("loadavg");
  return noteOutcome(p,
                     readText(p, ProcFileCaps::loadavg).and_then([](const std::string& t) { return parseLoadAvg(t); }));
}

tl::expected<NetInterfaces, Error> HostStats::netInterfaces() const {
  std::string p = path("net/dev");
  return noteOutcome(p,
                     readText(p, ProcFileCaps::netDev).and_then([](const std::string& t) { return parseNetDev(t); }));
}

tl::expected<std::vector<MountLine>, Error> HostStats::partitions() const {
  std::string typesPath = path("filesystems");
  auto types = noteOutcome(typesPath, readText(typesPath, ProcFileCaps::filesystems));
  if (!types) return tl::unexpected(std::move(types.error()));
  std::string mountsPath = path("self/mounts");
  const auto diskTypes = parseFilesystems(*types);
  return noteOutcome(mountsPath, readText(mountsPath, ProcFileCaps::mounts).and_then([&](const std::string& t) {
    return selectPartitions(t, diskTypes);
  }));
}

tl::expected<FsUsage, Error> HostStats::usage(const std::string& mountPoint) const {
  return fs_->statfs(mountPoint).map(usageOf);
}

tl::expected<DiskStats, Error> HostStats::diskStats() const {
  std::string p = path("diskstats");
  return noteOutcome(p,
                     readText(p, ProcFileCaps::diskstats).map([](const std::string& t) { return parseDiskStats(t); }));
}

tl::expected<std::vector<std::optional<DeviceNumber>>, Error> HostStats::deviceNumbers(
    const std::vector<MountLine>& partitions) const {
  std::string p = path("self/mountinfo");
  auto text = noteOutcome(p, readText(p, ProcFileCaps::mountinfo));
  if (!text) return tl::unexpected(std::move(text.error()));
  std::vector<MountedDevice> mounted;
  mounted.reserve(partitions.size());
  for (const auto& m : partitions) mounted.push_back(MountedDevice{m.device, m.mountPoint});
  return matchDeviceNumbers(mounted, parseMountInfo(*text));
}

tl::expected<DiskNames, Error> HostStats::diskNames() const {
  std::string p = path("diskstats");
  return noteOutcome(p,
                     readText(p, ProcFileCaps::diskstats).map([](const std::string& t) { return parseDiskNames(t); }));
}

tl::expected<std::vector<DeviceNumber>, Error> HostStats::disksHolding(DeviceNumber device) const {
  std::string entry = (sysRoot_ == "/" ? std::string() : sysRoot_) + "/dev/block/" + std::to_string(device.major) +
                      ":" + std::to_string(device.minor);
  return noteOutcome(entry, platform::disksHolding(sysRoot_, device));
}

}  // namespace platform
