// Cost of each collector's work, its one-second sleep excluded, on this
// machine's /proc and on large synthetic proc trees.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_fakes.h"
#include "jov/collectors/collectors.h"
#include "platform/blockdevs.h"
#include "platform/fsstat_budget.h"
#include "platform/log.h"

namespace {

using benchfakes::ConstFs;
using benchfakes::NoSleep;

NoSleep noSleep;
ConstFs constFs;

// A synthetic proc tree, removed when the program ends.
class Tree {
 public:
  Tree() {
    char tmpl[] = "/tmp/collectors-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    root_ = tmpl;
  }
  ~Tree() { std::filesystem::remove_all(root_); }
  void write(const std::string& rel, const std::string& content) const {
    auto p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Interfaces veth<first> up to veth<interfaces - 1>.
std::string netDev(int interfaces, int first = 0) {
  std::string s =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  for (int i = first; i < interfaces; ++i)
    s += "veth" + std::to_string(i) +
         ": 18954813     512    0    0    0     0          0         0    28354     340    "
         "0    0    0     0       0          0\n";
  return s;
}

// `disks` NVMe disks of four diskstats lines each (the disk and three
// partitions); the first partition of the first `mounts` disks mounted.
void diskTree(const Tree& t, int mounts, int disks) {
  t.write("filesystems", "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\text3\n\text2\n\text4\n\txfs\nnodev\tzfs\n");
  std::string m = "proc /proc proc rw,relatime 0 0\nsysfs /sys sysfs rw,relatime 0 0\n";
  for (int i = 0; i < mounts; ++i)
    m += "/dev/nvme" + std::to_string(i) + "n1p1 /srv/d" + std::to_string(i) + " ext4 rw,relatime 0 0\n";
  t.write("self/mounts", m);
  std::string d;
  for (int i = 0; i < disks; ++i) {
    std::string n = "nvme" + std::to_string(i) + "n1";
    const char* counters = " 32760 7063 2845842 22270 4736 6642 1725832 4430 0 5584 27530 4549 26 1022976 802 442 27\n";
    d += " 259 0 " + n + counters;
    for (int p = 1; p <= 3; ++p) d += " 259 " + std::to_string(p) + " " + n + "p" + std::to_string(p) + counters;
  }
  t.write("diskstats", d);
}

template <class C, class... A>
void run(benchmark::State& state, std::shared_ptr<const platform::HostStats> stats, A&&... args) {
  C c(stats, std::forward<A>(args)...);
  for (auto _ : state) benchmark::DoNotOptimize(c.Collect(0));
}

std::shared_ptr<const platform::HostStats> realProc() {
  return std::make_shared<const platform::HostStats>(platform::procRootFromEnvironment());
}

void BM_RealProc_Cpu(benchmark::State& s) { run<collectors::CpuCollector>(s, realProc(), noSleep); }
void BM_RealProc_Mem(benchmark::State& s) { run<collectors::MemCollector>(s, realProc()); }
void BM_RealProc_Disk(benchmark::State& s) { run<collectors::DiskCollector>(s, realProc(), noSleep); }
void BM_RealProc_Net(benchmark::State& s) { run<collectors::NetCollector>(s, realProc(), noSleep); }
void BM_RealProc_Load(benchmark::State& s) {
  run<collectors::LoadAvgCollector>(s, realProc(), platform::processorCount());
}
BENCHMARK(BM_RealProc_Cpu)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RealProc_Mem)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RealProc_Disk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RealProc_Net)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RealProc_Load)->Unit(benchmark::kMicrosecond);

// Interfaces: 1,000 to 10,000.
void BM_Synthetic_Net(benchmark::State& s) {
  Tree t;
  t.write("net/dev", netDev(static_cast<int>(s.range(0))));
  run<collectors::NetCollector>(s, std::make_shared<const platform::HostStats>(t.root(), constFs), noSleep);
  s.SetComplexityN(s.range(0));
}
BENCHMARK(BM_Synthetic_Net)
    ->Arg(1000)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

// The first interface goes away between the two readings, so every later
// line sits one place off and is found by name. Rewriting the file is not
// timed.
class Rewrite final : public platform::TimeSource {
 public:
  Rewrite(benchmark::State& s, const Tree& t, std::string file, std::string content)
      : state_(&s), tree_(&t), file_(std::move(file)), content_(std::move(content)) {}
  platform::WallTime now() override { return platform::WallClock::now(); }
  void sleepFor(std::chrono::nanoseconds) override {
    state_->PauseTiming();
    tree_->write(file_, content_);
    state_->ResumeTiming();
  }

 private:
  benchmark::State* state_;
  const Tree* tree_;
  std::string file_, content_;
};

void BM_Synthetic_Net_InterfaceGone(benchmark::State& s) {
  Tree t;
  int n = static_cast<int>(s.range(0));
  std::string before = netDev(n);
  Rewrite rewrite(s, t, "net/dev", netDev(n, 1));
  collectors::NetCollector c(std::make_shared<const platform::HostStats>(t.root(), constFs), rewrite);
  for (auto _ : s) {
    s.PauseTiming();
    t.write("net/dev", before);
    s.ResumeTiming();
    benchmark::DoNotOptimize(c.Collect(0));
  }
}
BENCHMARK(BM_Synthetic_Net_InterfaceGone)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Mounts N, diskstats lines 4N: up to 1,000 mounts and 4,000 lines.
void BM_Synthetic_Disk(benchmark::State& s) {
  Tree t;
  int n = static_cast<int>(s.range(0));
  diskTree(t, n, n);
  run<collectors::DiskCollector>(s, std::make_shared<const platform::HostStats>(t.root(), constFs), noSleep);
  s.SetComplexityN(n);
}
BENCHMARK(BM_Synthetic_Disk)
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

// The same 1,000 mounts and 4,000 lines through the kernel's statfs (the
// mount points do not exist, so each call fails fast).
void BM_Synthetic_Disk_RealStatfs(benchmark::State& s) {
  Tree t;
  diskTree(t, 1000, 1000);
  run<collectors::DiskCollector>(s, std::make_shared<const platform::HostStats>(t.root()), noSleep);
}
BENCHMARK(BM_Synthetic_Disk_RealStatfs)->Unit(benchmark::kMicrosecond);

// A container node's disks: one NVMe disk holding the root, `loops` loop
// devices (snaps, images) whose files lie on it, and `overlays` overlay
// mounts of containers. Each loop device asks which mount holds its file.
void loopTree(const Tree& t, int loops, int overlays) {
  // Appends each piece in turn, without temporaries.
  auto add = [](std::string& s, std::initializer_list<std::string_view> pieces) {
    for (auto p : pieces) s += p;
  };
  t.write("filesystems", "nodev\tsysfs\nnodev\tproc\nnodev\toverlay\n\text4\n\tsquashfs\n");
  const std::string_view counters =
      " 32760 7063 2845842 22270 4736 6642 1725832 4430 0 5584 27530 4549 26 1022976 802 442 27\n";
  std::string m = "/dev/nvme0n1 / ext4 rw,relatime 0 0\n";
  std::string mi = "1 0 259:0 / / rw,relatime shared:1 - ext4 /dev/nvme0n1 rw\n";
  std::string d = " 259 0 nvme0n1";
  d += counters;
  t.write("sys/dev/block/259:0/dev", "259:0\n");
  std::filesystem::create_directories(t.root() + "/sys/dev/block/259:0/slaves");
  for (int i = 0; i < loops; ++i) {
    const std::string n = std::to_string(i), number = "7:" + n, id = std::to_string(100 + i);
    add(m, {"/dev/loop", n, " /snap/s", n, " squashfs ro,nodev,relatime 0 0\n"});
    add(mi, {id, " 1 ", number, " / /snap/s", n, " ro,relatime shared:9 - squashfs /dev/loop", n, " ro\n"});
    add(d, {" 7 ", n, " loop", n, counters});
    const std::string dir = "sys/dev/block/" + number;
    t.write(dir + "/dev", number + "\n");
    t.write(dir + "/loop/backing_file", "/var/lib/snapd/snaps/s" + n + ".snap\n");
    std::filesystem::create_directories(t.root() + "/" + dir + "/slaves");
  }
  const std::string layers =
      "lowerdir=/var/lib/containers/storage/overlay/l/ABCDEFGHIJKLMNOPQRSTUVWXYZ:"
      "/var/lib/containers/storage/overlay/l/ZYXWVUTSRQPONMLKJIHGFEDCBA,upperdir=/var/lib/"
      "containers/storage/overlay/0123456789abcdef/diff,workdir=/var/lib/containers/storage/"
      "overlay/0123456789abcdef/work";
  for (int i = 0; i < overlays; ++i) {
    const std::string point = "/var/lib/containers/storage/overlay/" + std::to_string(i) + "/merged";
    add(m, {"overlay ", point, " overlay rw,relatime,", layers, " 0 0\n"});
    add(mi, {std::to_string(10000 + i), " 1 0:", std::to_string(100 + i), " / ", point,
             " rw,relatime - overlay overlay rw,", layers, "\n"});
  }
  t.write("self/mounts", m);
  t.write("self/mountinfo", mi);
  t.write("diskstats", d);
}

// Loop devices N over 5,000 overlay mounts: placing each loop device's file
// must not pass over the whole mount table once per device.
void BM_Synthetic_Disk_Loops(benchmark::State& s) {
  Tree t;
  int n = static_cast<int>(s.range(0));
  loopTree(t, n, 5000);
  run<collectors::DiskCollector>(
      s, std::make_shared<const platform::HostStats>(t.root(), constFs, platform::ReadingReport{}, t.root() + "/sys"),
      noSleep);
  s.SetComplexityN(n);
}
BENCHMARK(BM_Synthetic_Disk_Loops)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Arg(400)
    ->Complexity(benchmark::oAuto)
    ->Unit(benchmark::kMillisecond);

// The part of the above that changed: finding the mount holding each of N
// loop devices' files among 5,000 overlay mounts, by a pass over the
// table per file (as before) and by one index a run (as now).
std::string overlayMountInfo(int overlays) {
  std::string mi = "1 0 259:0 / / rw,relatime shared:1 - ext4 /dev/nvme0n1 rw\n";
  for (int i = 0; i < overlays; ++i) {
    mi += "10000 1 0:100 / /var/lib/containers/storage/overlay/";
    mi += std::to_string(i);
    mi += "/merged rw,relatime - overlay overlay rw,lowerdir=/l\n";
  }
  return mi;
}
std::vector<std::string> snapFiles(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string f = "/var/lib/snapd/snaps/s";
    f += std::to_string(i);
    f += ".snap";
    out.push_back(std::move(f));
  }
  return out;
}
void BM_MountHolding_PassPerFile(benchmark::State& s) {
  const platform::MountTable table(overlayMountInfo(5000));
  const auto files = snapFiles(static_cast<int>(s.range(0)));
  for (auto _ : s)
    for (const auto& f : files) benchmark::DoNotOptimize(platform::mountHolding(f, table.lines()));
}
void BM_MountHolding_OneIndex(benchmark::State& s) {
  const platform::MountTable table(overlayMountInfo(5000));
  const auto files = snapFiles(static_cast<int>(s.range(0)));
  for (auto _ : s) {
    const platform::MountIndex index(table.lines());
    for (const auto& f : files) benchmark::DoNotOptimize(index.holding(f));
  }
}
BENCHMARK(BM_MountHolding_PassPerFile)->Arg(50)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountHolding_OneIndex)->Arg(50)->Arg(400)->Unit(benchmark::kMillisecond);

// What handing one run's statfs calls to the worker thread and waiting for
// the answers costs, with answers that take no time: mount points 1 to 1,000.
void BM_StatfsBudget_Handoff(benchmark::State& s) {
  platform::FsStatBudget budget([](const std::string&) { return platform::usageOf(constFs.statfs("/").value()); },
                                *platform::disabledLogger());
  std::vector<std::string> mounts;
  for (int i = 0; i < s.range(0); ++i) mounts.push_back("/srv/d" + std::to_string(i));
  for (auto _ : s) benchmark::DoNotOptimize(budget.usages(mounts));
}
BENCHMARK(BM_StatfsBudget_Handoff)->Arg(1)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
