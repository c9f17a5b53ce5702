// Peak memory of one reading of each proc file when the file is as large
// as its cap allows: the growth of resident memory (VmHWM over VmRSS) while
// the reader opens, reads and parses the file and holds the result.
//
// Each file is measured twice: with lines shaped like a real host's, and
// with the shortest lines the parser keeps, which cost the most per byte.
// Every reading runs in a child process of its own, so that neither the
// allocator's state nor an earlier peak colours the figure.
//
//   proc_peak_soak
//
// Prints one line per file and shape: file size, peak growth, and the
// ratio of the two; then the peak of one run of all five collectors with
// every file at its cap in its costliest shape (two readings each of
// net/dev and diskstats are alive at once).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_fakes.h"
#include "jov/collectors/collectors.h"
#include "platform/hoststats.h"

namespace {

using Caps = platform::ProcFileCaps;

// `line(i)` repeated until the next one would pass `cap`; `head` first.
std::string fill(std::size_t cap, const std::string& head, const std::function<std::string(std::size_t)>& line) {
  std::string s = head;
  for (std::size_t i = 0;; ++i) {
    std::string l = line(i);
    if (s.size() + l.size() > cap) break;
    s += l;
  }
  return s;
}

// A short name that differs for every i: distinct interfaces and disks.
std::string nameOf(std::size_t i) {
  std::string s;
  do {
    s += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i > 0);
  return s;
}

struct Case {
  const char* file;
  const char* shape;
  std::size_t cap;
  std::function<std::string()> content;
  std::function<bool(const platform::HostStats&)> read;  // keeps nothing; the peak is taken inside
};

using benchfakes::ConstFs;
using benchfakes::NoSleep;

// Runs one reading in a child; returns the peak growth in KiB, or -1.
long peakKiB(const std::string& root, const Case& c) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(fds[0]);
    platform::HostStats stats(root);
    long before = benchfakes::statusKiB("VmRSS");
    bool ok = c.read(stats);
    long peak = benchfakes::statusKiB("VmHWM");
    long growth = ok ? peak - before : -1;
    if (::write(fds[1], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) _exit(1);
    _exit(0);
  }
  ::close(fds[1]);
  long growth = -1;
  if (::read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) growth = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return growth;
}

}  // namespace

int main() {
  const std::string root = std::filesystem::temp_directory_path() / ("proc-peak-" + std::to_string(::getpid()));
  auto write = [&](const std::string& rel, const std::string& content) {
    auto p = std::filesystem::path(root) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  };

  const std::string netHead =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  const std::vector<Case> cases = {
      {"stat", "real: 8192 processors", Caps::stat,
       [] {
         std::string s = "cpu  64940000 425630 7347000 5447300000 461000 0 105000 270 0 0\n";
         for (int i = 0; i < 8192; ++i) s += "cpu" + std::to_string(i) + " 2843 21368 3247 28199 50 0 11 153 0 0\n";
         return s + "intr " + std::string(200000, '0') + "\n";
       },
       [](const platform::HostStats& h) { return h.cpuTimes().has_value(); }},
      {"stat", "worst: first line at the cap", Caps::stat,
       [] { return "cpu" + std::string(Caps::stat - 18, ' ') + "1 2 3 4 5 6 7 8\n" + std::string(1 << 20, 'x'); },
       [](const platform::HostStats& h) { return h.cpuTimes().has_value(); }},
      {"meminfo", "worst: short lines to the cap", Caps::meminfo,
       [] { return fill(Caps::meminfo, "MemTotal: 1 kB\nMemAvailable: 1 kB\n", [](std::size_t) { return "A:1\n"; }); },
       [](const platform::HostStats& h) { return h.memory().has_value(); }},
      {"loadavg", "worst: fields to the cap", Caps::loadavg,
       [] { return fill(Caps::loadavg, "", [](std::size_t) { return "1 "; }); },
       [](const platform::HostStats& h) { return h.loadAvg().has_value(); }},
      {"net/dev", "real: veth lines", Caps::netDev,
       [&] {
         return fill(Caps::netDev, netHead, [](std::size_t i) {
           return "veth" + std::to_string(1000000 + i) +
                  ": 123456789012 98765432 0 0 0 0 0 0 123456789012 98765432 0 0 0 0 0 0\n";
         });
       },
       [](const platform::HostStats& h) { return h.netInterfaces().has_value(); }},
      {"net/dev", "worst: shortest lines", Caps::netDev,
       [&] {
         return fill(Caps::netDev, netHead, [](std::size_t i) { return nameOf(i) + ":0 0 0 0 0 0 0 0 0 0 0 0 0\n"; });
       },
       [](const platform::HostStats& h) { return h.netInterfaces().has_value(); }},
      {"filesystems", "worst: shortest lines", Caps::filesystems,
       [] { return fill(Caps::filesystems, "", [](std::size_t) { return "\tx\n"; }); },
       [](const platform::HostStats& h) { return h.partitions().has_value(); }},
      {"self/mounts", "real: container host, 1 in 4 a disk", Caps::mounts,
       [] {
         return fill(Caps::mounts, "/dev/sda1 / ext4 rw,relatime 0 0\n", [](std::size_t i) {
           std::string pod =
               "/var/lib/kubelet/pods/" + std::to_string(10000000 + i) + "-4f1c-9e0a-2b7d5c8e1f3a/volumes";
           if (i % 4 == 0) return "/dev/sdb1 " + pod + "/kubernetes.io~empty-dir/cache ext4 rw,relatime 0 0\n";
           return "tmpfs " + pod + "/kubernetes.io~projected/kube-api-access tmpfs rw,relatime,size=1048576k 0 0\n";
         });
       },
       [](const platform::HostStats& h) { return h.partitions().has_value(); }},
      {"self/mounts", "worst: shortest lines, most disks allowed", Caps::mounts,
       [] {
         return fill(Caps::mounts, "",
                     [](std::size_t i) { return i < platform::kMaxPartitions ? "a / x o\n" : "a / y o\n"; });
       },
       [](const platform::HostStats& h) { return h.partitions().has_value(); }},
      {"self/mounts", "worst: shortest lines, none a disk", Caps::mounts,
       [] { return fill(Caps::mounts, "", [](std::size_t) { return "a / y o\n"; }); },
       [](const platform::HostStats& h) { return h.partitions().has_value(); }},
      {"diskstats", "real: kernel 5 lines", Caps::diskstats,
       [] {
         return fill(Caps::diskstats, "", [](std::size_t i) {
           return "   8   " + std::to_string(i % 1000) + " sd" + nameOf(i) +
                  " 32760 7063 2845842 22270 4736 6642 1725832 4430 0 5584 27530 4549 26 1022976 802 442 27\n";
         });
       },
       [](const platform::HostStats& h) { return h.diskStats().has_value(); }},
      {"diskstats", "worst: shortest lines, distinct names", Caps::diskstats,
       [] {
         return fill(Caps::diskstats, "",
                     [](std::size_t i) { return "8 0 " + nameOf(i) + " 1 0 0 0 0 0 0 0 0 0 0\n"; });
       },
       [](const platform::HostStats& h) { return h.diskStats().has_value(); }},
  };

  std::printf("%-12s %-40s %10s %10s %8s\n", "file", "shape", "file MiB", "peak MiB", "ratio");
  int failed = 0;
  for (const auto& c : cases) {
    std::filesystem::remove_all(root);
    write("filesystems", "\text4\n\tx\n");
    write("self/mounts", "/dev/sda1 / ext4 rw 0 0\n");
    // Written by a child: memory the parent's allocator kept would be
    // reused by the measuring child and hide part of its peak.
    pid_t writer = ::fork();
    if (writer == 0) {
      write(c.file, c.content());
      _exit(0);
    }
    int status = 0;
    ::waitpid(writer, &status, 0);
    std::error_code ec;
    auto size = static_cast<std::size_t>(std::filesystem::file_size(std::filesystem::path(root) / c.file, ec));
    long kib = peakKiB(root, c);
    double fileMiB = static_cast<double>(size) / (1 << 20);
    if (kib < 0) {
      std::printf("%-12s %-40s %10.3f %10s\n", c.file, c.shape, fileMiB, "failed");
      ++failed;
      continue;
    }
    double peakMiB = static_cast<double>(kib) / 1024;
    std::printf("%-12s %-40s %10.3f %10.1f %8.1f\n", c.file, c.shape, fileMiB, peakMiB,
                size > 0 ? peakMiB / fileMiB : 0.0);
  }

  // All files at once, each in its costliest shape, through the collectors.
  std::filesystem::remove_all(root);
  for (const auto& c : cases) {
    if (std::string(c.shape).rfind("worst", 0) != 0) continue;
    if (std::string(c.file) == "self/mounts" && std::string(c.shape).find("most disks") == std::string::npos) continue;
    pid_t writer = ::fork();
    if (writer == 0) {
      write(c.file, c.content());
      _exit(0);
    }
    int status = 0;
    ::waitpid(writer, &status, 0);
  }
  write("filesystems", "\text4\n\tx\n");  // the worst filesystems shape lists no type the mounts use
  Case all{
      "all", "worst shapes, one run of the five collectors", 0, {}, [](const platform::HostStats&) { return true; }};
  all.read = [&root](const platform::HostStats&) {
    static ConstFs fs;
    static NoSleep time;
    auto stats = std::make_shared<const platform::HostStats>(root, fs);
    std::size_t names = 0;
    for (auto& c : collectors::CollectorFactory(stats, time, 4).newList()) names += c->Collect(60000)->Data.size();
    return names > 0;
  };
  long kib = peakKiB(root, all);
  std::printf("%-12s %-40s %10s %10.1f\n", "all", all.shape, "", static_cast<double>(kib) / 1024);
  std::filesystem::remove_all(root);
  return failed == 0 && kib >= 0 ? 0 : 1;
}
