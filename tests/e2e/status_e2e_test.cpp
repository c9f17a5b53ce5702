// `-status` against real agents and local receivers, side by side on
// threads of their own so that the whole test waits about three
// collection minutes: every upload taken (ok, then "not running" after a
// kill -9, with the service manager's STATUS line on the way), 503 answers
// with a spool (degraded, then ok once the receiver answers again) and
// without one (failing), and refused connections (failing). The record
// and the output never show a key.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "support/notify_listener.h"
#include "upload_support.h"

namespace {

using namespace e2e;

struct StatusRun {
  int code = -1;
  std::string out;
  std::string firstLine() const { return out.substr(0, out.find('\n')); }
};

// A receiver with a control port starting in `outage`, and an agent run
// from a link to the executable inside its run directory, so that its
// home and .tmp are its own.
struct Scenario {
  Scenario(const std::string& spool, const std::string& outage, std::map<std::string, std::string> env = {})
      : run("http://127.0.0.1:1"), recv(run.conf(), false, 0, {"--control-port", "0", "--outage", outage}) {
    std::string jov = "{\n  \"Endpoint\": \"" + recv.endpoint() + "\"";
    if (!spool.empty()) jov += ",\n  \"Spool\": " + spool;
    jov += "\n}\n";
    std::ofstream(run.path() + "/conf_jov.json") << jov;
    std::filesystem::create_symlink(AGENT_BINARY, program());
    testsupport::ProcessOptions o;
    o.program = program();
    o.cwd = run.path();
    o.setEnv = std::move(env);
    o.unsetEnv = {"SSL_CERT_FILE", "SSL_CERT_DIR", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
    for (const auto& [k, v] : o.setEnv) std::erase(o.unsetEnv, k);
    agent = std::make_unique<testsupport::Process>(o);
  }
  std::string program() const { return run.path() + "/hostagent"; }
  std::string record() const { return testsupport::slurp(run.path() + "/.tmp/status.json"); }

  StatusRun status() const {
    testsupport::ProcessOptions o;
    o.program = program();
    o.args = {"-status"};
    o.cwd = run.path();
    testsupport::Process p(o);
    StatusRun r;
    if (auto st = p.waitFor(20s)) r.code = WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
    r.out = p.out();
    return r;
  }
  // Asks -status every two seconds until its first line is `line`.
  StatusRun awaitState(const std::string& line, std::chrono::seconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    StatusRun r = status();
    while (r.firstLine() != line && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2s);
      r = status();
    }
    return r;
  }
  // Every file below the run directory, with its size and modification time.
  std::map<std::string, std::string> listing() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(run.path())) {
      std::error_code ec;
      auto size = e.is_regular_file(ec) ? e.file_size(ec) : 0;
      out[e.path().string()] =
          std::to_string(size) + "@" + std::to_string(e.last_write_time(ec).time_since_epoch().count());
    }
    return out;
  }

  RunDir run;
  Receiver recv;
  std::unique_ptr<testsupport::Process> agent;
};

// The values of conf.json's two keys.
std::vector<std::string> keysOf(const RunDir& run) {
  auto j = nlohmann::json::parse(testsupport::slurp(run.conf()));
  return {j.at("AccessKey").get<std::string>(), j.at("SecretKey").get<std::string>()};
}

void expectNoKey(const Scenario& s, const std::string& text, const std::string& what) {
  for (const auto& key : keysOf(s.run))
    EXPECT_EQ(text.find(key), std::string::npos) << what << " shows a key:\n" << text;
}

// Every upload taken: ok after the first minute, with STATUS lines to the
// service manager; then kill -9 and "not running", and -status wrote
// nothing.
void allTaken() {
  const std::string socket = "@hostagent-status-e2e-" + std::to_string(::getpid());
  testsupport::NotifyListener manager(socket);
  ASSERT_TRUE(manager.bound());
  Scenario s("", "off", {{"NOTIFY_SOCKET", socket}});
  EXPECT_EQ(manager.receive(20s).rfind("READY=1\n", 0), 0U) << s.agent->out();
  StatusRun early = s.status();
  EXPECT_EQ(early.firstLine(), "state: starting") << early.out;
  EXPECT_EQ(early.code, 1);

  StatusRun ok = s.awaitState("state: ok", 200s);
  EXPECT_EQ(ok.firstLine(), "state: ok") << ok.out << s.agent->out();
  EXPECT_EQ(ok.code, 0);
  EXPECT_NE(ok.out.find("last success: "), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("last failure: none"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("spool: off"), std::string::npos) << ok.out;
  std::string statusLine;
  for (int i = 0; i < 10 && statusLine.empty(); ++i) {
    std::string m = manager.receive(5s);
    if (m.rfind("STATUS=ok: ", 0) == 0) statusLine = m;
  }
  EXPECT_NE(statusLine.find(" uploads at "), std::string::npos) << statusLine;
  EXPECT_NE(statusLine.find(" accepted; no spool"), std::string::npos) << statusLine;
  expectNoKey(s, ok.out, "-status");
  expectNoKey(s, s.record(), "the record");
  auto mode = std::filesystem::status(s.run.path() + "/.tmp/status.json").permissions();
  EXPECT_EQ(mode & std::filesystem::perms::others_all, std::filesystem::perms::none);

  ASSERT_TRUE(s.agent->signal(SIGKILL));
  ASSERT_TRUE(s.agent->waitFor(10s));
  auto before = s.listing();
  StatusRun gone = s.status();
  EXPECT_EQ(gone.firstLine(), "state: not running") << gone.out;
  EXPECT_EQ(gone.code, 3);
  EXPECT_NE(gone.out.find("has ended"), std::string::npos) << gone.out;
  EXPECT_EQ(s.listing(), before) << "-status wrote something";
}

// 503 answers from the start; with a spool the data waits (degraded) and
// arrives once the receiver answers again (ok).
void refusedWithSpoolThenRecovers() {
  Scenario s(R"({"Dir": "spool"})", "503");
  StatusRun degraded = s.awaitState("state: degraded", 200s);
  EXPECT_EQ(degraded.firstLine(), "state: degraded") << degraded.out << s.agent->out();
  EXPECT_EQ(degraded.code, 1);
  EXPECT_NE(degraded.out.find("status 503 (5xx)"), std::string::npos) << degraded.out;
  EXPECT_TRUE(std::regex_search(degraded.out, std::regex("\nspool: [1-9][0-9]* entries"))) << degraded.out;
  ASSERT_TRUE(s.recv.outage("off"));
  StatusRun ok = s.awaitState("state: ok", 200s);
  EXPECT_EQ(ok.firstLine(), "state: ok") << ok.out << s.agent->out();
  EXPECT_EQ(ok.code, 0);
  EXPECT_NE(ok.out.find("status 503 (5xx)"), std::string::npos) << "the last failure stays named:\n" << ok.out;
}

// No spool: what is not taken is lost, so failing at once.
void failingWithoutSpool(const std::string& outage, const std::string& says) {
  Scenario s("", outage);
  StatusRun failing = s.awaitState("state: failing", 200s);
  EXPECT_EQ(failing.firstLine(), "state: failing") << failing.out << s.agent->out();
  EXPECT_EQ(failing.code, 2);
  EXPECT_NE(failing.out.find(says), std::string::npos) << failing.out;
  expectNoKey(s, failing.out, "-status");
}

// A stop signal: "stopping" (exit 1) through the ten-second grace period,
// then "not running" once the agent has exited.
void stoppingDuringTheGrace() {
  Scenario s("", "off");
  ASSERT_TRUE(s.awaitState("state: starting", 60s).code == 1) << s.agent->out();
  ASSERT_TRUE(s.agent->signal(SIGTERM));
  StatusRun stopping = s.awaitState("state: stopping", 8s);
  EXPECT_EQ(stopping.firstLine(), "state: stopping") << stopping.out << s.agent->out();
  EXPECT_EQ(stopping.code, 1);
  auto st = s.agent->waitFor(30s);
  ASSERT_TRUE(st.has_value());
  StatusRun gone = s.status();
  EXPECT_EQ(gone.firstLine(), "state: not running") << gone.out;
  EXPECT_EQ(gone.code, 3);
}

TEST(StatusEndToEnd, StatesAsUploadsFareSideBySide) {
  std::vector<std::thread> cases;
  cases.emplace_back(allTaken);
  cases.emplace_back(stoppingDuringTheGrace);
  cases.emplace_back(refusedWithSpoolThenRecovers);
  cases.emplace_back([] { failingWithoutSpool("503", "status 503 (5xx)"); });
  cases.emplace_back([] { failingWithoutSpool("refuse", "no response (connection)"); });
  for (auto& t : cases) t.join();
}

TEST(StatusEndToEnd, NoRecordIsNotRunningAndWritesNothing) {
  RunDir run("http://127.0.0.1:1");
  std::filesystem::create_symlink(AGENT_BINARY, run.path() + "/hostagent");
  testsupport::ProcessOptions o;
  o.program = run.path() + "/hostagent";
  o.args = {"-status"};
  o.cwd = run.path();
  testsupport::Process p(o);
  auto st = p.waitFor(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(WEXITSTATUS(*st), 3);
  EXPECT_EQ(p.out().rfind("state: not running\nno state record: ", 0), 0U) << p.out();
  EXPECT_FALSE(std::filesystem::exists(run.path() + "/.tmp"));
  EXPECT_FALSE(std::filesystem::exists(run.path() + "/logs"));
}

}  // namespace
