// Kept-open connections cut the way load balancers, NAT gateways and
// proxies cut them, against the real agent over HTTPS, configured as
// packaged (a spool, the upload offset "auto"): the receiver's relay
// closing idle connections (FIN) at 55 s and at 59 s, or resetting them
// (RST) when the next request comes after 30 s idle, a proxy dropping its
// idle tunnels at 55 s, and, for comparison, a connection nobody cuts.
// Over at least five collection minutes each, every (collection time,
// instance, metric) arrives exactly once and nothing is spooled: when a
// reused connection turns out dead, the request goes again on a fresh one
// and is neither lost nor doubled. Uncut, the one connection (and its one
// handshake) serves every upload. Every case has its own agent and
// receiver and all run at once, so the test waits about six minutes. Each
// agent's own account of its connections (AGENT_HTTP_TRACE) is printed
// around each cut.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "proxy_support.h"
#include "upload_support.h"

namespace {

using namespace e2e;

// Collection minutes each case must see after its first one: five gaps
// between minutes, each cut once.
constexpr int kMinutesAfterFirst = 5;

struct CutCase {
  std::string name;
  std::vector<std::string> receiverArgs;  // the cut the receiver's relay makes
  int proxyIdleTimeout = 0;               // > 0: through a tinyproxy dropping idle tunnels
  std::string cutLine;                    // how a cut shows in the receiver's or proxy's output
};

struct CutRun {
  explicit CutRun(const CutCase& c) : cut(c), run("http://127.0.0.1:1") {
    recv = std::make_unique<Receiver>(run.conf(), true, 0, c.receiverArgs);
    if (c.proxyIdleTimeout > 0) {
      Tinyproxy::Options o;
      o.idleTimeout = c.proxyIdleTimeout;
      proxy = std::make_unique<Tinyproxy>(o);
    }
    // As packaged: a spool, and the five uploads back to back at the
    // host's second, so that a connection sits idle for nearly a minute.
    std::string jov = "{\n  \"Endpoint\": \"" + recv->endpoint() +
                      "\",\n  \"Spool\": {\"Dir\": \"spool\"},\n  \"UploadOffset\": \"auto\"";
    if (proxy) jov += ",\n  \"Proxy\": \"" + proxy->address() + "\"";
    std::ofstream(run.path() + "/conf_jov.json") << jov << "\n}\n";
    // Run from a link in its own directory: its home, state and status
    // record are its own.
    std::filesystem::create_symlink(AGENT_BINARY, run.path() + "/hostagent");
    testsupport::ProcessOptions o;
    o.program = run.path() + "/hostagent";
    o.cwd = run.path();
    o.setEnv = {{"SSL_CERT_FILE", tlsDir().file("ca.crt")}, {"AGENT_HTTP_TRACE", "1"}};
    o.unsetEnv = {"SSL_CERT_DIR", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
    agent = std::make_unique<testsupport::Process>(o);
  }

  // Accepted runs by collection time.
  std::map<std::int64_t, int> runs() const { return acceptedRuns(recv->uploads()); }
  // Once the last minute needed has all its uploads.
  bool done() const {
    auto r = runs();
    return r.size() >= kMinutesAfterFirst + 1 && std::next(r.begin(), kMinutesAfterFirst)->second >= 5;
  }
  std::string cutOutput() const { return proxy ? proxy->logText() : recv->process().out(); }

  CutCase cut;
  RunDir run;
  std::unique_ptr<Receiver> recv;
  std::unique_ptr<Tinyproxy> proxy;
  std::unique_ptr<testsupport::Process> agent;
};

// The agent's curl lines that tell what happened to a connection.
std::string connectionTrace(const std::string& err) {
  static const char* const kTold[] = {"Connected to", "Re-using",     "dead",    "died",
                                      "retry",        "Closing",      "Too old", "Connection #",
                                      "Send failure", "Recv failure", "reset",   "Empty reply"};
  std::istringstream in(err);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    for (const char* t : kTold) {
      if (line.find(t) != std::string::npos) {
        out += "    " + line + "\n";
        break;
      }
    }
  }
  return out;
}

void verify(CutRun& r) {
  SCOPED_TRACE(r.cut.name);
  const std::vector<Upload> uploads = r.recv->uploads();
  const std::vector<nlohmann::json> records = r.recv->records();
  std::map<std::int64_t, int> runs = acceptedRuns(uploads);
  ASSERT_GE(runs.size(), static_cast<std::size_t>(kMinutesAfterFirst + 1)) << r.agent->err();
  for (const auto& u : uploads) EXPECT_EQ(u.status, 201) << "upload " << u.upload << ": " << u.reason;

  // Exactly once: no (collection time, instance, metric) twice, and every
  // minute the same uploads and the same metrics as every other, one
  // minute apart, none missing between the first and the last.
  std::map<std::tuple<std::int64_t, std::string, std::string>, int> seen;
  std::map<std::int64_t, std::set<std::pair<std::string, std::string>>> perMinute;
  for (const auto& j : records) {
    auto t = j["collect_time"].get<std::int64_t>();
    auto key = std::make_pair(j["instance"].get<std::string>(), j["metric"].get<std::string>());
    ++seen[{t, key.first, key.second}];
    perMinute[t].insert(key);
  }
  for (const auto& [k, n] : seen) {
    EXPECT_EQ(n, 1) << std::get<2>(k) << " of " << std::get<1>(k) << " collected at " << std::get<0>(k);
  }
  // A minute after the last one waited for may still be coming in.
  runs.erase(std::next(runs.begin(), kMinutesAfterFirst + 1), runs.end());
  const int uploadsPerMinute = runs.begin()->second;
  EXPECT_EQ(uploadsPerMinute, 5);
  std::int64_t previous = 0;
  for (const auto& [t, n] : runs) {
    EXPECT_EQ(n, uploadsPerMinute) << "collected at " << t;
    EXPECT_EQ(perMinute[t], perMinute[runs.begin()->first]) << "collected at " << t;
    if (previous != 0) {
      EXPECT_EQ(t - previous, 60000) << "collected at " << t;
    }
    previous = t;
  }

  // Nothing spooled, nothing waiting in the spool.
  const std::string log = r.run.log();
  EXPECT_EQ(log.find("spooled"), std::string::npos) << log;
  const std::string spool = r.run.path() + "/spool";
  if (std::filesystem::exists(spool)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(spool)) {
      EXPECT_FALSE(e.is_regular_file() && e.file_size() > 0) << e.path();
    }
  }

  const std::string cuts = r.cutOutput();
  const std::size_t cutCount = r.cut.cutLine.empty() ? 0 : testsupport::countOf(cuts, r.cut.cutLine);
  const std::string status = testsupport::slurp(r.run.path() + "/.tmp/status.json");
  const std::size_t handshakes = status.find("\"handshakes\"");
  std::cout << "[" << r.cut.name << "] " << runs.size() << " minutes, " << uploads.size() << " uploads, " << cutCount
            << " cuts; status record: " << (handshakes == std::string::npos ? "" : status.substr(handshakes, 40))
            << "\n"
            << connectionTrace(r.agent->err()) << std::flush;
  if (r.cut.cutLine.empty()) {
    // Nobody cuts: one connection, one handshake, for every upload.
    EXPECT_EQ(testsupport::countOf(r.agent->err(), "curl: Connected to"), 1u) << r.agent->err();
    EXPECT_NE(status.find(R"("handshakes":{"full":1,"resumed":0})"), std::string::npos) << status;
  } else {
    // A cut between every two minutes.
    EXPECT_GE(cutCount, static_cast<std::size_t>(kMinutesAfterFirst)) << cuts;
  }
}

TEST(ConnectionCutE2E, EveryMetricArrivesExactlyOnceWhateverCutsTheKeptConnection) {
  const CutCase cases[] = {
      {"kept", {"--relay"}, 0, ""},
      {"closed at 55 s idle", {"--close-idle", "55"}, 0, "closed (FIN)"},
      {"closed at 59 s idle", {"--close-idle", "59"}, 0, "closed (FIN)"},
      {"reset at the next request", {"--reset-idle", "30"}, 0, "reset (RST)"},
      {"proxy tunnel dropped at 55 s idle", {}, 55, "Idle Timeout"},
  };
  std::vector<std::unique_ptr<CutRun>> runs;
  for (const auto& c : cases) runs.push_back(std::make_unique<CutRun>(c));
  for (const auto& r : runs) {
    ASSERT_GT(r->recv->port(), 0) << r->cut.name;
    if (r->cut.proxyIdleTimeout > 0) {
      ASSERT_GT(r->proxy->port(), 0) << r->cut.name;
    }
  }
  std::vector<Case> checks;
  for (auto& r : runs) {
    CutRun* run = r.get();
    checks.push_back({run->cut.name, [run] { return run->done(); }, [run] { verify(*run); }, nullptr});
  }
  // The first collection comes within a minute, then five more; the last
  // minute's uploads within seconds of it.
  runCases(checks, std::chrono::seconds(60 * (kMinutesAfterFirst + 2) + 30));
  for (auto& r : runs) {
    r->agent->signal(SIGTERM);
    r->agent->waitFor(20s);
  }
}

}  // namespace
