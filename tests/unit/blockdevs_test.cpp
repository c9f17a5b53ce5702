#include "platform/blockdevs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hoststats.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::DeviceNumber;

const std::string kFixtures = AGENT_SOURCE_DIR "/tests/fixtures/disk/";

TEST(parseDeviceNumber, TakesMajorColonMinor) {
  struct Row {
    const char* text;
    std::optional<DeviceNumber> number;
  } rows[] = {
      {"8:1", DeviceNumber{8, 1}},
      {"253:0\n", DeviceNumber{253, 0}},  // a sysfs "dev" file
      {"259:12 ", DeviceNumber{259, 12}},
      {"4294967295:4294967295", DeviceNumber{4294967295u, 4294967295u}},
      {"4294967296:0", std::nullopt},
      {"8", std::nullopt},
      {"8:", std::nullopt},
      {":1", std::nullopt},
      {"8:1:2", std::nullopt},
      {"-8:1", std::nullopt},
      {"8:+1", std::nullopt},
      {"8 :1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(platform::parseDeviceNumber(r.text), r.number) << r.text;
}

TEST(parseMountInfo, GivesNumberMountPointTypeAndSourceAsViews) {
  const std::string text =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "28 1 253:0 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw,errors=remount-ro\n"
      // several optional fields, none at all, an escaped space
      "31 28 8:1 / /boot rw shared:7 master:2 propagate_from:1 - ext4 /dev/sda1 rw\n"
      "32 28 8:17 /sub /mnt/my\\040disk rw - xfs /dev/sdb1 rw\n"
      // no separator, no source, a bad number, too short: skipped
      "40 28 8:2 / /x rw shared:1 ext4 /dev/sda2 rw\n"
      "41 28 8:2 / /y rw - ext4\n"
      "42 28 8:x / /z rw - ext4 /dev/sda2 rw\n"
      "43 28 8:2\n"
      "\n"
      "44 28 179:2 / / rw - ext4 /dev/root rw";  // no final line break
  auto lines = platform::parseMountInfo(text);
  ASSERT_EQ(lines.size(), 5u);
  struct Want {
    DeviceNumber n;
    const char *mountPoint, *type, *source;
  } want[] = {
      {{0, 21}, "/proc", "proc", "proc"},     {{253, 0}, "/", "ext4", "/dev/mapper/vg-root"},
      {{8, 1}, "/boot", "ext4", "/dev/sda1"}, {{8, 17}, "/mnt/my\\040disk", "xfs", "/dev/sdb1"},
      {{179, 2}, "/", "ext4", "/dev/root"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].device, want[i].n);
    EXPECT_EQ(lines[i].mountPoint, want[i].mountPoint);
    EXPECT_EQ(lines[i].fsType, want[i].type);
    EXPECT_EQ(lines[i].source, want[i].source);
    // Views into the text, not copies.
    EXPECT_GE(lines[i].source.data(), text.data());
    EXPECT_LE(lines[i].source.data() + lines[i].source.size(), text.data() + text.size());
  }
}

TEST(matchDeviceNumbers, PairsEachMountWithItsLineInOrder) {
  std::vector<platform::MountInfoLine> info{
      {{253, 0}, "/", "ext4", "/dev/mapper/vg-root"},
      {{8, 1}, "/boot", "ext4", "/dev/sda1"},
      {{8, 17}, "/data", "xfs", "/dev/sdb1"},
      {{8, 33}, "/data", "xfs", "/dev/sdc1"},  // mounted over /data
      {{7, 0}, "/snap", "squashfs", "/dev/loop0"},
      {{7, 1}, "/snap", "squashfs", "/dev/loop0"},  // the same pair twice
  };
  std::vector<platform::MountedDevice> mounts{
      {"/dev/sdc1", "/data"},  {"/dev/mapper/vg-root", "/"}, {"/dev/sda1", "/elsewhere"},
      {"/dev/loop0", "/snap"}, {"/dev/loop0", "/snap"},      {"/dev/loop0", "/snap"},
  };
  auto n = platform::matchDeviceNumbers(mounts, info);
  std::vector<std::optional<DeviceNumber>> want{DeviceNumber{8, 33}, DeviceNumber{253, 0}, std::nullopt,
                                                DeviceNumber{7, 0},  DeviceNumber{7, 1},   DeviceNumber{7, 1}};
  EXPECT_EQ(n, want);
  EXPECT_TRUE(platform::matchDeviceNumbers({}, info).empty());
  EXPECT_EQ(platform::matchDeviceNumbers(mounts, {}).size(), mounts.size());
}

TEST(parseDiskNames, ByTheFilesOwnNumbers) {
  auto names = platform::parseDiskNames(
      "   8       0 sda 1 0 2 0 3 0 4 0 0 0 0 0 0 0 0 0 0\n"
      " 253       0 dm-0 0 0 0 0 0 0 0 0 0 0 0\n"  // zero lines too: the name is what matters
      "   x       1 bad 1\n"
      "   8\n"
      "4294967296       0 past32bits 1\n"
      "  -8       0 negative 1\n"
      "   8       0 sda-again 1\n");
  EXPECT_EQ(names, (platform::DiskNames{{DeviceNumber{8, 0}, "sda-again"}, {DeviceNumber{253, 0}, "dm-0"}}));
}

TEST(disksHolding, WalksTheFixtureTreesDownToTheDisks) {
  struct Row {
    const char* layout;
    DeviceNumber from;
    std::vector<DeviceNumber> disks;
  } rows[] = {
      {"plain", {8, 1}, {{8, 0}}},            // partition: its disk
      {"plain", {8, 0}, {{8, 0}}},            // a whole disk: itself
      {"plain", {259, 1}, {{259, 0}}},        // nvme0n1p1
      {"lvm", {253, 0}, {{8, 0}}},            // vg-root on sda2
      {"root", {179, 2}, {{179, 0}}},         // /dev/root
      {"dmcrypt", {253, 1}, {{259, 0}}},      // LVM on crypt on nvme0n1p3
      {"mdraid", {9, 0}, {{8, 0}, {8, 16}}},  // RAID1 over sda1 and sdb1
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.layout) + " " + std::to_string(r.from.major) + ":" + std::to_string(r.from.minor));
    auto d = platform::disksHolding(kFixtures + r.layout + "/sys", r.from);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, r.disks);
  }
}

// A tree of virtual devices under `dir`/sys: dev/block/M:m links to
// devices/virtual/block/<name>, each with a "dev" file.
struct Tree {
  testsupport::TempDir dir;
  std::string sys() const { return dir.file("sys"); }
  std::string device(const std::string& name, const std::string& dev) const {
    std::string d = "sys/devices/virtual/block/" + name;
    dir.write(d + "/dev", dev + "\n");
    fs::create_directories(dir.file("sys/dev/block"));
    fs::create_symlink("../../devices/virtual/block/" + name, dir.file("sys/dev/block/" + dev));
    fs::create_directories(dir.file(d + "/slaves"));
    return dir.file(d);
  }
  void slave(const std::string& holder, const std::string& held) const {
    fs::create_symlink("../../" + held, dir.file("sys/devices/virtual/block/" + holder + "/slaves/" + held));
  }
};

TEST(disksHolding, BrokenTreesFailWithAReasonInsteadOfLoopingOrGuessing) {
  {
    SCOPED_TRACE("no sysfs");
    auto d = platform::disksHolding("/nonexistent-sysfs", DeviceNumber{8, 0});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "open /nonexistent-sysfs/dev/block/8:0/dev: No such file or directory");
  }
  {
    SCOPED_TRACE("a cycle: each device counted once, the disk found");
    Tree t;
    t.device("dm-0", "253:0");
    t.device("dm-1", "253:1");
    t.device("sdz", "8:0");
    t.slave("dm-0", "dm-1");
    t.slave("dm-1", "dm-0");
    t.slave("dm-1", "sdz");
    auto d = platform::disksHolding(t.sys(), DeviceNumber{253, 0});
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, (std::vector<DeviceNumber>{DeviceNumber{8, 0}}));
  }
  {
    SCOPED_TRACE("deeper than any real stack");
    Tree t;
    for (int i = 0; i <= 20; ++i) {
      t.device("dm-" + std::to_string(i), "253:" + std::to_string(i));
      if (i > 0) t.slave("dm-" + std::to_string(i - 1), "dm-" + std::to_string(i));
    }
    auto d = platform::disksHolding(t.sys(), DeviceNumber{253, 0});
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().message().find("devices stacked more than 16 deep"), std::string::npos) << d.error().message();
  }
  {
    SCOPED_TRACE("a dev file that is not a number");
    Tree t;
    t.device("dm-0", "253:0");
    t.dir.write("sys/devices/virtual/block/dm-0/dev", "banana\n");
    auto d = platform::disksHolding(t.sys(), DeviceNumber{253, 0});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), t.sys() + "/dev/block/253:0/dev: not a device number");
  }
  {
    SCOPED_TRACE("a dev file that is a FIFO, or endless");
    Tree t;
    std::string d0 = t.device("dm-0", "253:0");
    fs::remove(d0 + "/dev");
    ASSERT_EQ(::mkfifo((d0 + "/dev").c_str(), 0600), 0);
    auto d = platform::disksHolding(t.sys(), DeviceNumber{253, 0});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "open " + t.sys() + "/dev/block/253:0/dev: is a FIFO");
    fs::remove(d0 + "/dev");
    t.dir.write("sys/devices/virtual/block/dm-0/dev", std::string(100, '1'));
    d = platform::disksHolding(t.sys(), DeviceNumber{253, 0});
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().message().find("larger than 64 bytes"), std::string::npos) << d.error().message();
  }
  {
    SCOPED_TRACE("a slave whose entry is gone");
    Tree t;
    t.device("md0", "9:0");
    fs::create_symlink("../../sdq1", t.dir.file("sys/devices/virtual/block/md0/slaves/sdq1"));
    auto d = platform::disksHolding(t.sys(), DeviceNumber{9, 0});
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().message().find("slaves/sdq1/dev: No such file or directory"), std::string::npos)
        << d.error().message();
  }
}

TEST(HostStats, DeviceNumbersOfThePartitionsFromMountinfo) {
  testsupport::TempDir dir;
  std::vector<std::string> reports;
  platform::HostStats stats(
      dir.path(), platform::systemFsStat(), [&](platform::LogLevel, std::string_view m) { reports.emplace_back(m); },
      "/unused");
  std::vector<platform::MountLine> partitions{{"/dev/mapper/vg-root", "/", "ext4", "rw"},
                                              {"/dev/sda1", "/boot", "ext4", "rw"}};
  const std::string path = dir.file("self/mountinfo");
  EXPECT_FALSE(stats.deviceNumbers(partitions));
  EXPECT_FALSE(stats.deviceNumbers(partitions));
  dir.write("self/mountinfo", "28 1 253:0 / / rw - ext4 /dev/mapper/vg-root rw\n");
  auto n = stats.deviceNumbers(partitions);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (std::vector<std::optional<DeviceNumber>>{DeviceNumber{253, 0}, std::nullopt}));
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "no reading from " + path + ": open " + path + ": No such file or directory",
                         path + " reads well again",
                     }));
}

TEST(HostStats, SysRootFromEnvironment) {
  const char* old = std::getenv("HOST_SYS");
  std::string saved = old ? old : "";
  ::unsetenv("HOST_SYS");
  EXPECT_EQ(platform::sysRootFromEnvironment(), "/sys");
  ::setenv("HOST_SYS", "", 1);
  EXPECT_EQ(platform::sysRootFromEnvironment(), "/sys");
  ::setenv("HOST_SYS", "/host/sys", 1);
  EXPECT_EQ(platform::sysRootFromEnvironment(), "/host/sys");
  if (old) ::setenv("HOST_SYS", saved.c_str(), 1);
  else ::unsetenv("HOST_SYS");
}

}  // namespace
