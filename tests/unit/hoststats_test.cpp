/*
 * Checks platform::HostStats, which turns the text files below a proc root into readings of
 * processor times, memory, load, network, mounts and disks, and measures file systems through a
 * replaceable statfs source. Tests write small files into a temporary directory, point a reader at
 * it and compare the numbers, while Reports collects its warnings. A reader remembers what it has
 * said about a file, so the order of failing and good reads decides which lines are expected.
 * Further tests cover a host's root directory, environment variables, processor counts and the
 * real /proc.
 */
#include "platform/hoststats.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <functional>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

// ---- statfs usage -----------------------------------------------------------------

TEST(UsageOf, ReservedBlocksCountAsFreeAndInodeOddityZeroesUsed) {
  // The numbers are block size, blocks, free blocks, inodes and free inodes. In the third case 990
  // blocks are taken, but 5 inodes with 6 free cannot be true, so used becomes 0 while total keeps
  // its value.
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
  // The seven numbers are user, nice, system, idle, iowait, irq and softirq. There is no eighth,
  // steal, and the line must still be read.
  dir.write("stat", "cpu 1 2 3 4 5 6 7\n");
  // Used memory is what is not available: (1000 - 700) / 1000 gives the 30 percent checked below.
  dir.write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 700 kB\n");
  dir.write("loadavg", "2.00 1.00 0.50 1/2 3\n");
  // After two header lines, each interface has eight receive columns and eight transmit columns.
  // Bytes and packets come first in both halves, so the values 1, 2, 3 and 4 are columns 1, 2, 9
  // and 10.
  dir.write("net/dev", "Inter-|\n face |\nlo: 1 2 0 0 0 0 0 0 3 4 0 0 0 0 0 0\n");
  // A line marked nodev names a file system without a disk. That is why the tmpfs mount in the
  // next file is missing from the partitions.
  dir.write("filesystems", "\text4\nnodev\ttmpfs\n");
  dir.write("self/mounts", "/dev/sda1 / ext4 rw 0 0\ntmpfs /run tmpfs rw 0 0\n");
  dir.write("diskstats", "8 0 sda 1 0 2 0 3 0 4 0 0 0 0\n");

  // Slashes at the end of the root must not change which files are read.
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
    ASSERT_EQ(net->size(), 1u);
    const platform::NetInterface& lo = net->front();
    EXPECT_EQ(lo.name, "lo");
    EXPECT_EQ(std::vector<std::uint64_t>({lo.bytesRecv, lo.packetsRecv, lo.bytesSent, lo.packetsSent}),
              (std::vector<std::uint64_t>{1, 2, 3, 4}));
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
  // The message has to name the full path, because the reading alone does not tell which file was
  // missing.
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
  // The mounts are there now, so the missing list of file systems is what fails the call.
  auto parts = stats.partitions();
  ASSERT_FALSE(parts);
  EXPECT_NE(parts.error().message().find(dir.path() + "/filesystems"), std::string::npos) << parts.error().message();
  dir.write("filesystems", "\text4\n");
  ASSERT_TRUE(stats.partitions());
  EXPECT_EQ(stats.partitions()->size(), 1u);
  // partitions() reads both files again on each call, so a file deleted between two calls shows at
  // once.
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
  // Guards lines, because readers shared between threads report from any of them.
  std::mutex mutex;
  std::vector<std::pair<platform::LogLevel, std::string>> lines;
  // The returned function keeps a pointer to this object, so the Reports must outlive the reader
  // that holds it. The tests declare it first for that reason.
  platform::ReadingReport sink() {
    return [this](platform::LogLevel level, std::string_view message) {
      std::lock_guard lock(mutex);
      // The message is only a view and may end with the call, so its text is copied.
      lines.emplace_back(level, std::string(message));
    };
  }
  // Returns the lines and clears them, so each check sees only what was reported since the one
  // before. It also checks that each line is a warning, including those that announce a recovery.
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
  // The path appears twice: the reader puts it in front, and the error from opening the file
  // brings it again.
  const std::string missing = "no reading from " + meminfo + ": open " + meminfo + ": No such file or directory";

  for (int i = 0; i < 3; ++i) EXPECT_FALSE(stats.memory());
  EXPECT_EQ(reports.take(), std::vector<std::string>{missing});

  // Another file fails on its own account; a new reason is reported once.
  dir.write("meminfo", "MemFree: 10 kB\n");
  EXPECT_FALSE(stats.memory());
  EXPECT_FALSE(stats.memory());
  EXPECT_FALSE(stats.loadAvg());
  // The second meminfo failure in a row adds nothing because its reason is the same. The lines
  // keep the order of the calls.
  EXPECT_EQ(reports.take(), (std::vector<std::string>{
                                "no reading from " + meminfo + ": meminfo: no MemTotal",
                                "no reading from " + dir.path() + "/loadavg: open " + dir.path() +
                                    "/loadavg: No such file or directory",
                            }));

  dir.write("meminfo", "MemTotal: 100 kB\nMemAvailable: 10 kB\n");
  EXPECT_TRUE(stats.memory());
  EXPECT_TRUE(stats.memory());
  // Recovery is news only once too: two good readings give one line.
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
  // partitions() reads filesystems first and stops when that fails, so nothing is said yet about
  // the mounts, which are missing as well.
  EXPECT_FALSE(stats.partitions());
  EXPECT_FALSE(stats.diskStats());
  dir.write("filesystems", "\text4\n");
  EXPECT_FALSE(stats.partitions());  // now the mounts file is the one missing
  dir.write("self/mounts", "/dev/sda1 / ext4 rw 0 0\n");
  // An empty diskstats is a good reading without disks, and so it ends the failure reported
  // before.
  dir.write("diskstats", "");
  EXPECT_TRUE(stats.partitions());
  EXPECT_TRUE(stats.diskStats());
  auto lines = reports.take();
  // Three files each fail once and recover once, which makes six lines. The third call to touch
  // the partitions gives two of them: filesystems has recovered by then, but the mounts are still
  // missing.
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
  // Two fields where three are needed: the file opens, and the parser refuses it.
  dir.write("loadavg", "1 2\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads with 50 readings each make 200 failures with the same reason, and together
      // they may leave one line.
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
    // The bad field differs in each round, so remembering only the last reason would not be enough
    // to keep the log short.
    dir.write("loadavg", "1 2 x" + std::to_string(i) + "\n");
    EXPECT_FALSE(stats.loadAvg());
  }
  auto lines = reports.take();
  EXPECT_GE(lines.size(), 1u);
  // The bound leaves the exact limit free: 100 failures may give 1 to 10 lines.
  EXPECT_LE(lines.size(), 10u);
}

TEST(HostStats, StatIsReadOnlyToItsFirstLineWhateverFollows) {
  testsupport::TempDir dir;
  // A first line as long as its cap allows, and a huge garbage tail after
  // it (the per-processor lines of a host with thousands of processors).
  std::string first = "cpu" + std::string(platform::ProcFileCaps::stat - 18, ' ') + "1 2 3 4 5 6 7 8";
  // The 18 taken off the cap are the 3 letters of cpu and the 15 characters of the numbers; spaces
  // fill the rest.
  ASSERT_EQ(first.size(), platform::ProcFileCaps::stat);
  dir.write("stat", first + "\n" + std::string(1000000, 'x'));
  platform::HostStats stats(dir.path());
  auto cpu = stats.cpuTimes();
  ASSERT_TRUE(cpu) << cpu.error().message();
  EXPECT_EQ(cpu->user, 1u);
  // The eighth number is the very last byte of the line, so reading one byte less would lose it.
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
    // Calls the reading that uses this file and tells whether it succeeded.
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
      {"diskstats", Caps::diskstats, "8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n",
       [](const platform::HostStats& h) { return h.diskStats().has_value(); }},
  };
  // stat is not among the cases, because text after its first line does not make it fail.
  EXPECT_LE(Caps::stat, 4096u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testsupport::TempDir dir;
    // partitions() needs both files, so good ones are written first; the case for filesystems then
    // overwrites one of them.
    dir.write("filesystems", "\text4\n");
    dir.write("self/mounts", "/dev/sda1 / ext4 rw 0 0\n");
    // The first two lines of net/dev are headings, so the repeated interface line must come after
    // two others.
    std::string text = std::string(c.file) == "net/dev" ? "h1\nh2\n" : "";
    while (text.size() + c.line.size() <= c.cap) text += c.line;
    // Whole lines rarely end exactly at the cap. Newlines fill the gap, so the last line stays
    // complete and the size is exact.
    text.append(c.cap - text.size(), '\n');
    ASSERT_EQ(text.size(), c.cap);
    dir.write(c.file, text);
    platform::HostStats stats(dir.path());
    EXPECT_TRUE(c.reads(stats));
    // One more newline adds no content, so the size alone can be what refuses the file.
    dir.write(c.file, text + "\n");
    platform::HostStats past(dir.path());
    EXPECT_FALSE(c.reads(past));
  }
}

TEST(HostStats, AMountTablePastItsCapKeepsTheMountsReadWithOneWarning) {
  using Caps = platform::ProcFileCaps;
  // Sized for 100,000 overlay lines of a container node.
  EXPECT_GE(Caps::mounts, 100000u * 830);
  // A mountinfo line carries more fields than the mounts line for the same mount, so its cap must
  // not be the smaller one.
  EXPECT_GE(Caps::mountinfo, Caps::mounts);
  struct Case {
    const char* file;
    std::size_t cap;
    std::string disk, filler, late;  // a disk line first, filler up to the cap, one more disk past it
  };
  // Long lines, so that filling the cap takes few of them.
  const std::string layers = "rw,lowerdir=" + std::string(8000, 'l');
  const Case cases[] = {
      {"self/mounts", Caps::mounts, "/dev/sda1 / ext4 rw 0 0\n", "overlay /var/lib/c overlay " + layers + " 0 0\n",
       "/dev/sdb1 /data ext4 rw 0 0\n"},
      {"self/mountinfo", Caps::mountinfo, "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n",
       "9 1 0:40 / /var/lib/c rw - overlay overlay " + layers + "\n", "2 1 8:17 / /data rw - ext4 /dev/sdb1 rw\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testsupport::TempDir dir;
    dir.write("filesystems", "\text4\nnodev\toverlay\n");
    // Both tables are written small and the case then overwrites one. The other stays below its
    // cap and cannot add a warning of its own.
    dir.write("self/mounts", "/dev/sda1 / ext4 rw 0 0\n");
    dir.write("self/mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n");
    std::string text = c.disk;
    while (text.size() + c.filler.size() <= c.cap - 10) text += c.filler;
    // A line no parser takes, up to 10 bytes short of the cap.
    if (text.size() < c.cap - 10) text += std::string(c.cap - 10 - text.size() - 1, '#') + "\n";
    // The cap cuts through this disk's line: it must not be read as a
    // mount point "/da".
    text += c.late;
    // Everything before the last line ends 10 bytes short of the cap, so the cap falls inside that
    // line and its remainder lies beyond.
    ASSERT_GT(text.size(), c.cap);
    dir.write(c.file, text);
    Reports reports;
    platform::HostStats stats(dir.path(), platform::systemFsStat(), reports.sink());
    // Both readings run twice, and the warning must still come only once.
    for (int round = 0; round < 2; ++round) {
      auto parts = stats.partitions();
      ASSERT_TRUE(parts) << parts.error().message();
      // Unlike the files with a strict cap, a mount table that is too long still gives a reading.
      // It holds the disk from the first line and lacks the one cut by the cap.
      ASSERT_EQ(parts->size(), 1u);
      EXPECT_EQ((*parts)[0].mountPoint, "/");
      auto table = stats.mountTable();
      ASSERT_TRUE(table) << table.error().message();
      EXPECT_EQ(table->lines().front().mountPoint, "/");
      EXPECT_NE(table->lines().back().mountPoint.substr(0, 3), "/da");
    }
    auto lines = reports.take();
    ASSERT_EQ(lines.size(), 1u);
    // Shifting right by 20 divides by 1,048,576 and turns the cap from bytes into MiB.
    EXPECT_EQ(lines[0], dir.file(c.file) + " is larger than " + std::to_string(c.cap >> 20) +
                            " MiB; only the mounts in that part are counted (this is said once)");
  }
}

TEST(LoadProcessors, WithTheHostsProcTheHostsProcessorsCount) {
  EXPECT_EQ(platform::parseStatProcessors("cpu 1 2 3 4 5 6 7\ncpu0 1 2 3 4 5 6 7\ncpu1 1 2 3 4 5 6 7\nintr 5 1 2\n"),
            2);
  // cpufreq starts with cpu but has no digit after it, so it does not count. Finding no processor
  // gives no value instead of 0, which lets the caller fall back to the affinity mask.
  EXPECT_EQ(platform::parseStatProcessors("cpu 1 2 3 4 5 6 7\nintr 5 1 2\ncpufreq 1\n"), std::nullopt);
  EXPECT_EQ(platform::parseStatProcessors(""), std::nullopt);

  const int affinity = platform::affinityProcessorCount();
  std::string stat = "cpu 1 2 3 4 5 6 7\n";
  for (int i = 0; i < 96; ++i) stat += "cpu" + std::to_string(i) + " 1 2 3 4 5 6 7 0 0 0\n";
  // An interrupt line longer than the part read: the processors come first.
  stat += "intr " + std::string(platform::ProcFileCaps::statProcessors, '1') + "\n";
  // The flag decides first: with the agent's own proc the 96 processors listed are ignored. With a
  // host's proc the list counts, and the affinity mask steps in when the list has no processors or
  // the file is missing.
  struct Case {
    const char* name;
    std::optional<std::string> stat;
    bool hostProc;
    int processors;
  } cases[] = {
      {"host proc", stat, true, 96},
      {"own proc", stat, false, affinity},  // this process's mask, as on a host
      {"no per-processor lines", std::string("cpu 1 2 3 4 5 6 7\n"), true, affinity},
      {"no stat", std::nullopt, true, affinity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    if (c.stat) dir.write("stat", *c.stat);
    EXPECT_EQ(platform::loadProcessorCount(dir.path(), c.hostProc), c.processors);
  }
}

TEST(HostStats, StatfsGoesThroughTheSeam) {
  // Takes the place of the kernel's statfs, so the numbers are known and the error can be chosen.
  // It is declared before the reader that uses it and so outlives it.
  struct Fake : platform::FsStatSource {
    std::vector<std::string> asked;
    tl::expected<platform::FsStats, platform::Error> statfs(const std::string& path) override {
      asked.push_back(path);
      if (path == "/bad") return platform::fail(std::string("statfs /bad: boom"));
      // 10 blocks with 4 free leave 6 used, and 6 * 4096 = 24576 bytes is what the test expects.
      return platform::FsStats{4096, 10, 4, 10, 5};
    }
  } fake;
  platform::HostStats stats("/nowhere", fake);
  auto u = stats.usage("/data");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->total, 10u * 4096);
  EXPECT_EQ(u->used, 6u * 4096);
  EXPECT_FALSE(stats.usage("/bad"));
  // Each call asks exactly once, with the mount point unchanged, since no other root directory was
  // given.
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"/data", "/bad"}));
}

// Asks the kernel, and keeps what was asked.
struct RecordingStatfs : platform::FsStatSource {
  std::mutex mutex;
  std::vector<std::string> asked;
  tl::expected<platform::FsStats, platform::Error> statfs(const std::string& path) override {
    {
      // The lock covers only the list and is released before the kernel is asked, so a slow file
      // system does not hold up other threads.
      std::lock_guard lock(mutex);
      asked.push_back(path);
    }
    return platform::systemFsStat().statfs(path);
  }
};

TEST(HostRoot, MountPointsJoinTheRootWithTheirEscapesUndone) {
  struct Case {
    // The kernel writes special characters in a mount point as a backslash and three octal digits:
    // 040 is 32, a space, 011 is a tab and 134 is 92, the backslash itself. The text \08 is no
    // such number, because 8 is not an octal digit, and stays as it is. Extra slashes at the end
    // of either part are dropped.
    const char *root, *mountPoint, *path;
  } cases[] = {
      {"/", "/", "/"},
      {"/", "/data", "/data"},
      {"/host", "/", "/host"},
      {"/host/", "/", "/host"},
      {"/host", "/data", "/host/data"},
      {"/host//", "/data/", "/host/data"},
      {"/host", "/mnt/my\\040disk", "/host/mnt/my disk"},
      {"/host", "/mnt/tab\\011and\\134back", "/host/mnt/tab\tand\\back"},
      {"/host", "/mnt/not\\08octal", "/host/mnt/not\\08octal"},
      {"/", "/mnt/my\\040disk", "/mnt/my disk"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::pathBelowRoot(c.root, c.mountPoint), c.path) << c.root << " " << c.mountPoint;
}

TEST(HostRoot, EachMountIsMeasuredBelowTheRootAndAMissingOneIsLeftOutWithOneLine) {
  testsupport::TempDir host;
  // Only the directories matter; writing a file in them is what creates them.
  host.write("data/f", "x");
  host.write("mnt/my disk/f", "x");
  RecordingStatfs fs;
  Reports reports;
  platform::HostStats stats("/proc", fs, reports.sink(), "/sys", host.path());
  const std::string& root = host.path();
  struct Case {
    const char* mountPoint;
    std::string asked;
    bool measured;
  } cases[] = {
      {"/", root, true},
      {"/data", root + "/data", true},
      {"/mnt/my\\040disk", root + "/mnt/my disk", true},
      // On the host, yet not below the root: never measured in the
      // agent's own tree instead.
      {"/proc", root + "/proc", false},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.mountPoint);
      // Emptied before each reading, so the check below sees the paths of that one call.
      fs.asked.clear();
      auto u = stats.usage(c.mountPoint);
      EXPECT_EQ(u.has_value(), c.measured);
      if (u) {
        EXPECT_GT(u->total, 0u);
      }
      // Exactly one path was tried, so a missing mount point is not looked for a second time
      // outside the root.
      EXPECT_EQ(fs.asked, std::vector<std::string>{c.asked});
    }
  }
  // One line for the missing mount point over both rounds, naming where it was looked for.
  auto lines = reports.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("no reading from " + root + "/proc: statfs " + root + "/proc: ", 0), 0u) << lines[0];
}

TEST(HostRoot, BelowAnotherRootTheMountTablesAreTheHostsFirstProcesss) {
  // Below a host's proc tree "self" is the agent's own process, whose
  // mounts are the container's; the host's are those of its process 1.
  testsupport::TempDir proc;
  proc.write("filesystems", "\text4\nnodev\toverlay\n");
  proc.write("self/mounts", "overlay / overlay rw 0 0\n/dev/vda /host ext4 ro 0 0\n");
  proc.write("1/mounts", "/dev/vda / ext4 rw 0 0\n/dev/vdb /data ext4 rw 0 0\n");
  proc.write("self/mountinfo", "1 0 0:40 / / rw - overlay overlay rw\n2 1 254:0 / /host ro - ext4 /dev/vda ro\n");
  proc.write("1/mountinfo", "1 0 254:0 / / rw - ext4 /dev/vda rw\n2 1 254:16 / /data rw - ext4 /dev/vdb rw\n");
  // With the root "/" the tables of self are used: the overlay line counts in the mount table but
  // is no partition, which leaves /host. With "/host" those of process 1 are used, and both of its
  // ext4 lines are partitions.
  struct Case {
    const char* hostRoot;
    std::vector<std::string> mountPoints;
    std::size_t tableLines;
    std::string secondMount;
  } cases[] = {
      {"/", {"/host"}, 2, "/host"},
      {"/host", {"/", "/data"}, 2, "/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostRoot);
    platform::HostStats stats(proc.path(), platform::systemFsStat(), {}, "/sys", c.hostRoot);
    auto parts = stats.partitions();
    ASSERT_TRUE(parts) << parts.error().message();
    std::vector<std::string> points;
    for (const auto& p : *parts) points.push_back(p.mountPoint);
    EXPECT_EQ(points, c.mountPoints);
    auto table = stats.mountTable();
    ASSERT_TRUE(table) << table.error().message();
    ASSERT_EQ(table->lines().size(), c.tableLines);
    EXPECT_EQ(table->lines()[1].mountPoint, c.secondMount);
  }
}

TEST(HostRoot, HostRootWhenSetAndNotEmpty) {
  const char* old = std::getenv("HOST_ROOT");
  // Copied into a string, because changing the variable may make the pointer from getenv invalid.
  // Afterwards old only tells whether the variable was set.
  std::string saved = old ? old : "";
  ::unsetenv("HOST_ROOT");
  EXPECT_EQ(platform::hostRootFromEnvironment(), "/");
  ::setenv("HOST_ROOT", "", 1);
  EXPECT_EQ(platform::hostRootFromEnvironment(), "/");
  ::setenv("HOST_ROOT", "/host", 1);
  EXPECT_EQ(platform::hostRootFromEnvironment(), "/host");
  // A variable that was unset is unset again and not left empty, so later tests find the
  // environment as it was.
  if (old) ::setenv("HOST_ROOT", saved.c_str(), 1);
  else ::unsetenv("HOST_ROOT");
}

TEST(HostStats, RealStatfsOfTheRootDirectory) {
  auto u = platform::HostStats("/proc").usage("/");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_GT(u->total, 0u);
  // Used may equal total on a full disk but never exceed it.
  EXPECT_LE(u->used, u->total);
  EXPECT_FALSE(platform::HostStats("/proc").usage("/no/such/mount/point"));
}

TEST(ProcRoot, HostProcWhenSetAndNotEmpty) {
  const char* old = std::getenv("HOST_PROC");
  // The environment is shared by the whole process, so the old value is kept here and put back at
  // the end.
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
  // On Linux, setting the affinity with id 0 changes only the calling thread. Doing it on a thread
  // of its own leaves the test's main thread with its full mask.
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the first processor this process may use. Processor 0 cannot be assumed, since it may
    // lie outside the mask.
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) {
        CPU_SET(i, &one);
        break;
      }
    // If the mask cannot be set, counted stays 0 and the check after the join fails.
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
  // processorCount keeps its first answer for the life of the process, while
  // affinityProcessorCount looks again on each call.
  EXPECT_EQ(platform::processorCount(), expected);

  // Restricting the mask afterwards does not change the count.
  if (expected > 1) {
    // This runs only with two or more processors; with one, the narrowed mask would equal the full
    // one and prove nothing.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) {
        CPU_SET(i, &one);
        break;
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(platform::processorCount(), expected);
    // Here the test's own thread was narrowed, so the full mask must be restored or later tests
    // would run on, and count, a single processor.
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
  // The sum is checked because a single counter can be 0 on a machine that has just started.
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
  // An unreadable file becomes an empty text, which gives an empty list and fails this check
  // instead of ending the test with an access to a missing value.
  EXPECT_FALSE(platform::parseFilesystems(platform::readFile("/proc/filesystems").value_or("")).empty());
}

}  // namespace
