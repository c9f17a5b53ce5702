// The real agent over a fixture proc and sysfs tree (HOST_PROC, HOST_SYS)
// of a host whose root and /home are LVM volumes on sda2 and whose /boot
// is sda1. While it runs, every device's counters grow at a steady pace of
// its own; the uploaded disk rates must be sda's pace alone: not 0 (the
// mapper devices have no counters line of their name), not sda twice (two
// of its partitions and three file systems), not the volumes' own.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "upload_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

const std::string kLayout = AGENT_SOURCE_DIR "/tests/fixtures/disk/lvm";

struct Device {
  std::string major, minor, name;
};

// The block devices of the fixture's counters file.
std::vector<Device> devicesOf(const std::string& diskstats) {
  std::vector<Device> out;
  std::istringstream in(diskstats);
  Device d;
  std::string rest;
  while (in >> d.major >> d.minor >> d.name) {
    std::getline(in, rest);
    out.push_back(d);
  }
  return out;
}

// Reads per second of each device; sectors read, writes and sectors
// written grow at 8, 2 and 16 times that. Not a real disk's proportions:
// chosen so that every wrong choice of devices sums to 2000 or more.
const std::map<std::string, double> kPace{{"sda", 1000},  {"sda1", 7000}, {"sda2", 9000},
                                          {"dm-0", 5000}, {"dm-1", 0},    {"dm-2", 3000}};

std::string diskstatsAt(const std::vector<Device>& devices, double seconds) {
  std::string out;
  for (const auto& d : devices) {
    auto pace = kPace.find(d.name);
    auto n = [&](double perRead) {
      double p = pace == kPace.end() ? 0 : pace->second;
      return std::to_string(1000000 + static_cast<std::uint64_t>(p * perRead * seconds));
    };
    out += d.major + " " + d.minor + " " + d.name + " " + n(1) + " 0 " + n(8) + " 0 " + n(2) + " 0 " + n(16) +
           " 0 0 0 0 0 0 0 0 0 0\n";
  }
  return out;
}

TEST(DiskLayoutE2E, LvmRootUploadsTheRatesOfItsDisk) {
  testsupport::TempDir proc;
  fs::copy(kLayout + "/proc", proc.path(), fs::copy_options::recursive);
  const auto devices = devicesOf(testsupport::slurp(kLayout + "/proc/diskstats"));
  ASSERT_EQ(devices.size(), 7u);  // loop0, sda, sda1, sda2, dm-0, dm-1, dm-2

  // The counters grow with the time passed, rewritten (atomically) every
  // 10 ms, so any one-second window sees one second's growth.
  std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  auto grow = [&] {
    std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
    proc.write("diskstats", diskstatsAt(devices, t.count()));
  };
  grow();
  std::thread writer([&] {
    while (!stop) {
      grow();
      std::this_thread::sleep_for(10ms);
    }
  });

  RunDir run("http://127.0.0.1:1");
  Receiver receiver(run.conf(), false, 0);
  ASSERT_GT(receiver.port(), 0) << receiver.process().err();
  run.setEndpoint(receiver.endpoint());
  auto agent = startAgent(run, {{"HOST_PROC", proc.path()}, {"HOST_SYS", kLayout + "/sys"}});

  // The first collection starts at the next second 0 and the disk
  // collector runs after the processor's one-second measurement.
  std::map<std::string, double> disk;
  auto deadline = std::chrono::steady_clock::now() + 80s;
  while (std::chrono::steady_clock::now() < deadline && disk.size() < 5) {
    std::this_thread::sleep_for(1s);
    disk.clear();
    for (const auto& j : receiver.records()) {
      std::string metric = j.value("metric", "");
      if (metric.rfind("disk_", 0) == 0) disk[metric] = j.value("value", -1.0);
    }
  }
  stop = true;
  writer.join();

  ASSERT_EQ(disk.size(), 5u) << agent->out();
  // sda's pace over one second. The agent's second is its sleep, a little
  // longer on a busy machine, and the file changes in 10 ms steps; any
  // other choice of devices gives twice sda's pace or more.
  auto near = [](double got, double want) { return got >= want * 0.6 && got <= want * 1.6; };
  EXPECT_PRED2(near, disk["disk_read_requests_rate"], 1000);
  EXPECT_PRED2(near, disk["disk_read_bytes_rate"], 8000.0 * 512);
  EXPECT_PRED2(near, disk["disk_write_requests_rate"], 2000);
  EXPECT_PRED2(near, disk["disk_write_bytes_rate"], 16000.0 * 512);
  EXPECT_GE(disk["disk_util"], 0);
  EXPECT_LE(disk["disk_util"], 100);
  // The sysfs tree and the mount table read well: nothing said about them.
  EXPECT_EQ(agent->out().find("no reading from " + kLayout), std::string::npos) << agent->out();
  EXPECT_EQ(agent->out().find("self/mountinfo"), std::string::npos) << agent->out();
  EXPECT_TRUE(agent->running()) << agent->err();
}

}  // namespace
