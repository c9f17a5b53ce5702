/*
 * Reads a host's figures from files below a proc root and a sys root and from statfs, and turns
 * failures into error values. A reader of a proc file builds the path, reads the text up to a cap,
 * parses it and hands the result to noteOutcome, which returns it unchanged after telling
 * Failures. That record is shared by the readers and keeps, for each path, the reasons seen since
 * it last read well, so a lasting fault is not reported at each reading. The free functions pick
 * the roots from the environment and count processors.
 */
#include "platform/hoststats.h"

#include <sched.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/files.h"
#include "platform/text.h"

namespace platform {
namespace {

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

class SystemFsStat final : public FsStatSource {
 public:
  tl::expected<FsStats, Error> statfs(const std::string& path) override {
    struct statfs s;
    int rc;
    do {
      // The leading :: is needed: inside this method the plain name finds the method itself. A
      // call broken off by a signal is simply made again.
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

// Counts the processors the calling thread may run on. The result is at least 1: a failed
// allocation, an error other than EINVAL, an empty set and a mask outgrowing the last size all
// give 1, so callers may divide by it.
int countAffinity() {
  // Start with the usual mask size and grow it for hosts with more
  // processors than it holds (the call fails with EINVAL then).
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return 1;
    // The size in bytes, rounded up to whole mask words; the _S macros and the system call must be
    // given this same size.
    std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      int n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return n > 0 ? n : 1;
    }
    // Saved first, because freeing the set may overwrite errno.
    int e = errno;
    CPU_FREE(set);
    if (e != EINVAL) return 1;
  }
  return 1;
}

}  // namespace

// ---- statfs and processors ---------------------------------------------------

FsUsage usageOf(const FsStats& s) {
  // With 100 blocks of 4096 bytes, 40 of them free, total is 409600 and used is 60 * 4096 =
  // 245760. The free count comes from f_bfree, which includes blocks reserved for root, so those
  // do not count as used. A reading with more free files than files keeps its total but reports
  // nothing used.
  FsUsage u;
  u.total = s.blocks * s.blockSize;
  u.used = (s.blocks - s.freeBlocks) * s.blockSize;
  if (s.files < s.freeFiles) u.used = 0;
  return u;
}

FsStatSource& systemFsStat() {
  // Built on the first call, which is thread-safe, and alive until the process ends, so a
  // HostStats may keep a pointer to it.
  static SystemFsStat instance;
  return instance;
}

std::string procRootFromEnvironment() {
  const char* v = std::getenv("HOST_PROC");
  // A variable set to the empty string counts as unset; the two functions below do the same.
  if (v && *v) return v;
  return "/proc";
}

std::string sysRootFromEnvironment() {
  const char* v = std::getenv("HOST_SYS");
  if (v && *v) return v;
  return "/sys";
}

std::string hostRootFromEnvironment() {
  const char* v = std::getenv("HOST_ROOT");
  if (v && *v) return v;
  return "/";
}

// Maps a mount point as the mount table writes it to the path where this process can reach it.
// Root "/host/" with "/data/" gives "/host/data"; root "/host" with "/" gives "/host"; root "/"
// with "/data" gives "/data". The escapes are undone before the slashes are looked at, and the
// result has no trailing slash unless it is "/" itself.
std::string pathBelowRoot(std::string_view hostRoot, std::string_view mountPoint) {
  std::string root(hostRoot);
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::string point = unescapeMountPath(mountPoint);
  if (point.empty() || point.front() != '/') point.insert(point.begin(), '/');
  while (point.size() > 1 && point.back() == '/') point.pop_back();
  if (point == "/") return root.empty() ? point : root;
  return root + point;
}

int affinityProcessorCount() { return countAffinity(); }

// With hostProc set, the count comes from the "stat" file below procRoot, since this process's own
// affinity may cover fewer processors than the host has. If that file cannot be read or parsed,
// the affinity count is the fallback.
int loadProcessorCount(const std::string& procRoot, bool hostProc) {
  if (!hostProc) return countAffinity();
  std::string root = procRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  auto stat = readFilePrefix((root == "/" ? std::string() : root) + "/stat", ProcFileCaps::statProcessors);
  if (stat)
    if (auto n = parseStatProcessors(stat->text)) return *n;
  return countAffinity();
}

int processorCount() {
  // Computed once per process; a later change of HOST_PROC has no effect. The flag passed on uses
  // the same test as procRootFromEnvironment, so it is true exactly when the root came from the
  // variable.
  static const int n = [] {
    const char* v = std::getenv("HOST_PROC");  // NOLINT(concurrency-mt-unsafe): read once, before tasks start
    return loadProcessorCount(procRootFromEnvironment(), v && *v);
  }();
  return n;
}

// ---- reading --------------------------------------------------------------------

// Which files are failing, and for which reasons, since they last read well.
class HostStats::Failures {
 public:
  explicit Failures(ReadingReport report) : report_(std::move(report)) {}

  // Reports a reason the first time it is seen for a path, and again only after succeeded has
  // cleared that path. The report runs after the lock is released, so a slow one does not hold up
  // other readers, but several threads may be inside it at once.
  void failed(const std::string& path, const std::string& reason) {
    if (!report_) return;
    {
      std::lock_guard lock(mutex_);
      // A host whose mounts keep coming and going must not grow the record
      // without end; past the bound new paths go unreported.
      if (failing_.size() >= kFailingPaths && !failing_.contains(path)) return;
      auto& reasons = failing_[path];
      // Once a path has eight different reasons, new ones stay silent until it reads well.
      if (reasons.size() >= kReasonsPerFile || std::find(reasons.begin(), reasons.end(), reason) != reasons.end())
        return;
      reasons.push_back(reason);
    }
    report_(LogLevel::warn, "no reading from " + path + ": " + reason);
  }

  void note(const std::string& message) {
    if (report_) report_(LogLevel::warn, message);
  }

  void succeeded(const std::string& path) {
    if (!report_) return;
    {
      std::lock_guard lock(mutex_);
      // Erasing nothing means no failure was on record, so an ordinary good reading is not
      // reported.
      if (failing_.empty() || failing_.erase(path) == 0) return;
    }
    report_(LogLevel::warn, path + " reads well again");
  }

 private:
  // A file whose reason keeps changing is reported a few times, not every
  // minute, and its record stays small.
  static constexpr std::size_t kReasonsPerFile = 8;
  static constexpr std::size_t kFailingPaths = 4096;

  ReadingReport report_;
  std::mutex mutex_;
  // Guarded by mutex_. A path is present only while its last recorded outcome was a failure.
  std::unordered_map<std::string, std::vector<std::string>> failing_;
};

// Keeps a pointer to fs, which must therefore outlive this object. An empty report turns off both
// the messages and the failure record.
HostStats::HostStats(std::string procRoot, FsStatSource& fs, ReadingReport report, std::string sysRoot,
                     std::string hostRoot)
    : root_(std::move(procRoot)),
      sysRoot_(std::move(sysRoot)),
      hostRoot_(std::move(hostRoot)),
      fs_(&fs),
      failures_(std::make_unique<Failures>(std::move(report))) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  while (sysRoot_.size() > 1 && sysRoot_.back() == '/') sysRoot_.pop_back();
  while (hostRoot_.size() > 1 && hostRoot_.back() == '/') hostRoot_.pop_back();
  if (hostRoot_.empty()) hostRoot_ = "/";
  // "self" shows the mounts of this process's own namespace. When the host's files are seen below
  // another root, the host's table is that of process 1.
  mountsOf_ = hostRoot_ == "/" ? "self/" : "1/";
}

// Defined here because the unique_ptr needs the complete Failures type to destroy it.
HostStats::~HostStats() = default;

// The path is the key of the failure record. Parsing is chained before this call, so text that
// does not parse counts as a failure just as an unreadable file does.
template <class T>
tl::expected<T, Error> HostStats::noteOutcome(const std::string& path, tl::expected<T, Error> reading) const {
  if (reading) failures_->succeeded(path);
  else failures_->failed(path, reading.error().message());
  return reading;
}

std::string HostStats::path(std::string_view relative) const {
  // A root of "/" is dropped so that the result does not begin with two slashes.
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

// Needs two files, each with its own failure record. If the file system types cannot be read, the
// mount table is not opened and its record stays as it was.
tl::expected<std::vector<MountLine>, Error> HostStats::partitions() const {
  std::string typesPath = path("filesystems");
  auto types = noteOutcome(typesPath, readText(typesPath, ProcFileCaps::filesystems));
  if (!types) return tl::unexpected(std::move(types.error()));
  std::string mountsPath = path(mountsOf_ + "mounts");
  const auto diskTypes = parseFilesystems(*types);
  return noteOutcome(
      mountsPath, readMountTable(mountsPath, ProcFileCaps::mounts, mountsCapped_).and_then([&](const std::string& t) {
        return selectPartitions(t, diskTypes);
      }));
}

tl::expected<std::string, Error> HostStats::readMountTable(const std::string& p, std::size_t cap,
                                                           std::once_flag& warned) const {
  auto r = readFilePrefix(p, cap);
  if (!r) return tl::unexpected(std::move(r.error()));
  if (!r->truncated) return std::move(r->text);
  // The line the cap cut through would name a wrong mount point.
  std::size_t end = r->text.rfind('\n');
  // A text cut to "a\nb\nc" keeps "a\nb\n"; with no line break at all nothing is kept, and the
  // result is empty text, not an error.
  r->text.resize(end == std::string::npos ? 0 : end + 1);
  // Each table passes its own flag, so each can warn once. It goes through note, not failed,
  // because the shortened reading still counts as good. The shift turns bytes into MiB: 4194304 >>
  // 20 is 4.
  std::call_once(warned, [&] {
    failures_->note(p + " is larger than " + std::to_string(cap >> 20) +
                    " MiB; only the mounts in that part are counted (this is said once)");
  });
  return std::move(r->text);
}

tl::expected<FsUsage, Error> HostStats::usage(const std::string& mountPoint) const {
  // The error and the failure record name the path below the host root, not the mount point the
  // caller gave.
  std::string p = pathBelowRoot(hostRoot_, mountPoint);
  return noteOutcome(p, fs_->statfs(p).map(usageOf));
}

tl::expected<DiskStats, Error> HostStats::diskStats() const {
  std::string p = path("diskstats");
  return noteOutcome(p,
                     readText(p, ProcFileCaps::diskstats).map([](const std::string& t) { return parseDiskStats(t); }));
}

tl::expected<MountTable, Error> HostStats::mountTable() const {
  std::string p = path(mountsOf_ + "mountinfo");
  return noteOutcome(p, readMountTable(p, ProcFileCaps::mountinfo, mountinfoCapped_).map([](std::string t) {
    return MountTable(std::move(t));
  }));
}

// Shares its path, and so its failure record, with diskStats: a good reading by either clears a
// failure noted by the other. Both parsers are applied with map and cannot report an error, so the
// record speaks of reading alone.
tl::expected<DiskNames, Error> HostStats::diskNames() const {
  std::string p = path("diskstats");
  return noteOutcome(p,
                     readText(p, ProcFileCaps::diskstats).map([](const std::string& t) { return parseDiskNames(t); }));
}

std::string HostStats::sysPath(std::string_view relative) const {
  std::string p = sysRoot_ == "/" ? std::string() : sysRoot_;
  p += '/';
  p += relative;
  return p;
}

tl::expected<std::vector<DeviceNumber>, Error> HostStats::disksHolding(DeviceNumber device) const {
  // For device 8:1 below "/sys" the key is "/sys/dev/block/8:1". The platform:: prefix is needed
  // because the method hides the free function of the same name.
  return noteOutcome(sysPath("dev/block/" + std::to_string(device.major) + ":" + std::to_string(device.minor)),
                     platform::disksHolding(sysRoot_, device));
}

tl::expected<std::vector<DeviceNumber>, Error> HostStats::btrfsDevices(std::string_view source) const {
  // Keyed by the source too: one file system whose members cannot be read
  // must not be marked well by another that reads.
  return noteOutcome(sysPath("fs/btrfs") + " for " + std::string(source), platform::btrfsDevices(sysRoot_, source));
}

// An empty optional is still a good reading and clears the record; only an error counts as a
// failure.
tl::expected<std::optional<std::string>, Error> HostStats::loopBackingFile(DeviceNumber device) const {
  // A key of its own: the walk over the same entry must not mark it well.
  return noteOutcome(
      sysPath("dev/block/" + std::to_string(device.major) + ":" + std::to_string(device.minor) + "/loop/backing_file"),
      platform::loopBackingFile(sysRoot_, device));
}

}  // namespace platform
