/*
 * Checks the chain that leads from a path or mount to the disks beneath it: a mount table line
 * gives a device number, and sysfs gives the devices below that number, the members of a btrfs
 * file system or the file behind a loop device. The text parsers run over tables of good and
 * malformed input. The sysfs walks run over fixture trees, and over small trees built in a
 * temporary directory for the broken cases. The HostStats tests repeat readings to see that a
 * lasting failure is reported once.
 */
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

// AGENT_SOURCE_DIR must be a string literal, as it is joined to the next one at compile time. The
// final slash lets a test append a layout's name directly.
const std::string kFixtures = AGENT_SOURCE_DIR "/tests/fixtures/disk/";

// Each half must fit in 32 bits: 4294967295 is accepted and 4294967296 refused. White space is
// allowed after the number, but not inside it, and a sign is refused on either half.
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
  // The number of optional fields varies, so type and source can be found only by the lone dash
  // before them, not by counting from the start.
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
  // Must stop the test on a mismatch, since the loop below uses the same index for both lists.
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
    // The escape \040 is still there: a view shows the text as it stands, and decoding is left to
    // unescapeMountPath.
    EXPECT_EQ(lines[i].mountPoint, want[i].mountPoint);
    EXPECT_EQ(lines[i].fsType, want[i].type);
    EXPECT_EQ(lines[i].source, want[i].source);
    // Views into the text, not copies.
    EXPECT_GE(lines[i].source.data(), text.data());
    // Both ends are checked, so the view lies wholly inside the text. It follows that the text has
    // to outlive the lines.
    EXPECT_LE(lines[i].source.data() + lines[i].source.size(), text.data() + text.size());
  }
}

// Source and mount point must both agree: sdc1 on /data gets 8:33 although sdb1 is mounted there
// too, and sda1 on /elsewhere gets nothing. Repeated pairs are used up in order, so the first
// loop0 takes 7:0 and the second 7:1; the third finds no further line and shares the last.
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
  // The answer keeps one slot for each mount even with no table, so callers can index it like the
  // mounts.
  EXPECT_EQ(platform::matchDeviceNumbers(mounts, {}).size(), mounts.size());
}

// Lines with a non-numeric, negative or too large number, or without a name, are skipped. When a
// number comes twice the later line wins, so 8:0 ends up as sda-again.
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

// A partition leads to the disk it lies on, a stacked device to whatever its slaves lead to, and a
// whole disk to itself. The RAID row has two slaves and so yields two disks.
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
    // Compares whole vectors, so the order of the disks matters as well as which ones are found.
    EXPECT_EQ(*d, r.disks);
  }
}

// A tree of virtual devices under `dir`/sys: dev/block/M:m links to
// devices/virtual/block/<name>, each with a "dev" file.
struct Tree {
  testsupport::TempDir dir;
  std::string sys() const { return dir.file("sys"); }
  // Adds a device with no slaves yet and returns its directory. On its own such a device counts as
  // a disk; slave() is what puts others beneath it.
  std::string device(const std::string& name, const std::string& dev) const {
    std::string d = "sys/devices/virtual/block/" + name;
    dir.write(d + "/dev", dev + "\n");
    fs::create_directories(dir.file("sys/dev/block"));
    // The target is relative to sys/dev/block: two levels up is sys, and from there the path leads
    // down to the device.
    fs::create_symlink("../../devices/virtual/block/" + name, dir.file("sys/dev/block/" + dev));
    fs::create_directories(dir.file(d + "/slaves"));
    return dir.file(d);
  }
  // The holder must have been added with device() first, because the link goes into its slaves
  // directory. The link resolves two levels up from there, next to the holder.
  void slave(const std::string& holder, const std::string& held) const {
    fs::create_symlink("../../" + held, dir.file("sys/devices/virtual/block/" + holder + "/slaves/" + held));
  }
};

TEST(disksHolding, BrokenTreesFailWithAReasonInsteadOfLoopingOrGuessing) {
  {
    SCOPED_TRACE("no sysfs");
    auto d = platform::disksHolding("/nonexistent-sysfs", DeviceNumber{8, 0});
    ASSERT_FALSE(d);
    // The message names the first file the walk needs, the starting device's own "dev" entry.
    EXPECT_EQ(d.error().message(), "open /nonexistent-sysfs/dev/block/8:0/dev: No such file or directory");
  }
  {
    SCOPED_TRACE("a cycle: each device counted once, the disk found");
    Tree t;
    t.device("dm-0", "253:0");
    t.device("dm-1", "253:1");
    t.device("sdz", "8:0");
    // dm-0 leads to dm-1, which leads back to dm-0 and on to sdz. The walk has to notice dm-0 the
    // second time and still follow the other branch to 8:0.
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
    // Makes a chain of 21 devices, dm-0 down to dm-20, without a cycle. It would end at a disk if
    // followed far enough, so the depth limit alone makes it fail.
    for (int i = 0; i <= 20; ++i) {
      t.device("dm-" + std::to_string(i), "253:" + std::to_string(i));
      // Links from the device of the previous round, whose slaves directory exists by now.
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
    // Replaces the contents and leaves the links alone, so the lookup still reaches the file and
    // fails on its text.
    t.dir.write("sys/devices/virtual/block/dm-0/dev", "banana\n");
    auto d = platform::disksHolding(t.sys(), DeviceNumber{253, 0});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), t.sys() + "/dev/block/253:0/dev: not a device number");
  }
  {
    SCOPED_TRACE("a dev file that is a FIFO, or endless");
    Tree t;
    std::string d0 = t.device("dm-0", "253:0");
    // mkfifo refuses a path that exists, so the regular file goes first.
    fs::remove(d0 + "/dev");
    ASSERT_EQ(::mkfifo((d0 + "/dev").c_str(), 0600), 0);
    // A plain blocking open of a FIFO with no writer would wait forever, so a reader that did not
    // look at the file type would hang here rather than fail.
    auto d = platform::disksHolding(t.sys(), DeviceNumber{253, 0});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "open " + t.sys() + "/dev/block/253:0/dev: is a FIFO");
    fs::remove(d0 + "/dev");
    // 100 digits are over the 64 bytes a reading may take, which stands in for a file without end:
    // the reader must give up at the limit, not at the end of the file.
    t.dir.write("sys/devices/virtual/block/dm-0/dev", std::string(100, '1'));
    d = platform::disksHolding(t.sys(), DeviceNumber{253, 0});
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().message().find("larger than 64 bytes"), std::string::npos) << d.error().message();
  }
  {
    SCOPED_TRACE("a slave whose entry is gone");
    Tree t;
    t.device("md0", "9:0");
    // The link dangles, as no device sdq1 was added. The walk has to report that instead of
    // passing md0 off as a disk or leaving the slave out.
    fs::create_symlink("../../sdq1", t.dir.file("sys/devices/virtual/block/md0/slaves/sdq1"));
    auto d = platform::disksHolding(t.sys(), DeviceNumber{9, 0});
    ASSERT_FALSE(d);
    // The path in the message goes through the slaves directory, so it shows which holder the
    // missing device belongs to.
    EXPECT_NE(d.error().message().find("slaves/sdq1/dev: No such file or directory"), std::string::npos)
        << d.error().message();
  }
}

// An escape is a backslash and three octal digits that fit in a byte: \040 is 4 * 8 = 32, a space,
// while \400 would be 256 and stays as written. Malformed escapes pass through unchanged, so the
// function has no failure to report.
TEST(unescapeMountPath, UndoesTheKernelsOctalEscapes) {
  struct Row {
    const char *text, *path;
  } rows[] = {
      {"/mnt/my\\040disk", "/mnt/my disk"},
      {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
      {"\\101\\102", "AB"},
      {"/plain", "/plain"},
      {"/short\\04", "/short\\04"},  // cut short: as it is
      {"/hex\\0a1", "/hex\\0a1"},    // not three octal digits
      {"/big\\400x", "/big\\400x"},  // past a byte
      {"/two\\\\134", "/two\\\\"},   // a backslash, then an escaped one
      {"\\", "\\"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(platform::unescapeMountPath(r.text), r.path) << r.text;
}

// Length decides first and order second. /data/img beats /data even though a /data line follows
// it, and of the two /data lines the later one wins. A match has to end at a slash or at the end
// of the path, so /dataset falls back to the root mount.
TEST(mountHolding, TheLongestMountPointThatHoldsThePath) {
  const std::vector<platform::MountInfoLine> info{
      {{8, 1}, "/", "ext4", "/dev/sda1"},
      {{8, 17}, "/data", "xfs", "/dev/sdb1"},
      {{0, 24}, "/run", "tmpfs", "tmpfs"},
      {{7, 0}, "/data/img", "ext4", "/dev/loop0"},
      {{8, 33}, "/data", "xfs", "/dev/sdc1"},  // mounted over /data: hides sdb1
      {{8, 49}, "/srv/my\\040disk", "ext4", "/dev/sdd1"},
      {{0, 5}, "/dat", "tmpfs", "tmpfs"},
  };
  struct Row {
    const char* path;
    std::optional<DeviceNumber> device;
  } rows[] = {
      {"/var/lib/snapd/snaps/core22_1380.snap", DeviceNumber{8, 1}},
      {"/data/images/vm.img", DeviceNumber{8, 33}},
      {"/data", DeviceNumber{8, 33}},
      {"/data/img/a.img", DeviceNumber{7, 0}},
      {"/dataset/a.img", DeviceNumber{8, 1}},  // "/data" and "/dat" are not directories above it
      {"/dat/a.img", DeviceNumber{0, 5}},
      {"/srv/my disk/a.img", DeviceNumber{8, 49}},
      {"/srv/my\\040disk/a.img", DeviceNumber{8, 1}},  // a backing file's path is not escaped
      {"/run/scratch.img", DeviceNumber{0, 24}},
      {"/", DeviceNumber{8, 1}},
      {"relative/a.img", std::nullopt},
      {"", std::nullopt},
  };
  // The index built once for many look-ups answers as the pass over the table.
  const platform::MountIndex index(info);
  for (const auto& r : rows) {
    // The answer points into the table itself, or is null, so the table must outlive it.
    const platform::MountInfoLine* m = platform::mountHolding(r.path, info);
    EXPECT_EQ(m ? std::optional<DeviceNumber>(m->device) : std::nullopt, r.device) << r.path;
    // Compares pointers, not contents: for equal mount points such as /data, the index must choose
    // the very same line as the pass.
    EXPECT_EQ(index.holding(r.path), m) << r.path;
  }
  // Odd spellings with trailing or doubled slashes. No particular answer is fixed for them, just
  // that both ways of looking up agree.
  for (const char* path : {"/data/", "/data//img/a", "/srv/my disk", "/run/", "//"})
    EXPECT_EQ(index.holding(path), platform::mountHolding(path, info)) << path;
  // Without a root mount, a path outside the others has none.
  const std::vector<platform::MountInfoLine> noRoot{info[1], info[2]};
  EXPECT_EQ(platform::mountHolding("/etc/a.img", noRoot), nullptr);
  EXPECT_EQ(platform::MountIndex(noRoot).holding("/etc/a.img"), nullptr);
}

// Takes off the line break but keeps a "(deleted)" ending as part of the text. A relative or empty
// path gives no value instead of an error; loopBackingFile turns the relative one into a failure.
TEST(parseBackingFile, AnAbsolutePathWithoutItsLineBreak) {
  struct Row {
    const char* text;
    std::optional<std::string_view> path;
  } rows[] = {
      {"/var/lib/snapd/snaps/core22_1380.snap\n", "/var/lib/snapd/snaps/core22_1380.snap"},
      {"/tmp/a.img (deleted)\n", "/tmp/a.img (deleted)"},  // still on that file system
      {"/no/line/break", "/no/line/break"},
      {"a.img\n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(platform::parseBackingFile(r.text), r.path) << r.text;
}

// Two ways to match: /dev/ with the kernel name, or /dev/mapper/ with the device mapper name after
// its escapes are undone. Names are compared whole, so sda and sda2 do not match in either
// direction. The kernel name does not count under /dev/mapper/, and an empty name matches nothing.
TEST(sourceNames, ByKernelNameOrDeviceMapperName) {
  struct Row {
    const char *source, *name, *dmName;
    bool names;
  } rows[] = {
      {"/dev/sda2", "sda2", "", true},
      {"/dev/sda2", "sda", "", false},
      {"/dev/sda", "sda2", "", false},
      {"/dev/dm-0", "dm-0", "luks-1", true},
      {"/dev/mapper/luks-1", "dm-0", "luks-1", true},
      {"/dev/mapper/luks-1", "dm-0", "luks-2", false},
      {"/dev/mapper/luks-1", "dm-0", "", false},
      {"/dev/mapper/dm-0", "dm-0", "", false},
      {"/dev/mapper/my\\040vol", "dm-3", "my vol", true},
      {"sda2", "sda2", "", false},
      {"/dev/", "", "", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(platform::sourceNames(r.source, r.name, r.dmName), r.names)
        << r.source << " " << r.name << " " << r.dmName;
}

// Naming one member yields all of them, which is why sda2 and sdb1 give the same pair. An empty
// list is a successful answer: the source belongs to no btrfs file system in this sysfs.
TEST(btrfsDevices, EveryMemberOfTheFileSystemTheSourceNames) {
  using Numbers = std::vector<DeviceNumber>;
  const Numbers raid1{{8, 2}, {8, 17}};
  struct Row {
    const char *layout, *source;
    Numbers devices;
  } rows[] = {
      {"btrfsraid1", "/dev/sda2", raid1},
      {"btrfsraid1", "/dev/sdb1", raid1},
      {"btrfsraid1", "/dev/disk/by-uuid/4b9c3c1e-8a4f-4f0e-9d1a-2f6b0c7e5a31", raid1},
      {"btrfsraid1", "/dev/sda1", {}},  // ext4 /boot: no member
      {"btrfssingle", "/dev/sda", {{8, 0}, {8, 16}}},
      {"btrfscrypt", "/dev/mapper/luks-6c1f4d0e-2b7a-4e59-8d13-f0a9c2b6e817", {{253, 0}}},
      {"btrfscrypt", "/dev/dm-0", {{253, 0}}},
      {"btrfscrypt", "/dev/nvme0n1p2", {}},  // under the member, not a member
      {"btrfs", "/dev/sda2", {}},            // no fs/btrfs in this sysfs
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.layout) + " " + r.source);
    auto d = platform::btrfsDevices(kFixtures + r.layout + "/sys", r.source);
    // Holds for the empty rows too: even a sysfs without fs/btrfs is no error.
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, r.devices);
  }
}

TEST(btrfsDevices, AMemberThatCannotBeReadFailsWithItsPath) {
  testsupport::TempDir t;
  const std::string devices = t.file("sys/fs/btrfs/f00d/devices");
  fs::create_directories(devices);
  // Four levels up from the devices directory is sys, where no device "gone" exists. The link's
  // own name is still readable, so the member can be matched by name although its number cannot be
  // read.
  fs::create_symlink("../../../../devices/virtual/block/gone", devices + "/sdq1");
  auto d = platform::btrfsDevices(t.file("sys"), "/dev/sdq1");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "open " + devices + "/sdq1/dev: No such file or directory");
  // A source that names no member does not need the member's number.
  d = platform::btrfsDevices(t.file("sys"), "/dev/sdz1");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->empty());
}

// Two btrfs file systems, one with a member gone: read in turn every
// minute, the broken one is reported once, and the sound one never.
TEST(HostStats, ABrokenBtrfsIsReportedOnceBesideASoundOne) {
  testsupport::TempDir t;
  // Copies links as links, since the members in the tree are reached through them.
  fs::copy(kFixtures + "btrfsraid1/sys", t.file("sys"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::string broken = t.file("sys/fs/btrfs/ffff0000-0000-0000-0000-000000000000/devices");
  fs::create_directories(broken);
  fs::create_symlink("../../../../devices/virtual/block/gone", broken + "/sdq1");
  std::vector<std::string> reports;
  platform::HostStats stats(
      t.path(), platform::systemFsStat(), [&](platform::LogLevel, std::string_view m) { reports.emplace_back(m); },
      t.file("sys"));
  // Alternates between the two file systems for three rounds. A success for sda2 must not clear
  // the remembered failure of sdq1, or the report would come again in each round.
  for (int minute = 0; minute < 3; ++minute) {
    EXPECT_TRUE(stats.btrfsDevices("/dev/sda2"));
    EXPECT_FALSE(stats.btrfsDevices("/dev/sdq1"));
  }
  // One entry after three failures, and none that mentions /dev/sda2.
  EXPECT_EQ(reports, (std::vector<std::string>{"no reading from " + t.file("sys/fs/btrfs") + " for /dev/sdq1: open " +
                                               broken + "/sdq1/dev: No such file or directory"}));
}

// The answer has two layers: success without a file means that the number belongs to no loop
// device here, while an error means that a backing file was found but could not be used.
TEST(loopBackingFile, TheFileBehindALoopDevice) {
  const std::string sys = kFixtures + "loop/sys";
  struct Row {
    DeviceNumber device;
    std::optional<std::string> file;
  } rows[] = {
      {{7, 0}, "/var/lib/snapd/snaps/core22_1380.snap"},
      {{7, 1}, "/run/scratch.img"},
      {{8, 0}, std::nullopt},  // a disk
      {{7, 9}, std::nullopt},  // no such device
  };
  for (const auto& r : rows) {
    auto f = platform::loopBackingFile(sys, r.device);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(*f, r.file);
  }

  Tree t;
  t.device("loop3", "7:3");
  const std::string file = t.sys() + "/dev/block/7:3/loop/backing_file";
  // write() creates the missing loop directory below the device. The reading reaches the file
  // through the link in dev/block, so the expected message names that path.
  t.dir.write("sys/devices/virtual/block/loop3/loop/backing_file", "relative.img\n");
  auto f = platform::loopBackingFile(t.sys(), DeviceNumber{7, 3});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), file + ": not an absolute path");
  // 10001 bytes with the slash, over the limit of 8192. It starts with a slash, so the size is the
  // one thing wrong with it.
  t.dir.write("sys/devices/virtual/block/loop3/loop/backing_file", "/" + std::string(10000, 'a'));
  f = platform::loopBackingFile(t.sys(), DeviceNumber{7, 3});
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("larger than 8192 bytes"), std::string::npos) << f.error().message();
}

// Follows one reading through failure and recovery: two failed attempts give a single report, and
// the first success afterwards gives one line saying so.
TEST(HostStats, MountTableFromMountinfo) {
  testsupport::TempDir dir;
  std::vector<std::string> reports;
  platform::HostStats stats(
      dir.path(), platform::systemFsStat(), [&](platform::LogLevel, std::string_view m) { reports.emplace_back(m); },
      "/unused");
  const std::string path = dir.file("self/mountinfo");
  // The directory is still empty, so both attempts fail for the same reason and the second must
  // stay silent.
  EXPECT_FALSE(stats.mountTable());
  EXPECT_FALSE(stats.mountTable());
  dir.write("self/mountinfo", "28 1 253:0 / / rw - ext4 /dev/mapper/vg-root rw\n");
  auto table = stats.mountTable();
  ASSERT_TRUE(table);
  // Moved out of the reading, its lines still view its own text.
  platform::MountTable moved = std::move(*table);
  ASSERT_EQ(moved.lines().size(), 1u);
  // Would read stale memory if the move had left the lines pointing at the old text.
  EXPECT_EQ(moved.lines()[0].device, (DeviceNumber{253, 0}));
  EXPECT_EQ(moved.lines()[0].source, "/dev/mapper/vg-root");
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "no reading from " + path + ": open " + path + ": No such file or directory",
                         path + " reads well again",
                     }));
}

// An unset and an empty variable both mean /sys; any other value is taken as it is.
TEST(HostStats, SysRootFromEnvironment) {
  const char* old = std::getenv("HOST_SYS");
  // Copied, because the pointer from getenv may become invalid once the variable is changed.
  std::string saved = old ? old : "";
  ::unsetenv("HOST_SYS");
  EXPECT_EQ(platform::sysRootFromEnvironment(), "/sys");
  ::setenv("HOST_SYS", "", 1);
  EXPECT_EQ(platform::sysRootFromEnvironment(), "/sys");
  ::setenv("HOST_SYS", "/host/sys", 1);
  EXPECT_EQ(platform::sysRootFromEnvironment(), "/host/sys");
  // Puts the variable back, or removes it if there was none, so that later tests in the process
  // see the environment as it was. The checks above use EXPECT, so a failing one still gets here.
  if (old) ::setenv("HOST_SYS", saved.c_str(), 1);
  else ::unsetenv("HOST_SYS");
}

}  // namespace
