// The disk collector over small copies of real hosts' proc and sysfs trees
// (tests/fixtures/disk/<layout>): plain partitions, LVM (with /boot, and
// alone), /dev/root, dm-crypt under LVM, md RAID1, btrfs (on one
// partition, raid1 over two disks, single over two whole disks, on
// dm-crypt) and loop devices backed by files on disks and on tmpfs.
//
// In every fixture each block device's counters grow by a different power
// of ten between the two readings (reads by g, sectors read by 2g, writes
// by 3g, sectors written by 4g), so the read count says exactly which
// devices were counted: sda 1, sda1 10, sda2 100, ... as listed in each
// fixture's "diskstats.after" (in btrfssingle only sdb grows: the data
// went to the second device).

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jov/collectors/collectors.h"
#include "support/fake_time.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kFixtures = AGENT_SOURCE_DIR "/tests/fixtures/disk/";

// statfs: every mount point has half its blocks used.
class HalfFullFs : public platform::FsStatSource {
 public:
  tl::expected<platform::FsStats, platform::Error> statfs(const std::string&) override {
    return platform::FsStats{4096, 100, 50, 100, 50};
  }
};

struct Reports {
  std::mutex mutex;
  std::vector<std::string> lines;
  platform::ReadingReport sink() {
    return [this](platform::LogLevel, std::string_view m) {
      std::lock_guard lock(mutex);
      lines.emplace_back(m);
    };
  }
};

enum class Sysfs { present, missing };
enum class MountInfo { present, missing };

struct Layout {
  const char* name;
  Sysfs sys;
  MountInfo mountInfo;
  double reads;  // growth of the counted read counts
  const char* why;
};

class DiskLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(DiskLayouts, RatesCountTheDisksHoldingTheMountedFileSystems) {
  const Layout& l = GetParam();
  SCOPED_TRACE(l.why);
  testsupport::TempDir proc;
  // A copy: the counters file is rewritten between the two readings.
  fs::copy(kFixtures + l.name + "/proc", proc.path(), fs::copy_options::recursive);
  if (l.mountInfo == MountInfo::missing) fs::remove(proc.file("self/mountinfo"));
  std::string sys = l.sys == Sysfs::present ? kFixtures + l.name + "/sys" : proc.file("no-sysfs");
  const std::string after = testsupport::slurp(kFixtures + l.name + "/diskstats.after");

  HalfFullFs statfs;
  Reports reports;
  auto stats = std::make_shared<const platform::HostStats>(proc.path(), statfs, reports.sink(), sys);
  testsupport::FakeTime time;
  time.onSleep = [&] { proc.write("diskstats", after); };
  auto m = collectors::DiskCollector(stats, time).Collect(60000);

  ASSERT_EQ(m->Data.size(), 5u);
  EXPECT_DOUBLE_EQ(m->Data.at("disk_util"), 50);
  EXPECT_EQ(m->Data.at("disk_read_requests_rate"), l.reads);
  EXPECT_EQ(m->Data.at("disk_read_bytes_rate"), 2 * l.reads * 512);
  EXPECT_EQ(m->Data.at("disk_write_requests_rate"), 3 * l.reads);
  EXPECT_EQ(m->Data.at("disk_write_bytes_rate"), 4 * l.reads * 512);

  // Whatever is missing is said once, with the path.
  std::lock_guard lock(reports.mutex);
  if (l.sys == Sysfs::missing && l.mountInfo == MountInfo::present) {
    ASSERT_FALSE(reports.lines.empty());
    for (const auto& line : reports.lines)
      EXPECT_EQ(line.rfind("no reading from " + sys + "/dev/block/", 0), 0u) << line;
  } else if (l.mountInfo == MountInfo::missing) {
    EXPECT_EQ(reports.lines, std::vector<std::string>{"no reading from " + proc.file("self/mountinfo") + ": open " +
                                                      proc.file("self/mountinfo") + ": No such file or directory"});
  } else {
    EXPECT_TRUE(reports.lines.empty()) << reports.lines.front();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DiskLayouts,
    ::testing::Values(
        Layout{"plain", Sysfs::present, MountInfo::present, 1010101,
               "sda1, sdb1, nvme0n1p1, mmcblk0p2: sda, sdb, nvme0n1, mmcblk0"},
        Layout{"plain", Sysfs::missing, MountInfo::missing, 1010101, "the same by name, as before"},
        Layout{"lvm", Sysfs::present, MountInfo::present, 1, "vg-root and vg-home on sda2, /boot on sda1: sda once"},
        Layout{"lvm", Sysfs::missing, MountInfo::present, 101010,
               "no sysfs: each mounted device's own line, dm-0, sda1, dm-2"},
        Layout{"lvmroot", Sysfs::present, MountInfo::present, 1, "only / on LVM, on sda2: sda (by name: 0)"},
        Layout{"lvmroot", Sysfs::present, MountInfo::missing, 0, "no mountinfo: by name, and the mapper has no line"},
        Layout{"root", Sysfs::present, MountInfo::present, 1, "/dev/root is mmcblk0p2: mmcblk0"},
        Layout{"root", Sysfs::missing, MountInfo::present, 100, "no sysfs: mmcblk0p2's own line"},
        Layout{"root", Sysfs::present, MountInfo::missing, 0, "no mountinfo: by name, and root has no line"},
        Layout{"dmcrypt", Sysfs::present, MountInfo::present, 1,
               "LVM on dm-crypt on nvme0n1p3: dm-1, dm-0, nvme0n1p3, nvme0n1"},
        Layout{"dmcrypt", Sysfs::missing, MountInfo::present, 100000, "no sysfs: dm-1's own line"},
        Layout{"mdraid", Sysfs::present, MountInfo::present, 101, "md0 over sda1 and sdb1: sda and sdb"},
        Layout{"mdraid", Sysfs::present, MountInfo::missing, 10000, "no mountinfo: md0 by name"},
        Layout{"btrfs", Sysfs::present, MountInfo::present, 1,
               "btrfs has no device number of its own (0:27) and no fs/btrfs in this sysfs: sda2 by name, sda "
               "once for two mounts"},
        Layout{"btrfsraid1", Sysfs::present, MountInfo::present, 1001,
               "raid1 over sda2 and sdb1, mounted from sda2, /boot on sda1: sda and sdb, each once"},
        Layout{"btrfsraid1", Sysfs::missing, MountInfo::present, 11,
               "no sysfs: sda2 by name (sda), and sda1's own line"},
        Layout{"btrfssingle", Sysfs::present, MountInfo::present, 10,
               "single over sda and sdb, mounted from sda, data on sdb: sdb's traffic"},
        Layout{"btrfscrypt", Sysfs::present, MountInfo::present, 1,
               "btrfs on dm-crypt (/dev/mapper/luks-...) on nvme0n1p2: nvme0n1"},
        Layout{"loop", Sysfs::present, MountInfo::present, 100101,
               "loop0 on a file of / (sda1), loop2 of /data (sdb1): left out; loop1 on tmpfs counts"},
        Layout{"loop", Sysfs::missing, MountInfo::present, 1111010,
               "no sysfs: each mounted device's own line, every loop device among them"}),
    [](const ::testing::TestParamInfo<Layout>& p) {
      return std::string(p.param.name) + (p.param.sys == Sysfs::missing ? "_NoSysfs" : "") +
             (p.param.mountInfo == MountInfo::missing ? "_NoMountinfo" : "");
    });

// The sysfs tree goes away and comes back: said once each way, and the
// rates fall back to the mounted device's own line meanwhile.
TEST(DiskLayoutsSysfs, AMissingTreeIsReportedOnceAndOnceWhenItReadsAgain) {
  testsupport::TempDir proc, sysParent;
  fs::copy(kFixtures + "root/proc", proc.path(), fs::copy_options::recursive);
  const std::string sys = sysParent.file("sys"), away = sysParent.file("away");
  fs::copy(kFixtures + "root/sys", sys, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::string before = testsupport::slurp(proc.file("diskstats"));
  const std::string after = testsupport::slurp(kFixtures + "root/diskstats.after");

  HalfFullFs statfs;
  Reports reports;
  auto stats = std::make_shared<const platform::HostStats>(proc.path(), statfs, reports.sink(), sys);
  testsupport::FakeTime time;
  time.onSleep = [&] { proc.write("diskstats", after); };
  collectors::DiskCollector disk(stats, time);
  auto reads = [&] {
    proc.write("diskstats", before);
    return disk.Collect(60000)->Data.at("disk_read_requests_rate");
  };

  EXPECT_EQ(reads(), 1);
  fs::rename(sys, away);
  EXPECT_EQ(reads(), 100);
  EXPECT_EQ(reads(), 100);
  fs::rename(away, sys);
  EXPECT_EQ(reads(), 1);

  const std::string entry = sys + "/dev/block/179:2";
  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.lines, (std::vector<std::string>{
                               "no reading from " + entry + ": open " + entry + "/dev: No such file or directory",
                               entry + " reads well again",
                           }));
}

}  // namespace

namespace {

// The counters file is missing when the disks are placed, or comes back
// only for the second reading: the rates are left out, the space stays.
TEST(DiskLayoutsCounters, MissingCountersFileLeavesTheRatesOut) {
  for (bool comesBack : {false, true}) {
    SCOPED_TRACE(comesBack ? "back for the second reading" : "missing throughout");
    testsupport::TempDir proc;
    fs::copy(kFixtures + "lvm/proc", proc.path(), fs::copy_options::recursive);
    const std::string after = testsupport::slurp(kFixtures + "lvm/diskstats.after");
    fs::remove(proc.file("diskstats"));
    HalfFullFs statfs;
    auto stats = std::make_shared<const platform::HostStats>(proc.path(), statfs, platform::ReadingReport{},
                                                             kFixtures + "lvm/sys");
    testsupport::FakeTime time;
    if (comesBack) time.onSleep = [&] { proc.write("diskstats", after); };
    auto m = collectors::DiskCollector(stats, time).Collect(60000);
    EXPECT_EQ(m->Data, (model::MetricDataMap{{"disk_util", 50}}));
  }
}

}  // namespace
