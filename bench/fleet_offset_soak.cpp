// A fleet of 100,000 hosts, simulated: how many requests the service
// takes in its busiest second against the mean, with the upload offset
// "off", "auto" and fixed, in a steady minute and after a fleet-wide
// outage of ten minutes with spools on. The offsets come from the agent's
// own function; the hosts' machine ids, names and keys are drawn as a
// fleet has them: tenants of very different sizes sharing a key or two,
// and images cloned many times over (one machine id, sometimes one name).
//
//   fleet_offset_soak [hosts] [seed]

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "jov/service/offset.h"
#include "jov/service/reporter.h"

namespace {

struct Host {
  std::string machineId, hostName, accessKey;
};

std::string hex(std::mt19937_64& rng, int digits) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < digits; ++i) s += kDigits[rng() % 16];
  return s;
}

// Tenants whose sizes fall off as a power of their rank; each has one key
// (some two). A third of the hosts come in clone groups of 2 to 40 from
// one image: one machine id; a tenth of those also kept the image's name.
std::vector<Host> drawFleet(int hosts, std::mt19937_64& rng) {
  std::vector<Host> fleet;
  fleet.reserve(static_cast<std::size_t>(hosts));
  std::vector<double> weight;
  for (int rank = 1; rank <= 3000; ++rank) weight.push_back(1.0 / std::pow(rank, 1.1));
  std::discrete_distribution<int> tenantOf(weight.begin(), weight.end());
  std::vector<std::vector<std::string>> keys(weight.size());
  for (auto& k : keys) {
    k.push_back("AK" + hex(rng, 18));
    if (rng() % 10 == 0) k.push_back("AK" + hex(rng, 18));
  }
  std::uniform_real_distribution<double> unit(0, 1);
  while (static_cast<int>(fleet.size()) < hosts) {
    const int tenant = tenantOf(rng);
    const auto& tenantKeys = keys[static_cast<std::size_t>(tenant)];
    const std::string key = tenantKeys[rng() % tenantKeys.size()];
    if (unit(rng) < 1.0 / 3) {
      const std::string image = hex(rng, 32);
      const bool keepsName = unit(rng) < 0.1;
      const std::string imageName = rng() % 2 ? "localhost" : "ubuntu";
      const int n = 2 + static_cast<int>(rng() % 39);
      for (int i = 0; i < n && static_cast<int>(fleet.size()) < hosts; ++i)
        fleet.push_back({image, keepsName ? imageName : "ip-10-" + std::to_string(rng() % 65536), key});
    } else {
      fleet.push_back({hex(rng, 32), "t" + std::to_string(tenant) + "-node-" + hex(rng, 6), key});
    }
  }
  return fleet;
}

// When, in seconds after second 0, each of a minute's five samples is
// ready: the processor, disk and network readings each take a second.
constexpr double kReady[5] = {1.0, 1.0, 2.0, 3.0, 3.0};

// Requests counted per whole second of a window.
class Counts {
 public:
  explicit Counts(int seconds) : perSecond_(static_cast<std::size_t>(seconds), 0) {}
  void add(double at) {
    if (at < 0) return;
    auto s = static_cast<std::size_t>(at);
    if (s < perSecond_.size()) ++perSecond_[s];
  }
  std::int64_t busiest() const { return *std::max_element(perSecond_.begin(), perSecond_.end()); }
  double mean() const {
    double total = 0;
    for (auto n : perSecond_) total += static_cast<double>(n);
    return total / static_cast<double>(perSecond_.size());
  }

 private:
  std::vector<std::int64_t> perSecond_;
};

// One host's five uploads of the minute starting at `minute`, offset by
// `offset` (negative: none), as the reporter sends them: each once it is
// ready and its second has come, one after the other; returns when the
// first was accepted.
double uploadMinute(double minute, double offset, double skew, std::mt19937_64& rng, Counts& counts) {
  std::uniform_real_distribution<double> rtt(0.02, 0.12);
  double free = 0;
  double first = 0;
  for (int k = 0; k < 5; ++k) {
    double at = std::max({minute + skew + kReady[k], minute + skew + std::max(offset, 0.0), free});
    counts.add(at);
    free = at + rtt(rng);
    if (k == 0) first = free;
  }
  return first;
}

struct Result {
  std::int64_t busiest;
  double mean;
};

// The offset of host `i` under the setting simulated: negative for none.
using OffsetOf = std::function<double(std::size_t)>;

Result steadyMinute(std::size_t hosts, const OffsetOf& offsetOf, const std::vector<double>& skew,
                    std::mt19937_64& rng) {
  Counts counts(60);
  for (std::size_t i = 0; i < hosts; ++i) uploadMinute(0, offsetOf(i), skew[i], rng, counts);
  return {counts.busiest(), counts.mean()};
}

// The service comes back at second 0 of a minute after ten minutes away:
// each spool holds fifty samples. The first accepted fresh upload starts
// the replay, at once without an offset and at a random moment of the
// minute with one; then one a second. Counted over the three minutes
// from the return.
Result afterOutage(std::size_t hosts, const OffsetOf& offsetOf, const std::vector<double>& skew, std::mt19937_64& rng) {
  constexpr int kSpooled = 10 * 5;
  Counts counts(180);
  std::uniform_real_distribution<double> start(
      0, static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(service::kReplayStartSpread).count()));
  for (std::size_t i = 0; i < hosts; ++i) {
    const double offset = offsetOf(i);
    double accepted = uploadMinute(0, offset, skew[i], rng, counts);
    uploadMinute(60, offset, skew[i], rng, counts);
    uploadMinute(120, offset, skew[i], rng, counts);
    double replay = accepted + (offset < 0 ? 0 : start(rng));
    for (int k = 0; k < kSpooled; ++k) counts.add(replay + k);
  }
  return {counts.busiest(), counts.mean()};
}

void print(const char* what, const char* setting, const Result& r) {
  std::printf("%-14s %-24s %9" PRId64 " %10.0f %8.2f\n", what, setting, r.busiest, r.mean,
              static_cast<double>(r.busiest) / r.mean);
}

}  // namespace

int main(int argc, char** argv) {
  const int hosts = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 100000;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 27;
  std::mt19937_64 rng(seed);
  const std::vector<Host> fleet = drawFleet(hosts, rng);
  const std::size_t n = fleet.size();

  // Clocks kept by time synchronisation: a few milliseconds apart.
  std::normal_distribution<double> clockError(0, 0.005);
  std::vector<double> skew(n);
  for (auto& s : skew) s = clockError(rng);
  // Besides the agent's own, two spans it does not use, for comparison:
  // 45 seconds from second 0, and 45 once the collection is over.
  std::vector<double> autoOffset(n), from0(n), after45(n);
  std::size_t sameAsAnother = 0;
  {
    std::vector<std::uint64_t> hashes(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Host& h = fleet[i];
      autoOffset[i] = static_cast<double>(service::autoUploadOffset(h.machineId, h.hostName, h.accessKey).count());
      hashes[i] = service::hostHash(h.machineId, h.hostName, h.accessKey);
      from0[i] = static_cast<double>(hashes[i] % 45);
      after45[i] = 4.0 + static_cast<double>(hashes[i] % 45);
    }
    std::sort(hashes.begin(), hashes.end());
    for (std::size_t i = 1; i < n; ++i) sameAsAnother += hashes[i] == hashes[i - 1] ? 1 : 0;
  }

  std::printf("%zu hosts, five uploads a minute each; %zu share machine id, name and key with another host\n", n,
              sameAsAnother);
  std::printf("%-14s %-24s %9s %10s %8s\n", "", "UploadOffset", "busiest/s", "mean/s", "ratio");
  const std::pair<const char*, OffsetOf> settings[] = {
      {"off", [](std::size_t) { return -1.0; }},
      {"auto [4, 54)", [&](std::size_t i) { return autoOffset[i]; }},
      {"30 (fixed)", [](std::size_t) { return 30.0; }},
      {"[0, 45) (not used)", [&](std::size_t i) { return from0[i]; }},
      {"[4, 49) (not used)", [&](std::size_t i) { return after45[i]; }},
  };
  for (const auto& [name, offsetOf] : settings) print("steady minute", name, steadyMinute(n, offsetOf, skew, rng));
  for (const auto& [name, offsetOf] : settings) print("after outage", name, afterOutage(n, offsetOf, skew, rng));
  return 0;
}
