// Runs collectors again and again on this host's live proc tree, printing
// each sample's figures on one line, and checks every figure is physically
// possible: shares within 0..100, rates and loads neither negative nor
// astronomical. Exits 1 when one is not.
//
//   live_collect_soak [runs] [all|cpu|mem|disk|net|load]
//
// Run it inside a network namespace to watch that namespace's interfaces
// (bench/veth_churn.sh does this while deleting interfaces under it).

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "jov/collectors/collectors.h"

namespace {

// Beyond any link or disk this agent will meet within one second.
constexpr double kRateCeiling = 1e12;

bool plausible(const std::string& name, double v) {
  if (!std::isfinite(v) || v < 0) return false;
  if (name == "cpu_util" || name == "mem_util" || name == "disk_util") return v <= 100;
  return v < kRateCeiling;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 10;
  std::string which = argc > 2 ? argv[2] : "all";
  const char* names[] = {"cpu", "mem", "disk", "net", "load"};

  auto stats = std::make_shared<const platform::HostStats>(
      platform::procRootFromEnvironment(), platform::systemFsStat(), [](platform::LogLevel, std::string_view m) {
        std::fprintf(stderr, "reader: %.*s\n", static_cast<int>(m.size()), m.data());
      });
  auto list = collectors::CollectorFactory(stats, platform::systemTime(), platform::processorCount()).newList();

  long figures = 0, implausible = 0, missing = 0;
  for (int run = 1; run <= runs; ++run) {
    std::string line = "run " + std::to_string(run) + ":";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (which != "all" && which != names[i]) continue;
      auto m = list[i]->Collect(platform::wholeSecondMillis(platform::systemTime().now()));
      if (m->Data.empty()) {
        ++missing;
        line += std::string(" ") + names[i] + "=missing";
      }
      for (const auto& [name, v] : m->Data) {
        ++figures;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", v);
        line += " " + name + "=" + buf;
        if (!plausible(name, v)) {
          ++implausible;
          line += "(IMPLAUSIBLE)";
        }
      }
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  std::printf("figures: %ld, implausible: %ld, samples missing: %ld\n", figures, implausible, missing);
  return implausible == 0 ? 0 : 1;
}
