// Real agents at once: 20 with "UploadOffset": "auto" and keys of their
// own post to one receiver, 20 with "off" to another, all for the same
// two collection minutes. The "auto" group's arrivals spread over the
// minute, each agent at its own second in both minutes; the "off" group
// bunches at the first seconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "upload_support.h"

namespace {

using namespace e2e;

constexpr int kAgents = 20;
constexpr std::int64_t kMinuteMs = 60000;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string keyOf(const std::string& group, int i) { return "FLEET" + group + std::to_string(100 + i); }

// Twenty run directories with keys of their own, and a receiver that
// takes all of them.
struct Group {
  Group(const std::string& name, const std::string& offset) : name(name) {
    for (int i = 0; i < kAgents; ++i) {
      runs.push_back(std::make_unique<RunDir>("http://127.0.0.1:1"));
      runs.back()->write("conf.json", R"({"InstanceId": "fleet-)" + std::to_string(i) +
                                          R"(", "ProjectId": "example-project", "AccessKey": ")" + keyOf(name, i) +
                                          R"(", "SecretKey": "fleet-secret-)" + std::to_string(i) +
                                          R"(", "RegionId": "example-region-1"})");
    }
    // Each agent keeps its connection, and with it one of the receiver's
    // threads.
    std::vector<std::string> args = {"--keep", "5000", "--threads", std::to_string(kAgents + 8)};
    for (int i = 1; i < kAgents; ++i) args.insert(args.end(), {"--also-conf", runs[i]->conf()});
    recv = std::make_unique<Receiver>(runs[0]->conf(), false, 0, args);
    for (const auto& run : runs)
      run->write("conf_jov.json", "{\"Endpoint\": \"" + recv->endpoint() + "\", \"UploadOffset\": " + offset + "}\n");
  }
  void start() {
    for (const auto& run : runs) agents.push_back(startAgent(*run));
  }
  // The first minute every agent of the group collected in, once all have
  // uploaded: an agent whose start the machine delays past the minute it
  // aimed at begins one minute later, as it should.
  std::optional<std::int64_t> commonFirstMinute() const {
    std::map<std::string, std::int64_t> first;
    for (const auto& u : recv->uploads()) {
      if (u.status != 201) continue;
      auto [it, fresh] = first.emplace(u.accessKey, u.collectTime);
      if (!fresh) it->second = std::min(it->second, u.collectTime);
    }
    if (first.size() < static_cast<std::size_t>(kAgents)) return std::nullopt;
    std::int64_t latest = 0;
    for (const auto& [key, minute] : first) latest = std::max(latest, minute);
    return latest;
  }
  // Accepted uploads of the minutes `m1` and the next, by access key.
  std::map<std::string, std::vector<Upload>> accepted(std::int64_t m1) const {
    std::map<std::string, std::vector<Upload>> out;
    for (const auto& u : recv->uploads()) {
      if (u.status == 201 && (u.collectTime == m1 || u.collectTime == m1 + kMinuteMs)) out[u.accessKey].push_back(u);
    }
    return out;
  }

  std::string name;
  std::vector<std::unique_ptr<RunDir>> runs;
  std::unique_ptr<Receiver> recv;
  std::vector<std::unique_ptr<testsupport::Process>> agents;
};

// Arrivals per whole second of the wall clock.
std::map<std::int64_t, int> perSecond(const std::map<std::string, std::vector<Upload>>& byKey) {
  std::map<std::int64_t, int> out;
  for (const auto& [key, uploads] : byKey)
    for (const auto& u : uploads) ++out[u.receivedMs / 1000];
  return out;
}

int busiest(const std::map<std::int64_t, int>& seconds) {
  int most = 0;
  for (const auto& [second, n] : seconds) most = std::max(most, n);
  return most;
}

TEST(FleetOffsetE2E, AutoSpreadsTheArrivalsOverTheMinuteAndOffBunchesThem) {
  Group spread("A", R"("auto")");
  Group bunched("O", R"("off")");
  spread.start();
  bunched.start();
  // The first minute the agents aim at, with room for the start; a loaded
  // machine may push some of them to the next one.
  const std::int64_t aimed = (nowMs() + 8000 + kMinuteMs - 1) / kMinuteMs * kMinuteMs;
  std::int64_t autoM1 = aimed;
  std::int64_t offM1 = aimed;
  // Until both groups' two minutes are in: the last "auto" second is 53,
  // and five uploads on a busy machine take some seconds more.
  const auto complete = [&](const Group& g, std::int64_t& m1) {
    if (auto first = g.commonFirstMinute()) m1 = *first;
    auto got = g.accepted(m1);
    if (got.size() < static_cast<std::size_t>(kAgents)) return false;
    for (const auto& [key, uploads] : got)
      if (uploads.size() < 10u) return false;
    return true;
  };
  const auto until = [&] { return std::max(autoM1, offM1) + kMinuteMs + 80000; };
  while (nowMs() < until() && nowMs() < aimed + 2 * kMinuteMs + 80000) {
    const bool autoDone = complete(spread, autoM1);
    if (complete(bunched, offM1) && autoDone) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  // Per agent, accepted uploads by minute: what a failure shows.
  const auto byMinute = [](const Group& g) {
    std::map<std::string, std::map<std::int64_t, int>> per;
    for (const auto& u : g.recv->uploads()) per[u.accessKey][u.collectTime / 1000 % 3600] += u.status == 201 ? 1 : 0;
    std::string out;
    for (const auto& [key, minutes] : per) {
      out += key + ":";
      for (const auto& [m, n] : minutes) out += " " + std::to_string(m) + "s=" + std::to_string(n);
      out += "\n";
    }
    return out;
  };
  SCOPED_TRACE("auto from " + std::to_string(autoM1 / 1000 % 3600) + "s, off from " +
               std::to_string(offM1 / 1000 % 3600) + "s of the hour\nauto:\n" + byMinute(spread) + "off:\n" +
               byMinute(bunched));
  auto autoUploads = spread.accepted(autoM1);
  auto offUploads = bunched.accepted(offM1);
  ASSERT_EQ(autoUploads.size(), static_cast<std::size_t>(kAgents))
      << spread.recv->uploads().size() << " uploads\n"
      << spread.recv->process().out() << spread.agents[0]->out();
  ASSERT_EQ(offUploads.size(), static_cast<std::size_t>(kAgents))
      << bunched.recv->uploads().size() << " uploads\n"
      << bunched.recv->process().out() << bunched.agents[0]->out();

  std::set<std::int64_t> secondsUsed;
  for (const auto& [key, uploads] : autoUploads) {
    SCOPED_TRACE(key);
    ASSERT_EQ(uploads.size(), 10u) << "five uploads in each of the two minutes";
    // The second of its minute at which each minute's first upload came.
    std::map<std::int64_t, std::int64_t> firstAt;
    for (const auto& u : uploads) {
      EXPECT_EQ(u.collectTime % kMinuteMs, 0) << "collected off the minute";
      std::int64_t at = u.receivedMs - u.collectTime;
      if (!firstAt.contains(u.collectTime) || at < firstAt[u.collectTime]) firstAt[u.collectTime] = at;
    }
    ASSERT_EQ(firstAt.size(), 2u);
    EXPECT_LE(std::abs(firstAt[autoM1] - firstAt[autoM1 + kMinuteMs]), 2000)
        << "the agent's second moved between minutes";
    // Back to back once the collection is over: the minute's five within
    // 4 s of the first (about one on a quiet machine, up to three while
    // the other lanes build), where any pacing between them would need
    // more.
    for (const auto& u : uploads) {
      if (firstAt[u.collectTime] >= 5000) {
        EXPECT_LT(u.receivedMs - u.collectTime - firstAt[u.collectTime], 4000);
      }
    }
    secondsUsed.insert(firstAt[autoM1] / 1000);
  }
  const auto autoSeconds = perSecond(autoUploads);
  const int total = 2 * 5 * kAgents;
  EXPECT_LE(busiest(autoSeconds) * 4, total / 2) << "more than a quarter of a minute's arrivals in one second";
  EXPECT_GE(secondsUsed.size(), 8u) << "too few distinct seconds";

  int late = 0;
  for (const auto& [key, uploads] : offUploads) {
    EXPECT_EQ(uploads.size(), 10u) << key;
    for (const auto& u : uploads) late += u.receivedMs - u.collectTime >= 5000 ? 1 : 0;
  }
  // Without an offset they come as they are collected, at seconds 0 to 4;
  // forty agents on a busy machine let a few slip later.
  EXPECT_LE(late * 10, total) << "without an offset nearly every upload comes at seconds 0 to 4";
  const auto offSeconds = perSecond(offUploads);
  EXPECT_GT(busiest(offSeconds) * 4, total / 2) << "without an offset more than a quarter arrive in one second";
  std::printf("auto: %zu agents at %zu distinct seconds, busiest second %d of %d arrivals a minute\n",
              autoUploads.size(), secondsUsed.size(), busiest(autoSeconds), total / 2);
  std::printf("off: busiest second %d of %d arrivals a minute, %d of %d at second 5 or later\n", busiest(offSeconds),
              total / 2, late, total);
}

}  // namespace
