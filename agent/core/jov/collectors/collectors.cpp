#include "jov/collectors/collectors.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_map>

#include "jov/collectors/counter.h"

namespace collectors {
namespace {

model::InputMetricPtr newSample(std::int64_t collectTime, model::MetricDataMap data) {
  auto m = std::make_shared<model::InputMetric>();
  m->CollectTime = collectTime;
  m->Data = std::move(data);
  return m;
}

struct NetGrowth {
  std::uint64_t bytesRecv = 0, packetsRecv = 0, bytesSent = 0, packetsSent = 0;

  void add(const platform::NetInterface& a, const platform::NetInterface& b) {
    bytesRecv += counterGrowth(a.bytesRecv, b.bytesRecv);
    packetsRecv += counterGrowth(a.packetsRecv, b.packetsRecv);
    bytesSent += counterGrowth(a.bytesSent, b.bytesSent);
    packetsSent += counterGrowth(a.packetsSent, b.packetsSent);
  }
};

// Sums each interface's growth over the interfaces present in both
// readings; one that came or went in between adds nothing.
NetGrowth netGrowth(const platform::NetInterfaces& a, const platform::NetInterfaces& b) {
  NetGrowth g;
  // The kernel lists interfaces in the same order both times unless one
  // came or went: pair by position, and look names up only past a change.
  std::unordered_map<std::string_view, const platform::NetInterface*> before;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i < a.size() && a[i].name == b[i].name) {
      g.add(a[i], b[i]);
      continue;
    }
    if (before.empty())
      for (const auto& x : a) before.emplace(x.name, &x);
    if (auto it = before.find(b[i].name); it != before.end()) g.add(*it->second, b[i]);
  }
  return g;
}

}  // namespace

model::InputMetricPtr CpuCollector::Collect(std::int64_t collectTime) {
  auto a = stats_->cpuTimes();
  time_->sleepFor(std::chrono::seconds(1));
  auto b = stats_->cpuTimes();
  model::MetricDataMap data;
  if (a && b) {
    auto d = [&](std::uint64_t platform::CpuTimes::*field) { return counterGrowth((*a).*field, (*b).*field); };
    // Idle is the only state outside busy: iowait counts as busy, and
    // guest time is already inside user and nice.
    using T = platform::CpuTimes;
    const std::uint64_t growths[] = {d(&T::user), d(&T::system),  d(&T::nice), d(&T::iowait),
                                     d(&T::irq),  d(&T::softirq), d(&T::steal)};
    std::uint64_t busy = 0, total = 0;
    bool overflow = false;
    for (std::uint64_t g : growths) overflow = overflow || __builtin_add_overflow(busy, g, &busy);
    overflow = overflow || __builtin_add_overflow(busy, d(&T::idle), &total);
    if (total == 0) {
      notes_.odd("left out: the processor times did not grow between the two readings");
    } else if (overflow || total > kMaxTotalGrowth) {
      notes_.odd("left out: the processor times grew by more than any host can run in the interval");
    } else {
      data["cpu_util"] = (100 * static_cast<double>(busy)) / static_cast<double>(total);
      notes_.sound();
    }
  }
  return newSample(collectTime, std::move(data));
}

model::InputMetricPtr MemCollector::Collect(std::int64_t collectTime) {
  model::MetricDataMap data;
  if (auto m = stats_->memory()) {
    if (m->total == 0) {
      notes_.odd("left out: MemTotal is 0");
    } else {
      // The reading keeps used memory at 0 rather than wrapping it.
      data["mem_util"] = m->usedPercent;
      if (m->available > m->total) notes_.odd("is 0: more memory is available than MemTotal");
      else notes_.sound();
    }
  }
  return newSample(collectTime, std::move(data));
}

model::InputMetricPtr NetCollector::Collect(std::int64_t collectTime) {
  auto a = stats_->netInterfaces();
  time_->sleepFor(std::chrono::seconds(1));
  auto b = stats_->netInterfaces();
  model::MetricDataMap data;
  if (a && b) {
    // The one-second sleep stands for one second: growths are rates.
    NetGrowth g = netGrowth(*a, *b);
    data["network_incoming_bytes_rate"] = static_cast<double>(g.bytesRecv);
    data["network_outgoing_bytes_rate"] = static_cast<double>(g.bytesSent);
    data["network_outgoing_packets_rate"] = static_cast<double>(g.packetsSent);
    data["network_incoming_packets_rate"] = static_cast<double>(g.packetsRecv);
  }
  return newSample(collectTime, std::move(data));
}

model::InputMetricPtr LoadAvgCollector::Collect(std::int64_t collectTime) {
  model::MetricDataMap data;
  if (auto l = stats_->loadAvg()) {
    double n = static_cast<double>(processors_ > 0 ? processors_ : 1);
    data["load_average1"] = l->load1 / n;
    data["load_average5"] = l->load5 / n;
    data["load_average15"] = l->load15 / n;
  }
  return newSample(collectTime, std::move(data));
}

std::vector<std::shared_ptr<CollectorInterface>> CollectorFactory::newList() const {
  return {
      std::make_shared<CpuCollector>(stats_, time_, log_),     std::make_shared<MemCollector>(stats_, log_),
      std::make_shared<DiskCollector>(stats_, time_, log_),    std::make_shared<NetCollector>(stats_, time_),
      std::make_shared<LoadAvgCollector>(stats_, processors_),
  };
}

}  // namespace collectors
