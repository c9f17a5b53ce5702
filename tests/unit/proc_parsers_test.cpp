#include "platform/proc_parsers.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

// ---- stat ------------------------------------------------------------------

// user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice
using Times = std::vector<std::uint64_t>;

Times times(const platform::CpuTimes& t) {
  return {t.user, t.nice, t.system, t.idle, t.iowait, t.irq, t.softirq, t.steal, t.guest, t.guestNice};
}

TEST(ParseCpuTimes, TimesOfTheFirstLine) {
  struct Case {
    const char* why;
    const char* text;
    Times times;
  } cases[] = {
      {"a real first line, the per-processor lines after it unread",
       "cpu  25416 0 4159 134848 339 0 57 147 3 1\ncpu0 1 2 3 4 5 6 7 8 9 10\n",
       {25416, 0, 4159, 134848, 339, 0, 57, 147, 3, 1}},
      {"the seven required times leave the optional ones 0", "cpu 1 2 3 4 5 6 7", {1, 2, 3, 4, 5, 6, 7, 0, 0, 0}},
      {"times past the tenth are not read", "cpu 1 2 3 4 5 6 7 8 9 10 x -1", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"a time at the top of 64 bits; the first field need only begin with cpu",
       "cpu0 18446744073709551615 2 3 4 5 6 7",
       {UINT64_MAX, 2, 3, 4, 5, 6, 7, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto t = platform::parseCpuTimes(c.text);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(times(*t), c.times);
  }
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

TEST(ParseMemInfo, FiguresFromTheKeys) {
  struct Case {
    const char* why;
    const char* text;
    std::uint64_t total, available, used;
    double usedPercent;
  } cases[] = {
      {"no MemAvailable: MemFree + Buffers + Cached",
       "MemTotal:        1000 kB\nMemFree:          200 kB\nBuffers:          100 kB\nCached:           300 kB\n"
       "SwapCached:         0 kB\n",
       1000ull * 1024, 600ull * 1024, 400ull * 1024, 40},
      {"MemAvailable wins over MemFree, Buffers and Cached",
       "MemTotal:        1000 kB\nMemFree:          200 kB\nMemAvailable:     700 kB\nBuffers:          100 kB\n"
       "Cached:           300 kB\n",
       1000ull * 1024, 700ull * 1024, 300ull * 1024, 30},
      {"the real file's shape: values without a unit, lines without one colon or with two, a blank line",
       "MemTotal:       24683588 kB\n"
       "MemFree:        23367392 kB\n"
       "MemAvailable:   23685020 kB\n"
       "HugePages_Total:       0\n"
       "no colon here\n"
       "Two:colons: 5\n"
       "\n"
       "Hugepagesize:       2048 kB\n",
       24683588ull * 1024, 23685020ull * 1024, (24683588ull - 23685020ull) * 1024,
       (24683588.0 - 23685020.0) * 1024 / (24683588.0 * 1024) * 100},
      {"a zero total gives a zero share", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto m = platform::parseMemInfo(c.text);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->total, c.total);
    EXPECT_EQ(m->available, c.available);
    EXPECT_EQ(m->used, c.used);
    EXPECT_DOUBLE_EQ(m->usedPercent, c.usedPercent);
  }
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

TEST(ParseNetDev, InterfacesInFileOrder) {
  const std::string h = kNetHeader;
  struct Case {
    const char* why;
    std::string text;
    Interfaces interfaces;
  } cases[] = {
      {"every interface, loopback included, in file order",
       h + "    lo:    3267      29    0    0    0     0          0         0     3267      29    0    0    "
           "0     0       0          0\n"
           "  ifb0:       0       0    0    0    0     0          0         0        0       0    0    0    "
           "0     0       0          0\n"
           "  eth0: 18954813     512    0    0    0     0          0         0    28354     340    0    0    "
           "0     0       0          0\n",
       {{"lo", 3267, 29, 3267, 29}, {"ifb0", 0, 0, 0, 0}, {"eth0", 18954813, 512, 28354, 340}}},
      {"the name is the text before the last colon; blank names and lines without a colon are skipped",
       h + "eth0:100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n"     // counter glued to the colon
           "  eth0:1: 10 1 0 0 0 0 0 0 20 2 0 0 0 0 0 0\n"  // name "eth0:1"
           "     : 999 9 0 0 0 0 0 0 999 9 0 0 0 0 0 0\n"   // blank name
           "this line has no colon\n"
           "\n",
       {{"eth0", 100, 1, 200, 2}, {"eth0:1", 10, 1, 20, 2}}},
      {"the two header lines are skipped even when they look like interfaces",
       "h1: 1 1 1 1 1 1 1 1 1 1 1 1 1\nh2: 1 1 1 1 1 1 1 1 1 1 1 1 1\nx: 5 0 0 0 0 0 0 0 7 0 0 0 0\n",
       {{"x", 5, 0, 7, 0}}},
      {"counters at the top of 64 bits, and no final line break",
       h + "wg0: 18446744073709551615 1 0 0 0 0 0 0 18446744073709551614 2 0 0 0",
       {{"wg0", UINT64_MAX, 1, UINT64_MAX - 1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto t = platform::parseNetDev(c.text);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(interfaces(*t), c.interfaces);
  }
}

TEST(ParseNetDev, Failures) {
  std::string h = kNetHeader;
  const std::string bad[] = {
      "",
      h,                                                               // no interface at all
      h + "   : 1 1 1 1 1 1 1 1 1 1 1 1 1\n",                          // only a blank name
      h + "eth0: 1 2 3 4 5 6 7 8 9 10 11 12\n",                        // 12 counters
      h + "eth0: 1 2 3 4 5 6 7 8 x 10 11 12 13\n",                     // not a number
      h + "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 -13\n",                    // negative
      h + "eth0: 18446744073709551616 2 3 4 5 6 7 8 9 10 11 12 13\n",  // beyond 64 bits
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
      "   8       0 sda 1 0 2 0 3 0 4 0 0 0 0\n"                     // 14 fields: old kernels
      "   8       1 sda1 1 0 2 0 3 0 4 0 0 0\n"                      // 13 fields: skipped
      "   8      16 sdb 0 0 0 0 0 0 0 0 0 0 5\n"                     // only the last counter non-zero
      "   8      32 sdc 1 0 x 0 3 0 4 0 0 0 0\n"                     // not a number: skipped
      "   8      48 sdd 1 0 18446744073709551616 0 3 0 4 0 0 0 0\n"  // beyond 64 bits: skipped
      "   8      64 sde 1 0 -2 0 3 0 4 0 0 0 0\n"                    // negative: skipped
      "   8       0 sda 10 0 20 0 30 0 40 0 0 0 0\n");               // replaces the earlier sda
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
  EXPECT_FALSE(d.count("sdd"));
  EXPECT_FALSE(d.count("sde"));
}

// The reasons end up in the reader's log lines: each names the file and
// quotes what is wrong, and a bad field is named before a missing one.
TEST(ParseErrors, ReasonsNameTheFileAndWhatIsWrong) {
  using Parse = std::function<std::string(std::string_view)>;
  auto reason = [](auto parse) -> Parse {
    return [parse](std::string_view text) {
      auto r = parse(text);
      return r ? std::string("(a reading)") : r.error().message();
    };
  };
  const Parse cpu = reason(platform::parseCpuTimes), mem = reason(platform::parseMemInfo),
              load = reason(platform::parseLoadAvg), net = reason(platform::parseNetDev);
  const std::string h = kNetHeader;
  struct Case {
    Parse parse;
    std::string text, reason;
  } cases[] = {
      {cpu, "intr 1 2 3 4 5 6 7", "stat: first line is not a processor line"},
      {cpu, "", "stat: first line is not a processor line"},
      {cpu, "cpu 1 x 3", "stat: processor line has fewer than seven times"},
      {cpu, "cpu 1 2 3 -4 5 6 7", "stat: time \"-4\" is not a number"},
      {mem, "MemTotal: 1000 kB\nMemFree: 9z kB\n", "meminfo: value of \"MemFree\" is not a number"},
      {load, "2.00 x", "loadavg: \"x\" is not a number"},
      {load, "2.00 1.00\n", "loadavg: fewer than three fields"},
      {net, h + "eth0: 1 2 3 4 5 6 7 8 9 1e3 11 12 13\n", "net/dev: counter \"1e3\" of \"eth0\" is not a number"},
      {net, h + "eth0: 1 2 3\n", "net/dev: line of \"eth0\" has fewer than 13 counters"},
      {net, h + "no colon\n", "net/dev: no interfaces"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.text), c.reason) << c.text;
}

TEST(ParseErrors, QuoteALongFieldCutShort) {
  std::string field(100000, '9');
  auto cpu = platform::parseCpuTimes("cpu 1 2 3 4 5 6 " + field + "x");
  ASSERT_FALSE(cpu);
  EXPECT_LT(cpu.error().message().size(), 200u) << cpu.error().message().size();
  EXPECT_NE(cpu.error().message().find("\"9999"), std::string::npos) << cpu.error().message();
}

}  // namespace
