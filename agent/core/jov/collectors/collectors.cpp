#include "jov/collectors/collectors.h"

#include <chrono>

#include "logs/logs.h"

namespace collectors {
namespace {

model::InputMetricPtr sample(std::int64_t collectTime, model::MetricDataMap data) {
  auto m = std::make_shared<model::InputMetric>();
  m->CollectTime = collectTime;
  m->Data = std::move(data);
  return m;
}

// Counter difference modulo 2^64: a counter that went back (reset, an
// interface gone) gives a large positive value, never a negative one.
double delta(std::uint64_t before, std::uint64_t after) { return static_cast<double>(after - before); }

}  // namespace

model::InputMetricPtr CpuCollector::Collect(std::int64_t collectTime) {
  auto a = stats_->cpuTimes();
  time_->sleepFor(std::chrono::seconds(1));
  auto b = stats_->cpuTimes();
  model::MetricDataMap data;
  if (a && b) {
    // Idle is the only state outside busy: iowait counts as busy, and
    // guest time is already inside user and nice.
    auto busy = [](const platform::CpuTimes& t) {
      return static_cast<double>(t.user) + static_cast<double>(t.system) + static_cast<double>(t.nice) +
             static_cast<double>(t.iowait) + static_cast<double>(t.irq) + static_cast<double>(t.softirq) +
             static_cast<double>(t.steal);
    };
    double busyA = busy(*a), busyB = busy(*b);
    double totalA = busyA + static_cast<double>(a->idle);
    double totalB = busyB + static_cast<double>(b->idle);
    double totalDelta = totalB - totalA;
    data["cpu_util"] = totalDelta == 0 ? 0.0 : (100 * (busyB - busyA)) / totalDelta;
  }
  return sample(collectTime, std::move(data));
}

model::InputMetricPtr MemCollector::Collect(std::int64_t collectTime) {
  model::MetricDataMap data;
  if (auto m = stats_->memory()) data["mem_util"] = m->usedPercent;
  return sample(collectTime, std::move(data));
}

model::InputMetricPtr NetCollector::Collect(std::int64_t collectTime) {
  auto a = stats_->netTotals();
  time_->sleepFor(std::chrono::seconds(1));
  auto b = stats_->netTotals();
  model::MetricDataMap data;
  if (a && b) {
    // The one-second sleep stands for one second: differences are rates.
    data["network_incoming_bytes_rate"] = delta(a->bytesRecv, b->bytesRecv);
    data["network_outgoing_bytes_rate"] = delta(a->bytesSent, b->bytesSent);
    data["network_outgoing_packets_rate"] = delta(a->packetsSent, b->packetsSent);
    data["network_incoming_packets_rate"] = delta(a->packetsRecv, b->packetsRecv);
  }
  return sample(collectTime, std::move(data));
}

model::InputMetricPtr LoadAvgCollector::Collect(std::int64_t collectTime) {
  model::MetricDataMap data;
  if (auto l = stats_->loadAvg()) {
    double n = static_cast<double>(processors_ > 0 ? processors_ : 1);
    data["load_average1"] = l->load1 / n;
    data["load_average5"] = l->load5 / n;
    data["load_average15"] = l->load15 / n;
  }
  return sample(collectTime, std::move(data));
}

std::vector<std::shared_ptr<CollectorInterface>> NewCollectorList(HostStatsPtr stats, platform::TimeSource& time,
                                                                   int processors, platform::Logger& log) {
  return {
      std::make_shared<CpuCollector>(stats, time),
      std::make_shared<MemCollector>(stats),
      std::make_shared<DiskCollector>(stats, time, log),
      std::make_shared<NetCollector>(stats, time),
      std::make_shared<LoadAvgCollector>(stats, processors),
  };
}

std::vector<std::shared_ptr<CollectorInterface>> NewCollectorList() {
  auto stats = std::make_shared<const platform::HostStats>(platform::procRootFromEnvironment());
  return NewCollectorList(std::move(stats), platform::systemTime(), platform::processorCount(), logs::jovLogger());
}

}  // namespace collectors
