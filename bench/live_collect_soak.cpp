// Runs collectors again and again on this host's live proc tree, printing
// each sample's figures on one line, and checks every figure is physically
// possible: shares within 0..100, rates and loads neither negative nor
// astronomical. Exits 1 when one is not.
//
// The disk rates are also held against "diskstats" read by this program on
// its own: at least the growth of the disk holding "/" (found from stat()
// and sysfs, not from the mount table) while the collector sleeps, at most
// the growth of all whole disks over the whole call. A thread writes and
// syncs a scratch file in the working directory meanwhile, so the rates
// are not all 0.
//
//   live_collect_soak [runs] [all|cpu|mem|disk|net|load]
//
// Run it inside a network namespace to watch that namespace's interfaces
// (bench/veth_churn.sh does this while deleting interfaces under it).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jov/collectors/collectors.h"

namespace {

// Beyond any link or disk this agent will meet within one second.
constexpr double kRateCeiling = 1e12;

bool plausible(const std::string& name, double v) {
  if (!std::isfinite(v) || v < 0) return false;
  if (name == "cpu_util" || name == "mem_util" || name == "disk_util") return v <= 100;
  return v < kRateCeiling;
}

// reads, sectors read, writes, sectors written of each device, by name.
using Counters = std::map<std::string, std::array<std::uint64_t, 4>>;

Counters readDiskstats(const std::string& procRoot) {
  Counters out;
  std::ifstream in(procRoot + "/diskstats");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string major, minor, name;
    std::uint64_t c[7] = {};
    if (!(f >> major >> minor >> name)) continue;
    for (auto& v : c) f >> v;
    if (f) out[name] = {c[0], c[2], c[4], c[6]};
  }
  return out;
}

// The disk holding "/": its device, or the disk of its partition. Empty
// when "/" has no block device of its own or sits on a stack (LVM, RAID),
// which the program does not try to follow.
std::string rootDisk(const std::string& sysRoot) {
  struct stat st;
  if (::stat("/", &st) != 0 || major(st.st_dev) == 0) return "";
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dev = fs::canonical(
      sysRoot + "/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)), ec);
  if (ec) return "";
  if (fs::exists(dev / "partition")) dev = dev.parent_path();
  if (!fs::is_empty(dev / "slaves", ec) || ec) return "";
  return dev.filename();
}

// Disks with nothing under them: /sys/block entries without slaves.
std::vector<std::string> wholeDisks(const std::string& sysRoot) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(sysRoot + "/block", ec)) {
    std::error_code ec2;
    if (std::filesystem::is_empty(e.path() / "slaves", ec2) || ec2) out.push_back(e.path().filename());
  }
  return out;
}

std::array<double, 4> growth(const Counters& a, const Counters& b, const std::vector<std::string>& names) {
  std::array<double, 4> g{};
  for (const auto& n : names) {
    auto x = a.find(n), y = b.find(n);
    if (x == a.end() || y == b.end()) continue;
    for (int i = 0; i < 4; ++i)
      if (y->second[i] >= x->second[i]) g[i] += static_cast<double>(y->second[i] - x->second[i]);
  }
  return g;
}

// The real clock; reads "diskstats" on both sides of every sleep, inside
// the collector's own two readings.
class BracketingTime final : public platform::TimeSource {
 public:
  explicit BracketingTime(std::string procRoot) : procRoot_(std::move(procRoot)) {}
  platform::WallTime now() override { return platform::systemTime().now(); }
  void sleepFor(std::chrono::nanoseconds d) override {
    before = readDiskstats(procRoot_);
    platform::systemTime().sleepFor(d);
    after = readDiskstats(procRoot_);
  }
  Counters before, after;

 private:
  std::string procRoot_;
};

// Writes and syncs a scratch file until stopped.
class DiskLoad {
 public:
  DiskLoad() {
    char name[] = "live_collect_soak.XXXXXX";
    fd_ = ::mkstemp(name);
    if (fd_ < 0) return;
    ::unlink(name);
    thread_ = std::thread([this] {
      std::string block(1 << 20, 'x');
      while (!stop_) {
        if (::pwrite(fd_, block.data(), block.size(), 0) < 0) break;
        ::fdatasync(fd_);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~DiskLoad() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 10;
  std::string which = argc > 2 ? argv[2] : "all";
  const char* names[] = {"cpu", "mem", "disk", "net", "load"};
  const std::string procRoot = platform::procRootFromEnvironment(), sysRoot = platform::sysRootFromEnvironment();

  auto stats = std::make_shared<const platform::HostStats>(
      procRoot, platform::systemFsStat(),
      [](platform::LogLevel, std::string_view m) {
        std::fprintf(stderr, "reader: %.*s\n", static_cast<int>(m.size()), m.data());
      },
      sysRoot);
  auto list = collectors::CollectorFactory(stats, platform::systemTime(), platform::processorCount()).newList();
  BracketingTime bracket(procRoot);
  list[2] = std::make_shared<collectors::DiskCollector>(stats, bracket);

  const std::string root = rootDisk(sysRoot);
  const std::vector<std::string> disks = wholeDisks(sysRoot);
  std::unique_ptr<DiskLoad> load;
  if (which == "all" || which == "disk") {
    std::printf("disk holding /: %s; whole disks: %zu\n", root.empty() ? "(not a plain disk)" : root.c_str(),
                disks.size());
    load = std::make_unique<DiskLoad>();
  }
  const char* rateNames[] = {"disk_read_requests_rate", "disk_read_bytes_rate", "disk_write_requests_rate",
                             "disk_write_bytes_rate"};
  const double unit[] = {1, 512, 1, 512};

  long figures = 0, implausible = 0, missing = 0, offDiskstats = 0;
  for (int run = 1; run <= runs; ++run) {
    std::string line = "run " + std::to_string(run) + ":";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (which != "all" && which != names[i]) continue;
      Counters outerBefore = i == 2 ? readDiskstats(procRoot) : Counters{};
      auto m = list[i]->Collect(platform::wholeSecondMillis(platform::systemTime().now()));
      if (m->Data.empty()) {
        ++missing;
        line += std::string(" ") + names[i] + "=missing";
      }
      for (const auto& [name, v] : m->Data) {
        ++figures;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", v);
        line += " " + name + "=" + buf;
        if (!plausible(name, v)) {
          ++implausible;
          line += "(IMPLAUSIBLE)";
        }
      }
      if (i == 2 && m->Data.contains(rateNames[0])) {
        auto upper = growth(outerBefore, readDiskstats(procRoot), disks);
        auto lower = root.empty() ? std::array<double, 4>{} : growth(bracket.before, bracket.after, {root});
        for (int k = 0; k < 4; ++k) {
          double v = m->Data.at(rateNames[k]), lo = lower[k] * unit[k], hi = upper[k] * unit[k];
          if (v < lo || v > hi) {
            ++offDiskstats;
            char buf[160];
            std::snprintf(buf, sizeof buf, " (%s OUTSIDE %.0f..%.0f from diskstats)", rateNames[k], lo, hi);
            line += buf;
          }
        }
      }
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  load.reset();
  std::printf("figures: %ld, implausible: %ld, samples missing: %ld, disk rates off diskstats: %ld\n", figures,
              implausible, missing, offDiskstats);
  return implausible == 0 && offDiskstats == 0 ? 0 : 1;
}
