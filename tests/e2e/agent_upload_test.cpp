// The real agent against the real receiver on 127.0.0.1: one collection
// run arrives as five signed uploads sharing one collection time, and
// failures (500, refused, no answer, a crawling answer body, untrusted
// certificate) neither stop the agent nor the next minute's uploads; one
// agent uploads through a real proxy. The cases are independent and run
// side by side, so the whole test waits about two collection minutes.

#include <gtest/gtest.h>

#include <functional>

#include "proxy_support.h"
#include "upload_support.h"

namespace {

using namespace e2e;

constexpr int kUploadsPerRun = 5;  // processor, memory, disk, network, load
constexpr int kMetricsPerRun = 14;

// "collection time: accepted uploads" for each run, for failure messages.
std::string runsText(const Receiver& r) {
  std::string text = "accepted per collection time:";
  for (auto& [t, n] : acceptedRuns(r.uploads())) text += " " + std::to_string(t) + ": " + std::to_string(n);
  return text;
}

bool fullRun(const Receiver& r, std::size_t minRuns) {
  auto runs = acceptedRuns(r.uploads());
  std::size_t full = 0;
  for (auto& [t, n] : runs) full += n == kUploadsPerRun ? 1 : 0;
  return full >= minRuns;
}

TEST(AgentUpload, DeliversEveryMinuteAndSurvivesFailures) {
  const std::string ca = tlsDir().file("ca.crt");
  std::vector<Case> cases;

  // Plain HTTP.
  RunDir httpRun("http://127.0.0.1:1");
  Receiver httpRecv(httpRun.conf(), false, 0);
  ASSERT_GT(httpRecv.port(), 0) << httpRecv.process().err();
  httpRun.setEndpoint(httpRecv.endpoint());
  auto httpAgent = startAgent(httpRun);
  cases.push_back({"http",
                   [&] { return fullRun(httpRecv, 1); },
                   [&] {
                     auto runs = acceptedRuns(httpRecv.uploads());
                     ASSERT_FALSE(runs.empty());
                     auto [t, n] = *runs.begin();
                     EXPECT_EQ(n, kUploadsPerRun);
                     EXPECT_EQ(t % 60000, 0) << "collection at second 0";
                     std::size_t records = 0;
                     for (const auto& j : httpRecv.records()) {
                       if (j["collect_time"] != t) continue;
                       ++records;
                       EXPECT_EQ(j["ttl"], 604800);
                       EXPECT_EQ(j["instance"], "example-instance-0001");
                     }
                     EXPECT_EQ(records, static_cast<std::size_t>(kMetricsPerRun));
                     EXPECT_GE(testsupport::countOf(httpAgent->out(), "Send metric success"), 5u);
                     EXPECT_NE(httpAgent->out().find("origin data is: "), std::string::npos);
                   },
                   {}});

  // HTTPS with the test CA; the proxy variables point at a dead port and
  // must be ignored.
  RunDir tlsRun("https://127.0.0.1:1");
  Receiver tlsRecv(tlsRun.conf(), true, 0);
  ASSERT_GT(tlsRecv.port(), 0) << tlsRecv.process().err();
  tlsRun.setEndpoint(tlsRecv.endpoint());
  auto tlsAgent = startAgent(tlsRun, {{"SSL_CERT_FILE", ca},
                                      {"https_proxy", "http://127.0.0.1:1"},
                                      {"HTTPS_PROXY", "http://127.0.0.1:1"},
                                      {"http_proxy", "http://127.0.0.1:1"},
                                      {"ALL_PROXY", "http://127.0.0.1:1"}});
  cases.push_back({"https+proxy",
                   [&] { return fullRun(tlsRecv, 1); },
                   [&] { EXPECT_TRUE(fullRun(tlsRecv, 1)) << tlsAgent->out(); },
                   {}});

  // HTTPS through a real tinyproxy that wants Basic credentials, named in
  // conf_jov.json; the environment's proxy settings change nothing.
  Tinyproxy proxy({"ops", "pr0xy-pass"});
  ASSERT_GT(proxy.port(), 0) << proxy.stderrText();
  RunDir proxyRun("https://127.0.0.1:1");
  Receiver proxyRecv(proxyRun.conf(), true, 0);
  ASSERT_GT(proxyRecv.port(), 0) << proxyRecv.process().err();
  proxyRun.setEndpoint(proxyRecv.endpoint(), proxy.addressWith("ops:pr0xy-pass"));
  auto proxyAgent =
      startAgent(proxyRun, {{"SSL_CERT_FILE", ca}, {"https_proxy", "http://127.0.0.1:1"}, {"no_proxy", "*"}});
  cases.push_back(
      {"https through a proxy",
       [&] { return fullRun(proxyRecv, 1); },
       [&] {
         // With the receiver's state and the proxy's log: a tunnel the proxy
         // refuses says only that it could not reach the receiver.
         EXPECT_TRUE(fullRun(proxyRecv, 1))
             << proxyAgent->out() << "\nreceiver " << (proxyRecv.process().running() ? "running" : "ended")
             << ", its standard error:\n"
             << proxyRecv.process().err() << "\nproxy log:\n"
             << proxy.logText();
         EXPECT_NE(proxyAgent->out().find("Uploads go through the proxy " + proxy.address()), std::string::npos)
             << proxyAgent->out();
         // The tunnel is kept open and reused between uploads.
         EXPECT_NE(proxy.logText().find("CONNECT 127.0.0.1:" + std::to_string(proxyRecv.port())), std::string::npos)
             << proxy.logText();
         EXPECT_EQ(proxyAgent->out().find("pr0xy-pass"), std::string::npos);
         EXPECT_EQ(proxyAgent->err().find("pr0xy-pass"), std::string::npos);
       },
       {}});

  // A 500 for the whole first run; the next run is accepted.
  RunDir failRun("http://127.0.0.1:1");
  Receiver failRecv(failRun.conf(), false, 0, {"--fail-first", "5"});
  ASSERT_GT(failRecv.port(), 0);
  failRun.setEndpoint(failRecv.endpoint());
  auto failAgent = startAgent(failRun);
  cases.push_back({"500",
                   [&] { return fullRun(failRecv, 1); },
                   [&] {
                     EXPECT_TRUE(fullRun(failRecv, 1)) << runsText(failRecv) << "\n" << failAgent->out();
                     EXPECT_EQ(
                         testsupport::countOf(failAgent->out(), "Failed to send metric and the response code:500"), 5u);
                     EXPECT_TRUE(failAgent->running());
                   },
                   {}});

  // Connections are refused at first; the receiver opens its port after
  // the first refused upload and the next minute's uploads arrive. The
  // port stays the receiver's throughout: one left free for a minute could
  // be taken by another test's server.
  RunDir refusedRun("http://127.0.0.1:1");
  Receiver lateRecv(refusedRun.conf(), false, 0, {"--outage", "refuse", "--control-port", "0"});
  ASSERT_GT(lateRecv.controlPort(), 0) << lateRecv.process().err();
  refusedRun.setEndpoint(lateRecv.endpoint());
  auto refusedAgent = startAgent(refusedRun);
  bool opened = false;
  cases.push_back({"refused", [&] { return opened && fullRun(lateRecv, 1); },
                   [&] {
                     EXPECT_NE(refusedAgent->out().find("request error "), std::string::npos);
                     ASSERT_TRUE(opened) << refusedAgent->out();
                     EXPECT_TRUE(fullRun(lateRecv, 1)) << runsText(lateRecv) << "\n"
                                                       << refusedAgent->out() << "\n"
                                                       << lateRecv.process().err();
                   },
                   [&] {
                     if (!opened && refusedAgent->out().find("request error ") != std::string::npos) {
                       opened = lateRecv.outage("off");
                     }
                   }});

  // The first upload is never answered: cut off by the time limit, then
  // the run's other samples and the next run go through.
  RunDir hangRun("http://127.0.0.1:1");
  Receiver hangRecv(hangRun.conf(), false, 0, {"--hang-first", "1", "--hang-seconds", "120"});
  ASSERT_GT(hangRecv.port(), 0);
  hangRun.setEndpoint(hangRecv.endpoint());
  auto hangAgent = startAgent(hangRun);
  cases.push_back({"no answer",
                   [&] { return fullRun(hangRecv, 1); },
                   [&] {
                     EXPECT_NE(hangAgent->out().find("request error "), std::string::npos);
                     EXPECT_NE(hangAgent->out().find("timed out"), std::string::npos) << hangAgent->out();
                     EXPECT_TRUE(fullRun(hangRecv, 1)) << runsText(hangRecv) << "\n" << hangAgent->out();
                   },
                   {}});

  // Every upload of the first run is accepted with a 201 whose body then
  // crawls in: each still counts as delivered, and the run's five fit in
  // the minute.
  RunDir dribbleRun("http://127.0.0.1:1");
  Receiver dribbleRecv(dribbleRun.conf(), false, 0, {"--dribble-first", "5"});
  ASSERT_GT(dribbleRecv.port(), 0);
  dribbleRun.setEndpoint(dribbleRecv.endpoint());
  auto dribbleAgent = startAgent(dribbleRun);
  cases.push_back({"slow body",
                   [&] { return testsupport::countOf(dribbleAgent->out(), "Send metric success") >= 5; },
                   [&] {
                     EXPECT_GE(testsupport::countOf(dribbleAgent->out(), "Send metric success"), 5u)
                         << dribbleAgent->out();
                     EXPECT_EQ(dribbleAgent->out().find("request error "), std::string::npos);
                   },
                   {}});

  // A certificate the agent does not trust: nothing is delivered.
  RunDir untrustedRun("https://127.0.0.1:1");
  Receiver untrustedRecv(untrustedRun.conf(), true, 0);
  ASSERT_GT(untrustedRecv.port(), 0);
  untrustedRun.setEndpoint(untrustedRecv.endpoint());
  auto untrustedAgent = startAgent(untrustedRun);
  cases.push_back({"untrusted",
                   [&] { return testsupport::countOf(untrustedAgent->out(), "request error ") >= 5; },
                   [&] {
                     EXPECT_GE(testsupport::countOf(untrustedAgent->out(), "request error "), 5u);
                     EXPECT_TRUE(untrustedRecv.uploads().empty());
                     EXPECT_TRUE(untrustedAgent->running());
                   },
                   {}});

  // Two collection minutes (the next second 0 can be almost a minute
  // away), plus one: the start-up sleeps whole seconds to second 59, and
  // when it is started late in a second, a slow start (a sanitizer on a
  // busy machine) can reach the scheduler just past second 0, whose first
  // run is then the minute after. The cases end as soon as they are done.
  runCases(cases, 240s);
  for (auto* a : {httpAgent.get(), tlsAgent.get(), proxyAgent.get(), failAgent.get(), refusedAgent.get(),
                  hangAgent.get(), dribbleAgent.get(), untrustedAgent.get()}) {
    EXPECT_TRUE(a->running()) << a->err();
    // No secret ever reaches the agent's output.
    EXPECT_EQ(a->out().find("example-secret-key-change-me"), std::string::npos);
  }
}

}  // namespace
