// The operator's tools on the real agent and receiver. One test waits for
// real collection minutes and runs every signal scenario side by side:
// hangups before and while the configuration loads and while running,
// reloads that switch the receiver, fail, or rotate the keys, and a
// standard output whose reader has gone. The other runs -check, -once and
// -help, which need no minute.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "upload_support.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kUploadsPerRun = 5;

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Full runs (all five uploads accepted) collected after `after` (ms).
std::size_t fullRunsAfter(const Receiver& r, std::int64_t after) {
  std::size_t n = 0;
  for (auto& [t, count] : acceptedRuns(r.uploads())) n += (t > after && count == kUploadsPerRun) ? 1 : 0;
  return n;
}

bool started(const testsupport::Process& p) {
  return p.out().find("Agent starts successfully.\n") != std::string::npos;
}

// Whether the process ignores hangups (its SigIgn mask in proc).
bool hangupIgnored(pid_t pid) {
  std::string status = testsupport::slurp("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("SigIgn:\t");
  if (at == std::string::npos) return false;
  unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
  return (mask & (1ULL << (SIGHUP - 1))) != 0;
}

// A receiver and the agent's run directory pointed at it.
struct Pair {
  explicit Pair(std::vector<std::string> receiverArgs = {}) : run("http://127.0.0.1:1") {
    recv = std::make_unique<Receiver>(run.conf(), false, 0, std::move(receiverArgs));
    run.setEndpoint(recv->endpoint());
  }
  RunDir run;
  std::unique_ptr<Receiver> recv;
};

const std::string kNewKeys = R"({
  "InstanceId": "example-instance-0001",
  "ProjectId": "example-project",
  "AccessKey": "ROTATEDACCESSKEY",
  "SecretKey": "rotated-secret-key",
  "RegionId": "example-region-1"
})";

TEST(OperatorSignals, HangupsNeverEndTheAgentAndReloadTheConfiguration) {
  std::vector<Case> cases;

  // A hangup 50 ms after the start, before anything has loaded, and
  // another once running: the agent lives and uploads the next minute.
  Pair early;
  ASSERT_GT(early.recv->port(), 0);
  auto earlyAgent = startAgent(early.run);
  auto startedAt = Clock::now();
  // A sanitizer's runtime may take longer than 50 ms to reach main, and
  // before main nothing can keep a hangup from killing: the signal waits
  // until main's first step has been taken.
  while (!hangupIgnored(earlyAgent->pid()) && Clock::now() - startedAt < 20s) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_until(startedAt + 50ms);
  ASSERT_TRUE(earlyAgent->signal(SIGHUP));
  std::int64_t earlySecond = 0;
  cases.push_back({"hangup at 50 ms and while running",
                   [&] { return earlySecond > 0 && fullRunsAfter(*early.recv, earlySecond) >= 1; },
                   [&] {
                     EXPECT_GT(earlySecond, 0) << earlyAgent->out();
                     EXPECT_GE(fullRunsAfter(*early.recv, earlySecond), 1u) << earlyAgent->out();
                   },
                   [&] {
                     if (earlySecond == 0 && started(*earlyAgent)) {
                       earlySecond = nowMillis();
                       EXPECT_TRUE(earlyAgent->signal(SIGHUP));
                     }
                   }});

  // Hangups while conf.json is missing (the agent retries it) and while
  // conf_jov.json is missing (the shutdown handling is set up, the
  // reloading not yet): the agent starts once the file is there.
  Pair noGeneral;
  noGeneral.run.remove("conf.json");
  auto noGeneralAgent = startAgent(noGeneral.run);
  Pair noJov;
  std::string jovText = testsupport::slurp(noJov.run.path() + "/conf_jov.json");
  noJov.run.remove("conf_jov.json");
  auto noJovAgent = startAgent(noJov.run);
  auto waitingSince = Clock::now();
  bool filesBack = false;
  cases.push_back({"hangups while a file is missing",
                   [&] { return fullRunsAfter(*noGeneral.recv, 0) >= 1 && fullRunsAfter(*noJov.recv, 0) >= 1; },
                   [&] {
                     EXPECT_GE(fullRunsAfter(*noGeneral.recv, 0), 1u) << noGeneralAgent->out();
                     EXPECT_GE(fullRunsAfter(*noJov.recv, 0), 1u) << noJovAgent->out();
                   },
                   [&] {
                     if (filesBack) return;
                     // The loaders say the files are missing before the hangups come.
                     if (noGeneralAgent->out().find("Init common config file error is") == std::string::npos ||
                         noJovAgent->out().find("Open jov configuration file error") == std::string::npos) {
                       ASSERT_LT(Clock::now() - waitingSince, 60s) << noGeneralAgent->out() << noJovAgent->out();
                       return;
                     }
                     EXPECT_TRUE(noGeneralAgent->signal(SIGHUP));
                     EXPECT_TRUE(noJovAgent->signal(SIGHUP));
                     std::this_thread::sleep_for(200ms);
                     noGeneral.run.write("conf.json", sourceFile("conf/conf.json"));
                     noJov.run.write("conf_jov.json", jovText);
                     filesBack = true;
                   }});

  // conf_jov.json pointed at a second receiver: the next minute's
  // uploads go there and no longer to the first.
  Pair first;
  Pair second;
  auto switchAgent = startAgent(first.run);
  std::int64_t switchedAt = 0;
  cases.push_back(
      {"another receiver", [&] { return switchedAt > 0 && fullRunsAfter(*second.recv, switchedAt) >= 1; },
       [&] {
         EXPECT_GE(fullRunsAfter(*second.recv, switchedAt), 1u) << switchAgent->out();
         for (const auto& u : first.recv->uploads()) EXPECT_LT(u.collectTime, switchedAt);
         EXPECT_EQ(testsupport::countOf(switchAgent->out(), "Reloaded conf_jov.json; it applies from the next upload"),
                   1u);
       },
       [&] {
         if (switchedAt == 0 && fullRunsAfter(*first.recv, 0) >= 1) {
           first.run.setEndpoint(second.recv->endpoint());
           switchedAt = nowMillis();
           EXPECT_TRUE(switchAgent->signal(SIGHUP));
         }
       }});

  // A broken conf_jov.json: the one in use stays.
  Pair broken;
  auto brokenAgent = startAgent(broken.run);
  std::int64_t brokenAt = 0;
  cases.push_back({"broken conf_jov.json", [&] { return brokenAt > 0 && fullRunsAfter(*broken.recv, brokenAt) >= 1; },
                   [&] {
                     EXPECT_GE(fullRunsAfter(*broken.recv, brokenAt), 1u) << brokenAgent->out();
                     EXPECT_NE(brokenAgent->out().find("Reloading conf_jov.json failed; the configuration in use "
                                                       "stays: Config file validation failed"),
                               std::string::npos)
                         << brokenAgent->out();
                   },
                   [&] {
                     if (brokenAt == 0 && fullRunsAfter(*broken.recv, 0) >= 1) {
                       broken.run.write("conf_jov.json", "{\"Endpoint\": ");
                       brokenAt = nowMillis();
                       EXPECT_TRUE(brokenAgent->signal(SIGHUP));
                     }
                   }});

  // New keys in conf.json: the uploads after the reload are signed with
  // them, those before with the old ones. The receiver knows both.
  testsupport::TempDir keysDir;
  std::string newKeysFile = keysDir.write("new-keys.json", kNewKeys);
  Pair rotate({"--also-conf", newKeysFile});
  auto rotateAgent = startAgent(rotate.run);
  std::int64_t rotatedAt = 0;
  cases.push_back({"rotated keys", [&] { return rotatedAt > 0 && fullRunsAfter(*rotate.recv, rotatedAt) >= 1; },
                   [&] {
                     EXPECT_GE(fullRunsAfter(*rotate.recv, rotatedAt), 1u) << rotateAgent->out();
                     std::size_t before = 0, after = 0;
                     for (const auto& u : rotate.recv->uploads()) {
                       EXPECT_EQ(u.status, 201) << u.reason;
                       if (u.collectTime < rotatedAt) {
                         EXPECT_EQ(u.accessKey, "EXAMPLEACCESSKEY");
                         ++before;
                       } else {
                         EXPECT_EQ(u.accessKey, "ROTATEDACCESSKEY");
                         ++after;
                       }
                     }
                     EXPECT_GE(before, 5u);
                     EXPECT_GE(after, 5u);
                     EXPECT_EQ(rotateAgent->out().find("rotated-secret-key"), std::string::npos);
                   },
                   [&] {
                     if (rotatedAt == 0 && fullRunsAfter(*rotate.recv, 0) >= 1) {
                       rotate.run.write("conf.json", kNewKeys);
                       rotatedAt = nowMillis();
                       EXPECT_TRUE(rotateAgent->signal(SIGHUP));
                     }
                   }});

  // Standard output into a pipe whose reader has gone before the agent
  // writes its first line: every write fails, the agent lives on.
  Pair piped;
  testsupport::TempDir pidDir;
  std::string pidFile = pidDir.file("agent.pid");
  testsupport::ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", R"(sh -c 'echo $$ > "$1"; sleep 0.5; exec "$0"' "$0" "$1" | true)", AGENT_BINARY, pidFile};
  o.cwd = piped.run.path();
  o.unsetEnv = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
  testsupport::Process pipeShell(o);
  pid_t pipedPid = 0;
  auto pipedAlive = [&] {
    if (pipedPid == 0) {
      std::string text = testsupport::slurp(pidFile);
      if (!text.empty() && text.back() == '\n') pipedPid = static_cast<pid_t>(std::stol(text));
    }
    return pipedPid > 0 && ::kill(pipedPid, 0) == 0;
  };
  cases.push_back({"standard output into a closed pipe",
                   [&] { return fullRunsAfter(*piped.recv, 0) >= 1; },
                   [&] {
                     EXPECT_GE(fullRunsAfter(*piped.recv, 0), 1u)
                         << testsupport::slurp(piped.run.path() + "/logs/agent.log");
                     EXPECT_TRUE(pipedAlive());
                   },
                   {}});

  // Two collection minutes: one before the reloads, one after; and one
  // more for a start that reaches the scheduler just past second 0 (see
  // the upload test). The cases end as soon as they are done.
  runCases(cases, 240s);
  for (auto* a : {earlyAgent.get(), noGeneralAgent.get(), noJovAgent.get(), switchAgent.get(), brokenAgent.get(),
                  rotateAgent.get()}) {
    EXPECT_TRUE(a->running()) << a->err();
    EXPECT_EQ(a->out().find("Shutdown agent at"), std::string::npos);
  }
  if (pipedAlive()) ::kill(pipedPid, SIGKILL);
}

// Runs the agent with `args` in `dir` to its end.
struct Finished {
  int status = -1;
  std::string out, err;
};
Finished runAgent(const RunDir& run, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  testsupport::ProcessOptions o;
  o.program = AGENT_BINARY;
  o.args = std::move(args);
  o.cwd = run.path();
  o.setEnv = std::move(env);
  if (!o.setEnv.contains("SSL_CERT_FILE")) o.unsetEnv = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
  testsupport::Process p(o);
  Finished f;
  auto status = p.waitFor(60s);
  if (status && WIFEXITED(*status)) f.status = WEXITSTATUS(*status);
  f.out = p.out();
  f.err = p.err();
  return f;
}

TEST(OperatorOptions, CheckOnceAndHelp) {
  const std::string ca = tlsDir().file("ca.crt");
  RunDir good("https://127.0.0.1:1");
  Receiver tls(good.conf(), true, 0);
  ASSERT_GT(tls.port(), 0) << tls.process().err();
  good.setEndpoint(tls.endpoint());

  // Good files and a live receiver over verified TLS.
  auto ok = runAgent(good, {"-check"}, {{"SSL_CERT_FILE", ca}});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("conf.json: ok\n"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("Upload address: " + tls.endpoint() + "/V1.0/example-project/metric-data\n"), std::string::npos)
      << ok.out;
  EXPECT_NE(ok.out.find("Connection: ok (name resolved, connected, TLS certificate verified"), std::string::npos)
      << ok.out;
  EXPECT_NE(ok.out.find("Clock: ok ("), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("Upload offset: off\n"), std::string::npos) << ok.out;
  EXPECT_EQ(ok.out.find("example-secret-key-change-me"), std::string::npos);
  // No log file, nothing uploaded.
  EXPECT_TRUE(testsupport::slurp(good.path() + "/logs/agent.log").empty());
  EXPECT_TRUE(tls.records().empty());

  // The same without the test CA: the certificate is not trusted.
  auto untrusted = runAgent(good, {"-check"});
  EXPECT_NE(untrusted.status, 0) << untrusted.out;
  EXPECT_NE(untrusted.out.find("Connection: failed: "), std::string::npos) << untrusted.out;

  // A broken conf.json is named.
  RunDir brokenGeneral(tls.endpoint());
  brokenGeneral.write("conf.json", "{\"InstanceId\": 1}");
  auto broken = runAgent(brokenGeneral, {"-check"}, {{"SSL_CERT_FILE", ca}});
  EXPECT_NE(broken.status, 0);
  EXPECT_NE(broken.out.find("conf.json: Parsing general configuration file error: "), std::string::npos) << broken.out;

  // Nothing listens at the endpoint.
  RunDir dead("http://127.0.0.1:" + std::to_string(freePort()));
  auto deadCheck = runAgent(dead, {"-check"});
  EXPECT_NE(deadCheck.status, 0);
  EXPECT_NE(deadCheck.out.find("Connection: failed: "), std::string::npos) << deadCheck.out;

  // -once: five arrays of valid records, one a line, and nothing else on
  // standard output; the receiver gets nothing.
  auto once = runAgent(good, {"-once"});
  EXPECT_EQ(once.status, 0) << once.err;
  std::vector<nlohmann::json> arrays;
  std::size_t pos = 0;
  while (pos < once.out.size()) {
    auto nl = once.out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "every body ends its line";
    arrays.push_back(nlohmann::json::parse(once.out.substr(pos, nl - pos), nullptr, false));
    pos = nl + 1;
  }
  ASSERT_EQ(arrays.size(), 5u) << once.out;
  std::int64_t collectTime = -1;
  for (const auto& a : arrays) {
    ASSERT_TRUE(a.is_array() && !a.empty()) << a.dump();
    for (const auto& r : a) {
      EXPECT_TRUE(r["metric"]["metric_name"].is_string()) << r.dump();
      EXPECT_EQ(r["metric"]["dimensions"][0]["value"], "example-instance-0001");
      EXPECT_TRUE(r["value"].is_number()) << r.dump();
      EXPECT_EQ(r["ttl"], 604800);
      if (collectTime < 0) collectTime = r["collect_time"];
      EXPECT_EQ(r["collect_time"], collectTime) << "one collection run";
    }
  }
  EXPECT_EQ(collectTime % 1000, 0);
  EXPECT_NE(once.err.find("Successfully loaded general configuration file"), std::string::npos) << once.err;
  EXPECT_TRUE(tls.uploads().empty());

  // -help, and an option that is not the exact only argument starts the
  // agent as before.
  auto help = runAgent(good, {"-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: ", 0), 0u) << help.out;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-check", "extra"}, {"--once"}}) {
    testsupport::ProcessOptions o;
    o.program = AGENT_BINARY;
    o.args = args;
    o.cwd = good.path();
    o.setEnv = {{"SSL_CERT_FILE", ca}};
    testsupport::Process agent(o);
    EXPECT_TRUE(agent.waitForOut(
        [](const std::string& s) { return s.find("Agent starts successfully.") != std::string::npos; }, 30s))
        << args[0] << agent.out();
  }
}

}  // namespace
