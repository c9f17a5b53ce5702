// The real agent with a spool against receivers that go away for a minute
// or two: refused connections, 503 answers, uploads held unanswered, a
// kill -9 or a SIGTERM in the middle of it, 400 answers, and no spool at
// all; entries another user planted, and a shared directory named as the
// spool's. Each runs with the upload offset "auto" as the package ships it:
// the outages are timed from the second at which this host's uploads come.
// Every scenario has its own agent and receiver and runs on a thread of
// its own, so the whole test waits about five collection minutes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "jov/spool/format.h"
#include "support/temp_dir.h"
#include "upload_support.h"

namespace {

using namespace e2e;

constexpr std::int64_t kMinute = 60000;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void sleepUntilMs(std::int64_t t) {
  std::int64_t left = t - nowMs();
  if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(500ms);
  }
  return done();
}

// Accepted records: collection time -> metric -> how many times.
std::map<std::int64_t, std::map<std::string, int>> accepted(const Receiver& r) {
  std::map<std::int64_t, std::map<std::string, int>> out;
  for (const auto& j : r.records()) ++out[j["collect_time"].get<std::int64_t>()][j["metric"].get<std::string>()];
  return out;
}

// One scenario: a receiver with a control port, a run directory whose
// conf_jov.json points at it (with `spool` as its "Spool" value, if any),
// and the agent, which can be stopped and started again.
struct Scenario {
  explicit Scenario(const std::string& spool, std::vector<std::string> receiverArgs = {},
                    const std::string& offset = "\"auto\"")
      : run("http://127.0.0.1:1"), recv(run.conf(), false, 0, withControl(std::move(receiverArgs))) {
    std::string jov = "{\n  \"Endpoint\": \"" + recv.endpoint() + "\",\n  \"UploadOffset\": " + offset;
    if (!spool.empty()) jov += ",\n  \"Spool\": " + spool;
    jov += "\n}\n";
    std::ofstream(run.path() + "/conf_jov.json") << jov;
    agent = startAgent(run);
  }
  static std::vector<std::string> withControl(std::vector<std::string> args) {
    args.insert(args.end(), {"--control-port", "0", "--hang-seconds", "20"});
    return args;
  }
  std::string spoolDir() const { return run.path() + "/spool"; }

  // The first collection time the receiver accepted, once that run's
  // uploads are all in; notes the upload offset they came at.
  std::int64_t firstRun() {
    std::int64_t first = 0;
    waitFor(
        [&] {
          auto runs = acceptedRuns(recv.uploads());
          if (!runs.empty()) first = runs.begin()->first;
          return first != 0;
        },
        150s);
    if (first == 0) return first;
    offsetMs = kMinute;
    for (const auto& u : recv.uploads())
      if (u.collectTime == first) offsetMs = std::min(offsetMs, (u.receivedMs - first) / 1000 * 1000);
    sleepUntilMs(first + offsetMs + 20000);
    return first;
  }
  // The metric names one run carries, from the first accepted run.
  std::set<std::string> metricsOf(std::int64_t t) const {
    std::set<std::string> names;
    auto got = accepted(recv);
    for (const auto& [name, n] : got[t]) names.insert(name);
    return names;
  }
  // Every run from `from` to `to` arrived, each metric exactly once.
  void expectEveryRunOnce(std::int64_t from, std::int64_t to, const std::string& name) const {
    std::set<std::string> metrics = metricsOf(from);
    EXPECT_GE(metrics.size(), 10u) << name;
    auto got = accepted(recv);
    for (std::int64_t t = from; t <= to; t += kMinute) {
      std::set<std::string> seen;
      for (const auto& [metric, n] : got[t]) {
        EXPECT_EQ(n, 1) << name << ": " << metric << " of the run at " << t << " arrived " << n << " times";
        seen.insert(metric);
      }
      EXPECT_EQ(seen, metrics) << name << ": the run at " << t << " is incomplete";
    }
  }
  std::string out() const { return agent->out(); }

  RunDir run;
  Receiver recv;
  std::unique_ptr<testsupport::Process> agent;
  // How far into its minute a run's uploads come (the offset, or the
  // collection's own seconds when that is smaller).
  std::int64_t offsetMs = 0;
};

// Refused connections (or 503 answers) over two collection runs; once the
// receiver answers again, the spooled runs follow the fresh one, paced.
void outageThenAnswers(const std::string& mode) {
  Scenario s(R"({"Dir": "spool", "MaxMB": 4})");
  std::int64_t m0 = s.firstRun();
  ASSERT_NE(m0, 0) << mode << ": nothing arrived\n" << s.out();
  ASSERT_TRUE(s.recv.outage(mode));
  sleepUntilMs(m0 + s.offsetMs + 2 * kMinute + 25000);  // the runs at m0+1 and m0+2 min fail
  ASSERT_TRUE(s.recv.outage("off"));
  const std::int64_t m3 = m0 + 3 * kMinute;
  EXPECT_TRUE(waitFor([&] { return s.out().find("Spool replay done: ") != std::string::npos; }, 150s)) << mode << "\n"
                                                                                                       << s.out();
  s.expectEveryRunOnce(m0, m3, mode);

  std::string out = s.out();
  EXPECT_GE(testsupport::countOf(out, " is spooled for a later upload"), 10u) << out;
  if (mode == "503") {
    EXPECT_GE(testsupport::countOf(out, "Failed to send metric and the response code:503"), 10u);
  } else {
    EXPECT_GE(testsupport::countOf(out, "request error "), 10u);
  }
  // The replay began after a fresh upload was accepted, and went at most
  // one upload a second.
  std::vector<std::int64_t> replayedAt;
  std::int64_t freshFirst = std::numeric_limits<std::int64_t>::max();
  for (const auto& u : s.recv.uploads()) {
    if (u.status != 201) continue;
    if (u.collectTime == m3) freshFirst = std::min(freshFirst, u.receivedMs);
    if (u.collectTime == m0 + kMinute || u.collectTime == m0 + 2 * kMinute) replayedAt.push_back(u.receivedMs);
  }
  ASSERT_GE(replayedAt.size(), 10u) << mode;
  std::sort(replayedAt.begin(), replayedAt.end());
  EXPECT_GE(replayedAt.front(), freshFirst) << mode << ": the replay began before the service took a fresh upload";
  for (std::size_t i = 1; i < replayedAt.size(); ++i)
    EXPECT_GE(replayedAt[i] - replayedAt[i - 1], 950) << mode << ": replays " << i - 1 << " and " << i;
  EXPECT_TRUE(s.agent->running());
}

// A kill -9 during the outage, then a restart once the receiver answers:
// what was spooled before the kill arrives.
// The first accepted run; then an outage until one run is spooled, and a
// kill -9. 0 (with a failure) when that did not go so.
std::int64_t spoolOneRunThenKill(Scenario& s) {
  std::int64_t m0 = s.firstRun();
  EXPECT_NE(m0, 0) << s.out();
  bool spooled = m0 != 0 && s.recv.outage("refuse") &&
                 waitFor([&] { return testsupport::countOf(s.out(), " is spooled for a later upload") >= 5; }, 100s);
  EXPECT_TRUE(spooled) << s.out();
  EXPECT_TRUE(s.agent->signal(SIGKILL));
  EXPECT_TRUE(s.agent->waitFor(10s).has_value());
  return spooled ? m0 : 0;
}

void killedDuringOutage() {
  Scenario s(R"({"Dir": "spool"})");
  std::int64_t m0 = spoolOneRunThenKill(s);
  ASSERT_NE(m0, 0);
  ASSERT_TRUE(s.recv.outage("off"));
  s.agent = startAgent(s.run);
  // The replay starts at a random moment of the minute.
  EXPECT_TRUE(waitFor([&] { return s.out().find("Spool replay done: 5 samples") != std::string::npos; }, 90s))
      << s.out();
  EXPECT_NE(s.out().find("holds 5 samples"), std::string::npos) << s.out();
  s.expectEveryRunOnce(m0, m0 + kMinute, "kill -9");
}

// A kill -9 while a minute's samples wait for their upload second (40 s
// into the minute), with the service answering all along: they were
// written to the spool when collected, so the next start sends them.
void killedWhileWaitingForTheUploadSecond() {
  Scenario s(R"({"Dir": "spool"})", {}, "40");
  std::int64_t m0 = s.firstRun();  // returns at m0 + 60 s
  ASSERT_NE(m0, 0) << s.out();
  const std::int64_t m1 = m0 + kMinute;
  sleepUntilMs(m1 + 15000);  // collected, not yet due
  EXPECT_TRUE(accepted(s.recv)[m1].empty()) << "uploaded before its second";
  ASSERT_TRUE(s.agent->signal(SIGKILL));
  ASSERT_TRUE(s.agent->waitFor(10s).has_value());
  s.agent = startAgent(s.run);
  EXPECT_TRUE(waitFor([&] { return s.out().find("Spool replay done: 5 samples") != std::string::npos; }, 150s))
      << s.out();
  EXPECT_NE(s.out().find("holds 5 samples"), std::string::npos) << s.out();
  s.expectEveryRunOnce(m0, m1, "kill -9 while waiting for the upload second");
}

// SIGTERM while uploads hang unanswered, then a restart (an upgrade).
// `signalAfterFirst` is when, after the first accepted run: 10 s after the
// next run (samples wait in the queue, one in flight) or 3 s before the
// run after it (that run happens during the ten-second grace period).
void terminatedDuringOutage(std::int64_t signalAfterFirst, int runsLost, const std::string& name) {
  Scenario s(R"({"Dir": "spool"})");
  std::int64_t m0 = s.firstRun();
  ASSERT_NE(m0, 0) << name << "\n" << s.out();
  ASSERT_TRUE(s.recv.outage("hang"));
  sleepUntilMs(m0 + signalAfterFirst);
  ASSERT_TRUE(s.agent->signal(SIGTERM));
  auto st = s.agent->waitFor(40s);
  ASSERT_TRUE(st.has_value()) << name;
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << name;
  std::string before = s.out();
  EXPECT_NE(before.find("pending samples spooled before the exit"), std::string::npos) << name << "\n" << before;
  EXPECT_NE(before.find("Samples in the last "), std::string::npos) << name << "\n" << before;
  ASSERT_TRUE(s.recv.outage("off"));
  s.agent = startAgent(s.run);
  EXPECT_TRUE(waitFor([&] { return s.out().find("Spool replay done: ") != std::string::npos; }, 120s)) << name << "\n"
                                                                                                       << s.out();
  s.expectEveryRunOnce(m0, m0 + runsLost * kMinute, name);
}

// 400 answers for one run: logged as always, neither spooled nor sent again.
void badRequestIsNotRetried() {
  Scenario s(R"({"Dir": "spool"})");
  std::int64_t m0 = s.firstRun();
  ASSERT_NE(m0, 0) << s.out();
  ASSERT_TRUE(s.recv.outage("400"));
  sleepUntilMs(m0 + s.offsetMs + kMinute + 25000);
  ASSERT_TRUE(s.recv.outage("off"));
  ASSERT_TRUE(waitFor([&] { return acceptedRuns(s.recv.uploads()).contains(m0 + 2 * kMinute); }, 90s));
  std::this_thread::sleep_for(15s);  // room for a replay that must not come
  int refused = 0;
  for (const auto& u : s.recv.uploads()) {
    if (u.collectTime != m0 + kMinute) continue;
    EXPECT_EQ(u.status, 400) << "the run answered 400 came again";
    ++refused;
  }
  EXPECT_EQ(refused, 5);
  std::string out = s.out();
  EXPECT_EQ(testsupport::countOf(out, "Failed to send metric and the response code:400"), 5u) << out;
  EXPECT_EQ(out.find(" is spooled for a later upload"), std::string::npos) << out;
  EXPECT_TRUE(accepted(s.recv)[m0 + kMinute].empty());
}

// No "Spool": a refused run is lost, as it always was, and said so in the
// tally at shutdown.
void withoutSpool() {
  Scenario s("");
  std::int64_t m0 = s.firstRun();
  ASSERT_NE(m0, 0) << s.out();
  ASSERT_TRUE(s.recv.outage("refuse"));
  sleepUntilMs(m0 + s.offsetMs + kMinute + 25000);
  ASSERT_TRUE(s.recv.outage("off"));
  ASSERT_TRUE(waitFor([&] { return acceptedRuns(s.recv.uploads()).contains(m0 + 2 * kMinute); }, 90s));
  std::this_thread::sleep_for(15s);
  EXPECT_TRUE(accepted(s.recv)[m0 + kMinute].empty());
  ASSERT_TRUE(s.agent->signal(SIGTERM));
  ASSERT_TRUE(s.agent->waitFor(40s).has_value());
  std::string out = s.out();
  EXPECT_EQ(testsupport::countOf(out, "request error "), 5u) << out;
  EXPECT_EQ(out.find(" is spooled for a later upload"), std::string::npos) << out;
  EXPECT_EQ(out.find("pending samples spooled"), std::string::npos) << out;
  EXPECT_EQ(out.find("Spool "), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(s.spoolDir()));
  // Ten accepted before the outage and after it, five lost.
  auto tally = out.find("Samples in the last ");
  ASSERT_NE(tally, std::string::npos) << out;
  std::string line = out.substr(tally, out.find('\n', tally) - tally);
  EXPECT_NE(line.find(" 5 failed, 0 spooled, 0 replayed"), std::string::npos) << line;
  EXPECT_NE(line.find("; no spool"), std::string::npos) << line;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What another local user could do to a spool left open to them. After an
// outage spooled a run and the agent was killed, two well-formed entries
// are planted after the genuine ones, copies of a genuine one that claim
// another host: one another user's (when this test may hand a file to
// another user), one that others may write to. At the restart neither is
// uploaded nor changed, each is named, and the genuine entries all replay.
void plantedEntries() {
  Scenario s(R"({"Dir": "spool"})");
  std::int64_t m0 = spoolOneRunThenKill(s);
  ASSERT_NE(m0, 0);

  std::uint64_t last = 0;
  std::string genuine;
  for (const auto& e : std::filesystem::directory_iterator(s.spoolDir())) {
    auto id = spool::entryIdOf(e.path().filename().string());
    if (id && *id > last) {
      last = *id;
      genuine = fileBytes(e.path());
    }
  }
  auto copied = spool::decodeEntry(genuine);
  ASSERT_TRUE(copied) << copied.error().message();
  const std::string instance =
      "\"" + nlohmann::json::parse(fileBytes(s.run.conf()))["InstanceId"].get<std::string>() + "\"";
  ASSERT_NE(copied->body.find(instance), std::string::npos) << copied->body;
  copied->body.replace(copied->body.find(instance), instance.size(), "\"planted-host\"");
  std::vector<std::string> planted;
  for (int i = 1; i <= 2; ++i) {
    copied->id = last + static_cast<std::uint64_t>(i);
    planted.push_back(s.spoolDir() + "/" + spool::entryFileName(copied->id));
    std::ofstream(planted.back(), std::ios::binary) << spool::encodeEntry(*copied);
  }
  const bool otherUser = ::geteuid() == 0;
  if (otherUser) {
    ASSERT_EQ(::chown(planted[0].c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(planted[0].c_str(), 0600), 0);
  } else {
    ASSERT_EQ(::chmod(planted[0].c_str(), 0666), 0);
  }
  ASSERT_EQ(::chmod(planted[1].c_str(), 0664), 0);

  ASSERT_TRUE(s.recv.outage("off"));
  s.agent = startAgent(s.run);
  EXPECT_TRUE(waitFor([&] { return s.out().find("Spool replay done: 5 samples") != std::string::npos; }, 90s))
      << s.out();
  EXPECT_NE(s.out().find("holds 5 samples"), std::string::npos) << s.out();
  s.expectEveryRunOnce(m0, m0 + kMinute, "planted entries");
  for (const auto& r : s.recv.records())
    EXPECT_EQ(r.dump().find("planted-host"), std::string::npos) << "a planted entry was uploaded: " << r.dump();
  for (const auto& p : planted) {
    EXPECT_EQ(testsupport::countOf(s.out(), "Skipped spool file " + p + ": "), 1u) << s.out();
    EXPECT_TRUE(std::filesystem::exists(p)) << p;
  }
  if (otherUser) {
    EXPECT_NE(s.out().find("Skipped spool file " + planted[0] + ": owned by user 65534"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(planted[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
  }
}

// A shared directory (a stand-in for /tmp) named as the spool's: left
// exactly as it was, another user's files in it included; the spool is
// off with one line, and fresh uploads go on.
void sharedDirectoryIsLeftAlone() {
  testsupport::TempDir outside;
  const std::string shared = outside.file("shared");
  std::filesystem::create_directory(shared);
  const std::string theirs = outside.write("shared/" + spool::tempFileName(1), "another user's");
  const std::string entryLike = outside.write("shared/" + spool::entryFileName(1), "another user's too");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(entryLike.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  Scenario s(R"({"Dir": ")" + shared + R"("})");
  std::int64_t m0 = s.firstRun();
  ASSERT_NE(m0, 0) << s.out();
  ASSERT_TRUE(s.recv.outage("refuse"));
  sleepUntilMs(m0 + kMinute + s.offsetMs + 15000);  // the run at m0+1 min fails and is lost
  ASSERT_TRUE(s.recv.outage("off"));
  std::string out = s.out();
  EXPECT_EQ(testsupport::countOf(out, "Spool off: open " + shared + ": others may write to it (mode 1777)"), 1u) << out;
  EXPECT_EQ(out.find(" is spooled for a later upload"), std::string::npos) << out;
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u) << "the sticky bit and the mode stay";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(shared)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{spool::tempFileName(1), spool::entryFileName(1)}));
  EXPECT_EQ(fileBytes(theirs), "another user's");
  EXPECT_TRUE(s.agent->running());
}

TEST(SpoolE2E, NothingCollectedIsLostWhileTheServiceIsAway) {
  std::vector<std::thread> scenarios;
  scenarios.emplace_back([] { outageThenAnswers("refuse"); });
  scenarios.emplace_back([] { outageThenAnswers("503"); });
  scenarios.emplace_back([] { killedDuringOutage(); });
  scenarios.emplace_back([] { killedWhileWaitingForTheUploadSecond(); });
  scenarios.emplace_back([] { terminatedDuringOutage(kMinute + 10000, 1, "SIGTERM with samples queued"); });
  scenarios.emplace_back([] { terminatedDuringOutage(2 * kMinute - 3000, 2, "SIGTERM before a run"); });
  scenarios.emplace_back([] { badRequestIsNotRetried(); });
  scenarios.emplace_back([] { withoutSpool(); });
  scenarios.emplace_back([] { plantedEntries(); });
  scenarios.emplace_back([] { sharedDirectoryIsLeftAlone(); });
  for (auto& t : scenarios) t.join();
}

}  // namespace
