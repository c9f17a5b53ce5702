#include "platform/hoststats.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <functional>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

using platform::CpuTimes;

// ---- stat ------------------------------------------------------------------

TEST(ParseCpuTimes, RealFirstLine) {
  auto t = platform::parseCpuTimes("cpu  25416 0 4159 134848 339 0 57 147 3 1\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->user, 25416u);
  EXPECT_EQ(t->nice, 0u);
  EXPECT_EQ(t->system, 4159u);
  EXPECT_EQ(t->idle, 134848u);
  EXPECT_EQ(t->iowait, 339u);
  EXPECT_EQ(t->irq, 0u);
  EXPECT_EQ(t->softirq, 57u);
  EXPECT_EQ(t->steal, 147u);
  EXPECT_EQ(t->guest, 3u);
  EXPECT_EQ(t->guestNice, 1u);
}

TEST(ParseCpuTimes, SevenRequiredTimesLeaveTheOptionalOnesZero) {
  auto t = platform::parseCpuTimes("cpu 1 2 3 4 5 6 7");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->softirq, 7u);
  EXPECT_EQ(t->steal, 0u);
  EXPECT_EQ(t->guest, 0u);
  EXPECT_EQ(t->guestNice, 0u);
}

TEST(ParseCpuTimes, Failures) {
  const char* bad[] = {
      "",                                      // empty file
      "\ncpu 1 2 3 4 5 6 7",                   // first line blank: only the first line counts
      "intr 1 2 3 4 5 6 7",                    // not the processor line
      "cpu 1 2 3 4 5 6",                       // six times
      "cpu 1 2 x 4 5 6 7",                     // not a number
      "cpu 1 2 3 4 5 6 -7",                    // negative
      "cpu 1 2 3 4 5 6 7 8 9 1.5",             // optional field not a number
      "cpu 1 2 3 4 5 6 99999999999999999999",  // beyond 64 bits
  };
  for (const char* text : bad) EXPECT_FALSE(platform::parseCpuTimes(text)) << '"' << text << '"';
}

// ---- meminfo ------------------------------------------------------------------

TEST(ParseMemInfo, AvailableFromFreeBuffersCachedWithoutMemAvailable) {
  auto m = platform::parseMemInfo(
      "MemTotal:        1000 kB\nMemFree:          200 kB\nBuffers:          100 kB\nCached:           300 kB\n"
      "SwapCached:         0 kB\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->total, 1000u * 1024);
  EXPECT_EQ(m->available, 600u * 1024);
  EXPECT_EQ(m->used, 400u * 1024);
  EXPECT_DOUBLE_EQ(m->usedPercent, 40);
}

TEST(ParseMemInfo, MemAvailableWinsOverFreeBuffersCached) {
  auto m = platform::parseMemInfo(
      "MemTotal:        1000 kB\nMemFree:          200 kB\nMemAvailable:     700 kB\nBuffers:          100 kB\n"
      "Cached:           300 kB\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->available, 700u * 1024);
  EXPECT_DOUBLE_EQ(m->usedPercent, 30);
}

TEST(ParseMemInfo, RealFileShapeWithUnitlessValuesAndOddLines) {
  auto m = platform::parseMemInfo(
      "MemTotal:       24683588 kB\n"
      "MemFree:        23367392 kB\n"
      "MemAvailable:   23685020 kB\n"
      "HugePages_Total:       0\n"
      "no colon here\n"
      "Two:colons: 5\n"
      "\n"
      "Hugepagesize:       2048 kB\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->total, 24683588ull * 1024);
  EXPECT_EQ(m->used, (24683588ull - 23685020ull) * 1024);
  EXPECT_DOUBLE_EQ(m->usedPercent, (24683588.0 - 23685020.0) * 1024 / (24683588.0 * 1024) * 100);
}

TEST(ParseMemInfo, ZeroTotalGivesZeroShare) {
  auto m = platform::parseMemInfo("MemTotal: 0 kB\nMemAvailable: 0 kB\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->usedPercent, 0);
}

TEST(ParseMemInfo, MoreAvailableThanTotalMeansNothingUsed) {
  struct Case {
    const char* text;
    std::uint64_t available;
  } cases[] = {
      {"MemTotal: 1000 kB\nMemAvailable: 1001 kB\n", std::uint64_t{1001} * 1024},
      {"MemTotal: 1000 kB\nMemFree: 900 kB\nBuffers: 100 kB\nCached: 1 kB\n", std::uint64_t{1001} * 1024},
      {"MemTotal: 1000 kB\nMemAvailable: 18014398509481983 kB\n", 18014398509481983ull * 1024},
      // The three add up past 64 bits: still more than the total, not a small wrapped figure.
      {"MemTotal: 1000 kB\nMemFree: 18014398509481983 kB\nBuffers: 18014398509481983 kB\n"
       "Cached: 18014398509481983 kB\n",
       UINT64_MAX},
  };
  for (const auto& c : cases) {
    auto m = platform::parseMemInfo(c.text);
    ASSERT_TRUE(m) << c.text << m.error().message();
    EXPECT_EQ(m->available, c.available) << c.text;
    EXPECT_EQ(m->used, 0u) << c.text;
    EXPECT_EQ(m->usedPercent, 0) << c.text;
  }
}

TEST(ParseMemInfo, ReadingWithoutWhatTheShareNeedsFails) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "meminfo: no MemTotal"},
      {"MemFree: 200 kB\nMemAvailable: 700 kB\nBuffers: 100 kB\nCached: 300 kB\n", "meminfo: no MemTotal"},
      {"MemTotal: 1000 kB\n", "meminfo: neither MemAvailable nor MemFree, Buffers and Cached"},
      {"MemTotal: 1000 kB\nBuffers: 100 kB\nCached: 300 kB\n",
       "meminfo: neither MemAvailable nor MemFree, Buffers and Cached"},
      {"MemTotal: 1000 kB\nMemFree: 200 kB\nCached: 300 kB\n",
       "meminfo: neither MemAvailable nor MemFree, Buffers and Cached"},
      {"MemTotal: 1000 kB\nMemFree: 200 kB\nBuffers: 100 kB\n",
       "meminfo: neither MemAvailable nor MemFree, Buffers and Cached"},
  };
  for (const auto& c : cases) {
    auto m = platform::parseMemInfo(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message(), c.reason) << c.text;
  }
}

TEST(ParseMemInfo, ValueThatDoesNotParseFailsTheReading) {
  const char* bad[] = {
      "MemTotal: 1000 kB\nMemFree: lots kB\nMemAvailable: 10 kB\n",
      "MemTotal: 1000kB\n",  // only " kB" is removed
      "MemTotal: -1 kB\n",
      "MemTotal: 18014398509481984 kB\n",  // 2^54 kB does not fit in 64-bit bytes
      "MemTotal:\n",
  };
  for (const char* text : bad) EXPECT_FALSE(platform::parseMemInfo(text)) << text;
}

// ---- loadavg ------------------------------------------------------------------

TEST(ParseLoadAvg, FirstThreeFields) {
  auto l = platform::parseLoadAvg("2.00 1.00 0.50 7/153 8381\n");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->load1, 2.0);
  EXPECT_EQ(l->load5, 1.0);
  EXPECT_EQ(l->load15, 0.5);
  auto m = platform::parseLoadAvg("4.32\n1.51\t0.58");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->load15, 0.58);
}

TEST(ParseLoadAvg, Failures) {
  const char* bad[] = {"", "2.00 1.00", "2.00 1.00\n", "2.00 x 0.5 1/2 3", "nan 1 1", "1,5 1 1"};
  for (const char* text : bad) EXPECT_FALSE(platform::parseLoadAvg(text)) << '"' << text << '"';
}

// ---- net/dev ------------------------------------------------------------------

const char* const kNetHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

using Interfaces = std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>>;

// Name, received bytes and packets, transmitted bytes and packets.
Interfaces interfaces(const platform::NetInterfaces& list) {
  Interfaces out;
  for (const auto& i : list) out.emplace_back(i.name, i.bytesRecv, i.packetsRecv, i.bytesSent, i.packetsSent);
  return out;
}

TEST(ParseNetDev, EveryInterfaceLoopbackIncludedInFileOrder) {
  std::string text = std::string(kNetHeader) +
                     "    lo:    3267      29    0    0    0     0          0         0     3267      29    0    0    "
                     "0     0       0          0\n"
                     "  ifb0:       0       0    0    0    0     0          0         0        0       0    0    0    "
                     "0     0       0          0\n"
                     "  eth0: 18954813     512    0    0    0     0          0         0    28354     340    0    0    "
                     "0     0       0          0\n";
  auto t = platform::parseNetDev(text);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(interfaces(*t),
            (Interfaces{{"lo", 3267, 29, 3267, 29}, {"ifb0", 0, 0, 0, 0}, {"eth0", 18954813, 512, 28354, 340}}));
}

TEST(ParseNetDev, NameIsTextBeforeTheLastColonAndBlankNamesAreSkipped) {
  std::string text = std::string(kNetHeader) +
                     "eth0:100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n"     // counter glued to the colon
                     "  eth0:1: 10 1 0 0 0 0 0 0 20 2 0 0 0 0 0 0\n"  // name "eth0:1"
                     "     : 999 9 0 0 0 0 0 0 999 9 0 0 0 0 0 0\n"   // blank name
                     "this line has no colon\n"
                     "\n";
  auto t = platform::parseNetDev(text);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(interfaces(*t), (Interfaces{{"eth0", 100, 1, 200, 2}, {"eth0:1", 10, 1, 20, 2}}));
}

TEST(ParseNetDev, HeadersAreSkippedEvenWhenTheyLookLikeInterfaces) {
  auto t = platform::parseNetDev(
      "h1: 1 1 1 1 1 1 1 1 1 1 1 1 1\nh2: 1 1 1 1 1 1 1 1 1 1 1 1 1\nx: 5 0 0 0 0 0 0 0 7 0 0 0 0\n");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(interfaces(*t), (Interfaces{{"x", 5, 0, 7, 0}}));
}

TEST(ParseNetDev, Failures) {
  std::string h = kNetHeader;
  const std::string bad[] = {
      "",
      h,                                             // no interface at all
      h + "   : 1 1 1 1 1 1 1 1 1 1 1 1 1\n",        // only a blank name
      h + "eth0: 1 2 3 4 5 6 7 8 9 10 11 12\n",      // 12 counters
      h + "eth0: 1 2 3 4 5 6 7 8 x 10 11 12 13\n",   // not a number
      h + "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 -13\n",  // negative
  };
  for (const auto& text : bad) EXPECT_FALSE(platform::parseNetDev(text)) << text;
}

// ---- filesystems and mounts --------------------------------------------------------

TEST(ParseFilesystems, DiskTypesAreTheLinesNotMarkedNodevPlusZfs) {
  auto types = platform::parseFilesystems(
      "nodev\tsysfs\nnodev\ttmpfs\n\text3\n\text4\n\tsquashfs\nnodev\toverlay\n\txfs\n"
      "nodev\tzfs\n"         // zfs is a disk type although marked nodev
      "nodev\tzfs\textra\n"  // three parts: not zfs
      "nodev zfs\n"          // no tab
      "nodev\tZFS\n"
      "\n");
  EXPECT_EQ(types, (std::vector<std::string_view>{"ext3", "ext4", "squashfs", "xfs", "zfs"}));
}

TEST(ParseMountLine, FirstFourFieldsAsViewsShortLinesGiveNothing) {
  const std::string line = "/dev/vda  /\text4 rw,relatime 0 0";
  auto m = platform::parseMountLine(line);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->device, "/dev/vda");
  EXPECT_EQ(m->mountPoint, "/");
  EXPECT_EQ(m->fsType, "ext4");
  EXPECT_EQ(m->options, "rw,relatime");
  // Views into the line, not copies.
  EXPECT_EQ(m->mountPoint.data(), line.data() + 10);
  EXPECT_TRUE(platform::parseMountLine("tank/home /home zfs rw"));
  for (const char* shortLine : {"short line only", "", "   ", "a b c"})
    EXPECT_FALSE(platform::parseMountLine(shortLine));
}

TEST(SelectPartitions, DeviceNoneShortLinesAndNonDiskTypesNeverCount) {
  auto parts = platform::selectPartitions(
      "proc /proc proc rw 0 0\n"
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "none /mnt/x ext4 rw 0 0\n"
      "short line only\n"
      "\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sdb1 /data EXT4 rw 0 0\n"
      "tank/home /home zfs rw\n"
      "/dev/sda1 /again ext4 rw 0 0",
      {"ext4", "zfs"});
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].device, "/dev/sda1");
  EXPECT_EQ((*parts)[0].mountPoint, "/");
  EXPECT_EQ((*parts)[0].fsType, "ext4");
  EXPECT_EQ((*parts)[0].options, "rw,relatime");
  EXPECT_EQ((*parts)[1].mountPoint, "/home");
  EXPECT_EQ((*parts)[1].fsType, "zfs");
  EXPECT_EQ((*parts)[2].mountPoint, "/again");
  EXPECT_TRUE(platform::selectPartitions("", {"ext4"})->empty());
  EXPECT_TRUE(platform::selectPartitions("/dev/sda1 / ext4 rw 0 0\n", {})->empty());
}

TEST(SelectPartitions, MoreDiskMountsThanAnyHostHasFailTheReading) {
  // Other mounts do not count towards the limit.
  std::string text(platform::kMaxPartitions * 8, ' ');
  for (std::size_t i = 0; i < platform::kMaxPartitions; ++i) text.replace(i * 8, 8, "a / x o\n");
  text += "tmpfs /run tmpfs rw\n";
  auto atLimit = platform::selectPartitions(text, {"x"});
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->size(), platform::kMaxPartitions);
  auto past = platform::selectPartitions(text + "b /b x o\n", {"x"});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "self/mounts: more than 131072 disk mounts");
}

// ---- diskstats ------------------------------------------------------------------

TEST(ParseDiskStats, RealLinesZeroLinesLeftOutSectorsAre512Bytes) {
  auto d = platform::parseDiskStats(
      "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
      " 254       0 vda 32760 7063 2845842 22270 4736 6642 1725832 4430 0 5584 27530 4549 26 1022976 802 442 27\n"
      " 253       0 zram0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
      "   8       0 sda 1 0 2 0 3 0 4 0 0 0 0\n"        // 14 fields: old kernels
      "   8       1 sda1 1 0 2 0 3 0 4 0 0 0\n"         // 13 fields: skipped
      "   8      16 sdb 0 0 0 0 0 0 0 0 0 0 5\n"        // only the last counter non-zero
      "   8      32 sdc 1 0 x 0 3 0 4 0 0 0 0\n"        // not a number: skipped
      "   8       0 sda 10 0 20 0 30 0 40 0 0 0 0\n");  // replaces the earlier sda
  EXPECT_EQ(d.size(), 3u);
  ASSERT_TRUE(d.count("vda"));
  EXPECT_EQ(d["vda"].readCount, 32760u);
  EXPECT_EQ(d["vda"].readBytes, 2845842ull * 512);
  EXPECT_EQ(d["vda"].writeCount, 4736u);
  EXPECT_EQ(d["vda"].writeBytes, 1725832ull * 512);
  EXPECT_EQ(d["sda"].readCount, 10u);
  EXPECT_EQ(d["sda"].readBytes, 20u * 512);
  EXPECT_EQ(d["sda"].writeCount, 30u);
  EXPECT_EQ(d["sda"].writeBytes, 40u * 512);
  EXPECT_TRUE(d.count("sdb"));
  EXPECT_FALSE(d.count("loop0"));
  EXPECT_FALSE(d.count("sda1"));
  EXPECT_FALSE(d.count("sdc"));
}

// ---- statfs usage -----------------------------------------------------------------

TEST(UsageOf, ReservedBlocksCountAsFreeAndInodeOddityZeroesUsed) {
  struct Case {
    platform::FsStats s;
    std::uint64_t total, used;
  } cases[] = {
      // 1000 blocks, the only free ones the 50 reserved: used is 950 blocks, not 1000.
      {{4096, 1000, 50, 100, 10}, 1000ull * 4096, 950ull * 4096},
      {{512, 8, 8, 10, 10}, 8ull * 512, 0},
      {{4096, 1000, 10, 5, 6}, 1000ull * 4096, 0},  // fewer inodes than free inodes
      {{0, 0, 0, 0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    auto u = platform::usageOf(c.s);
    EXPECT_EQ(u.total, c.total);
    EXPECT_EQ(u.used, c.used);
  }
}

// ---- the reader over a proc root ---------------------------------------------------

TEST(HostStats, ReadsEachFileUnderItsRoot) {
  testsupport::TempDir dir;
  dir.write("stat", "cpu 1 2 3 4 5 6 7\n");
  dir.write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 700 kB\n");
  dir.write("loadavg", "2.00 1.00 0.50 1/2 3\n");
  dir.write("net/dev", std::string(kNetHeader) + "lo: 1 2 0 0 0 0 0 0 3 4 0 0 0 0 0 0\n");
  dir.write("filesystems", "\text4\nnodev\ttmpfs\n");
  dir.write("self/mounts", "/dev/sda1 / ext4 rw 0 0\ntmpfs /run tmpfs rw 0 0\n");
  dir.write("diskstats", "8 0 sda 1 0 2 0 3 0 4 0 0 0 0\n");

  for (const std::string& root : {dir.path(), dir.path() + "/", dir.path() + "//"}) {
    platform::HostStats stats(root);
    auto cpu = stats.cpuTimes();
    ASSERT_TRUE(cpu) << cpu.error().message();
    EXPECT_EQ(cpu->softirq, 7u);
    auto mem = stats.memory();
    ASSERT_TRUE(mem) << mem.error().message();
    EXPECT_DOUBLE_EQ(mem->usedPercent, 30);
    auto load = stats.loadAvg();
    ASSERT_TRUE(load) << load.error().message();
    EXPECT_EQ(load->load1, 2.0);
    auto net = stats.netInterfaces();
    ASSERT_TRUE(net) << net.error().message();
    EXPECT_EQ(interfaces(*net), (Interfaces{{"lo", 1, 2, 3, 4}}));
    auto parts = stats.partitions();
    ASSERT_TRUE(parts) << parts.error().message();
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ((*parts)[0].device, "/dev/sda1");
    auto disks = stats.diskStats();
    ASSERT_TRUE(disks) << disks.error().message();
    EXPECT_EQ(disks->size(), 1u);
    EXPECT_EQ(disks->count("sda"), 1u);
  }
}

TEST(HostStats, MissingFilesFailTheirReadings) {
  testsupport::TempDir dir;
  platform::HostStats stats(dir.path());
  auto cpu = stats.cpuTimes();
  ASSERT_FALSE(cpu);
  EXPECT_NE(cpu.error().message().find(dir.path() + "/stat"), std::string::npos) << cpu.error().message();
  EXPECT_FALSE(stats.memory());
  EXPECT_FALSE(stats.loadAvg());
  EXPECT_FALSE(stats.netInterfaces());
  EXPECT_FALSE(stats.partitions());
  auto disks = stats.diskStats();
  ASSERT_FALSE(disks);
  EXPECT_NE(disks.error().message().find(dir.path() + "/diskstats"), std::string::npos) << disks.error().message();

  // Either file of the partition list missing fails it.
  dir.write("self/mounts", "/dev/sda1 / ext4 rw 0 0\n");
  auto parts = stats.partitions();
  ASSERT_FALSE(parts);
  EXPECT_NE(parts.error().message().find(dir.path() + "/filesystems"), std::string::npos) << parts.error().message();
  dir.write("filesystems", "\text4\n");
  ASSERT_TRUE(stats.partitions());
  EXPECT_EQ(stats.partitions()->size(), 1u);
  ASSERT_EQ(::unlink(dir.file("self/mounts").c_str()), 0);
  parts = stats.partitions();
  ASSERT_FALSE(parts);
  EXPECT_NE(parts.error().message().find(dir.path() + "/self/mounts"), std::string::npos) << parts.error().message();

  // A diskstats that reads but lists no busy disk is a reading, not a failure.
  dir.write("diskstats", "7 0 loop0 0 0 0 0 0 0 0 0 0 0 0\n");
  disks = stats.diskStats();
  ASSERT_TRUE(disks) << disks.error().message();
  EXPECT_TRUE(disks->empty());
}

// Captures what the reader reports.
struct Reports {
  std::mutex mutex;
  std::vector<std::pair<platform::LogLevel, std::string>> lines;
  platform::ReadingReport sink() {
    return [this](platform::LogLevel level, std::string_view message) {
      std::lock_guard lock(mutex);
      lines.emplace_back(level, std::string(message));
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [level, text] : lines) {
      EXPECT_EQ(level, platform::LogLevel::warn) << text;
      out.push_back(text);
    }
    lines.clear();
    return out;
  }
};

TEST(HostStats, ReportsAFailureOncePerFileAndReasonAndOnceWhenItReadsAgain) {
  testsupport::TempDir dir;
  Reports reports;
  platform::HostStats stats(dir.path(), platform::systemFsStat(), reports.sink());
  const std::string meminfo = dir.path() + "/meminfo";
  const std::string missing = "no reading from " + meminfo + ": open " + meminfo + ": No such file or directory";

  for (int i = 0; i < 3; ++i) EXPECT_FALSE(stats.memory());
  EXPECT_EQ(reports.take(), std::vector<std::string>{missing});

  // Another file fails on its own account; a new reason is reported once.
  dir.write("meminfo", "MemFree: 10 kB\n");
  EXPECT_FALSE(stats.memory());
  EXPECT_FALSE(stats.memory());
  EXPECT_FALSE(stats.loadAvg());
  EXPECT_EQ(reports.take(), (std::vector<std::string>{
                                "no reading from " + meminfo + ": meminfo: no MemTotal",
                                "no reading from " + dir.path() + "/loadavg: open " + dir.path() +
                                    "/loadavg: No such file or directory",
                            }));

  dir.write("meminfo", "MemTotal: 100 kB\nMemAvailable: 10 kB\n");
  EXPECT_TRUE(stats.memory());
  EXPECT_TRUE(stats.memory());
  EXPECT_EQ(reports.take(), std::vector<std::string>{meminfo + " reads well again"});

  // Failing again after reading well is news again.
  ASSERT_EQ(::unlink(meminfo.c_str()), 0);
  EXPECT_FALSE(stats.memory());
  EXPECT_EQ(reports.take(), std::vector<std::string>{missing});

  // A file that always read well is never mentioned.
  dir.write("stat", "cpu 1 2 3 4 5 6 7\n");
  EXPECT_TRUE(stats.cpuTimes());
  EXPECT_TRUE(reports.take().empty());
}

TEST(HostStats, ReportsEachFileOfTheDiskReadings) {
  testsupport::TempDir dir;
  Reports reports;
  platform::HostStats stats(dir.path(), platform::systemFsStat(), reports.sink());
  const std::string& root = dir.path();
  EXPECT_FALSE(stats.partitions());
  EXPECT_FALSE(stats.diskStats());
  dir.write("filesystems", "\text4\n");
  EXPECT_FALSE(stats.partitions());  // now the mounts file is the one missing
  dir.write("self/mounts", "/dev/sda1 / ext4 rw 0 0\n");
  dir.write("diskstats", "");
  EXPECT_TRUE(stats.partitions());
  EXPECT_TRUE(stats.diskStats());
  auto lines = reports.take();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("no reading from " + root + "/filesystems: open ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("no reading from " + root + "/diskstats: open ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], root + "/filesystems reads well again");
  EXPECT_EQ(lines[3].rfind("no reading from " + root + "/self/mounts: open ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], root + "/self/mounts reads well again");
  EXPECT_EQ(lines[5], root + "/diskstats reads well again");
}

TEST(HostStats, ThreadsSharingAReaderReportAFailureOnce) {
  testsupport::TempDir dir;
  Reports reports;
  platform::HostStats stats(dir.path(), platform::systemFsStat(), reports.sink());
  dir.write("loadavg", "1 2\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_FALSE(stats.loadAvg());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(reports.take(),
            std::vector<std::string>{"no reading from " + dir.path() + "/loadavg: loadavg: fewer than three fields"});
}

TEST(HostStats, AReasonThatKeepsChangingIsReportedOnlyAFewTimes) {
  testsupport::TempDir dir;
  Reports reports;
  platform::HostStats stats(dir.path(), platform::systemFsStat(), reports.sink());
  for (int i = 0; i < 100; ++i) {
    dir.write("loadavg", "1 2 x" + std::to_string(i) + "\n");
    EXPECT_FALSE(stats.loadAvg());
  }
  auto lines = reports.take();
  EXPECT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 10u);
}

TEST(ParseErrors, QuoteALongFieldCutShort) {
  std::string field(100000, '9');
  auto cpu = platform::parseCpuTimes("cpu 1 2 3 4 5 6 " + field + "x");
  ASSERT_FALSE(cpu);
  EXPECT_LT(cpu.error().message().size(), 200u) << cpu.error().message().size();
  EXPECT_NE(cpu.error().message().find("\"9999"), std::string::npos) << cpu.error().message();
}

TEST(HostStats, StatIsReadOnlyToItsFirstLineWhateverFollows) {
  testsupport::TempDir dir;
  // A first line as long as its cap allows, and a huge garbage tail after
  // it (the per-processor lines of a host with thousands of processors).
  std::string first = "cpu" + std::string(platform::ProcFileCaps::stat - 18, ' ') + "1 2 3 4 5 6 7 8";
  ASSERT_EQ(first.size(), platform::ProcFileCaps::stat);
  dir.write("stat", first + "\n" + std::string(1000000, 'x'));
  platform::HostStats stats(dir.path());
  auto cpu = stats.cpuTimes();
  ASSERT_TRUE(cpu) << cpu.error().message();
  EXPECT_EQ(cpu->user, 1u);
  EXPECT_EQ(cpu->steal, 8u);
}

TEST(HostStats, EachFileIsReadUpToItsOwnCap) {
  using Caps = platform::ProcFileCaps;
  // Each cap fits the largest real hosts, and none is larger than needed:
  // a file one byte past its cap is refused, one at its cap is read.
  struct Case {
    const char* file;
    std::size_t cap;
    std::string line;  // repeated up to the cap
    std::function<bool(const platform::HostStats&)> reads;
  } cases[] = {
      {"meminfo", Caps::meminfo, "MemTotal: 1000 kB\nMemAvailable: 500 kB\n",
       [](const platform::HostStats& h) { return h.memory().has_value(); }},
      {"loadavg", Caps::loadavg, "1.0 2.0 3.0    ",
       [](const platform::HostStats& h) { return h.loadAvg().has_value(); }},
      {"net/dev", Caps::netDev, "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
       [](const platform::HostStats& h) { return h.netInterfaces().has_value(); }},
      {"filesystems", Caps::filesystems, "\text4\n",
       [](const platform::HostStats& h) { return h.partitions().has_value(); }},
      {"self/mounts", Caps::mounts, "tmpfs /run tmpfs rw 0 0\n",
       [](const platform::HostStats& h) { return h.partitions().has_value(); }},
      {"diskstats", Caps::diskstats, "8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n",
       [](const platform::HostStats& h) { return h.diskStats().has_value(); }},
  };
  EXPECT_LE(Caps::stat, 4096u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testsupport::TempDir dir;
    dir.write("filesystems", "\text4\n");
    dir.write("self/mounts", "/dev/sda1 / ext4 rw 0 0\n");
    std::string text = std::string(c.file) == "net/dev" ? "h1\nh2\n" : "";
    while (text.size() + c.line.size() <= c.cap) text += c.line;
    text.append(c.cap - text.size(), '\n');
    ASSERT_EQ(text.size(), c.cap);
    dir.write(c.file, text);
    platform::HostStats stats(dir.path());
    EXPECT_TRUE(c.reads(stats));
    dir.write(c.file, text + "\n");
    platform::HostStats past(dir.path());
    EXPECT_FALSE(c.reads(past));
  }
}

TEST(HostStats, StatfsGoesThroughTheSeam) {
  struct Fake : platform::FsStatSource {
    std::vector<std::string> asked;
    tl::expected<platform::FsStats, platform::Error> statfs(const std::string& path) override {
      asked.push_back(path);
      if (path == "/bad") return platform::fail(std::string("statfs /bad: boom"));
      return platform::FsStats{4096, 10, 4, 10, 5};
    }
  } fake;
  platform::HostStats stats("/nowhere", fake);
  auto u = stats.usage("/data");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->total, 10u * 4096);
  EXPECT_EQ(u->used, 6u * 4096);
  EXPECT_FALSE(stats.usage("/bad"));
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"/data", "/bad"}));
}

TEST(HostStats, RealStatfsOfTheRootDirectory) {
  auto u = platform::HostStats("/proc").usage("/");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_GT(u->total, 0u);
  EXPECT_LE(u->used, u->total);
  EXPECT_FALSE(platform::HostStats("/proc").usage("/no/such/mount/point"));
}

TEST(ProcRoot, HostProcWhenSetAndNotEmpty) {
  const char* old = std::getenv("HOST_PROC");
  std::string saved = old ? old : "";
  ::unsetenv("HOST_PROC");
  EXPECT_EQ(platform::procRootFromEnvironment(), "/proc");
  ::setenv("HOST_PROC", "", 1);
  EXPECT_EQ(platform::procRootFromEnvironment(), "/proc");
  ::setenv("HOST_PROC", "/host/proc", 1);
  EXPECT_EQ(platform::procRootFromEnvironment(), "/host/proc");
  if (old) ::setenv("HOST_PROC", saved.c_str(), 1);
  else ::unsetenv("HOST_PROC");
}

TEST(ProcessorCount, FollowsTheAffinityMaskNotTheInstalledProcessors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(platform::affinityProcessorCount(), CPU_COUNT(&set));
  // A thread restricted to one processor counts one, however many the host has.
  int counted = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) {
        CPU_SET(i, &one);
        break;
      }
    if (sched_setaffinity(0, sizeof one, &one) == 0) counted = platform::affinityProcessorCount();
  });
  t.join();
  EXPECT_EQ(counted, 1);
}

TEST(ProcessorCount, CountsTheAffinityMaskOnce) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int expected = CPU_COUNT(&set);
  EXPECT_EQ(platform::processorCount(), expected);

  // Restricting the mask afterwards does not change the count.
  if (expected > 1) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) {
        CPU_SET(i, &one);
        break;
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(platform::processorCount(), expected);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
  }
}

}  // namespace

namespace {

// The kernel's own files parse: a format the parsers miss would otherwise
// only show as metrics silently missing from every sample.
TEST(HostStats, ThisMachinesProcParses) {
  platform::HostStats stats("/proc");
  auto cpu = stats.cpuTimes();
  ASSERT_TRUE(cpu) << cpu.error().message();
  EXPECT_GT(cpu->user + cpu->system + cpu->idle, 0u);
  auto mem = stats.memory();
  ASSERT_TRUE(mem) << mem.error().message();
  EXPECT_GT(mem->total, 0u);
  EXPECT_GE(mem->usedPercent, 0);
  EXPECT_LE(mem->usedPercent, 100);
  auto load = stats.loadAvg();
  ASSERT_TRUE(load) << load.error().message();
  auto net = stats.netInterfaces();
  ASSERT_TRUE(net) << net.error().message();
  EXPECT_GE(net->size(), 1u);  // loopback at least
  EXPECT_FALSE(platform::parseFilesystems(platform::readFile("/proc/filesystems").value_or("")).empty());
}

}  // namespace
