// The real agent stopped by signals. Each shutdown takes ten seconds of
// real time, so the cases run side by side in one test.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Agent {
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::Process> proc;
  Clock::time_point signalled;

  explicit Agent(const std::vector<std::string>& confFiles) {
    for (const auto& f : confFiles)
      std::filesystem::copy_file(std::string(AGENT_SOURCE_DIR) + "/conf/" + f, dir.file(f));
    testsupport::ProcessOptions o;
    o.program = AGENT_BINARY;
    o.cwd = dir.path();
    o.setEnv["TZ"] = "UTC0";
    proc = std::make_unique<testsupport::Process>(o);
  }

  bool waitStarted() {
    return proc->waitForOut([](const std::string& s) { return s.find("Agent starts successfully.\n") != std::string::npos; },
                            30s);
  }
  void signal(int sig) {
    signalled = Clock::now();
    ASSERT_TRUE(proc->signal(sig));
  }
  std::string log() const { return testsupport::slurp(dir.file("logs/agent.log")); }
};

const std::vector<std::string> kAllConf = {"conf.json", "conf_jov.json", "conf_wub.json", "logs_config.xml"};

// The shutdown line's local time (the agent runs with TZ=UTC0), as seconds.
std::optional<std::time_t> loggedSeconds(const std::string& text, const std::string& prefix, const std::string& sig) {
  std::regex re(prefix + R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)(\.\d*[1-9])? \+0000 UTC, signal is )" + sig +
                "\n");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  return ::timegm(&tm);
}

std::optional<long long> recordTime(const std::string& text, const std::string& status) {
  std::regex re(R"(\{"instance_id":"example-instance-0001","status":")" + status + R"(","time":(\d+),)");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  return std::stoll(m[1]);
}

void expectCleanExitAfterGrace(Agent& a, const char* name) {
  auto st = a.proc->waitFor(30s);
  auto elapsed = Clock::now() - a.signalled;
  ASSERT_TRUE(st.has_value()) << name << " did not end";
  EXPECT_TRUE(WIFEXITED(*st)) << name << " ended by signal " << (WIFSIGNALED(*st) ? WTERMSIG(*st) : 0);
  if (WIFEXITED(*st)) {
    EXPECT_EQ(WEXITSTATUS(*st), 0) << name;
  }
  EXPECT_GE(elapsed, 9500ms) << name;
  EXPECT_LT(elapsed, 20s) << name;
}

TEST(Shutdown, SignalsEndTheAgentAfterTheGracePeriod) {
  Agent term(kAllConf);
  Agent interrupt(kAllConf);
  std::vector<std::string> noWub = {"conf.json", "conf_jov.json", "logs_config.xml"};
  Agent missingWub(noWub);
  std::vector<std::string> noGeneral = {"conf_jov.json", "conf_wub.json", "logs_config.xml"};
  Agent missingGeneral(noGeneral);

  ASSERT_TRUE(term.waitStarted()) << term.proc->out() << term.proc->err();
  ASSERT_TRUE(interrupt.waitStarted()) << interrupt.proc->out();
  ASSERT_TRUE(missingWub.waitStarted()) << missingWub.proc->out();
  ASSERT_TRUE(missingGeneral.proc->waitForOut(
      [](const std::string& s) { return s.find("Loading general configuration file error") != std::string::npos; }, 30s))
      << missingGeneral.proc->out();

  term.signal(SIGTERM);
  interrupt.signal(SIGINT);
  missingWub.signal(SIGINT);
  missingGeneral.signal(SIGINT);

  // Before the signals are registered the default action stands.
  {
    auto st = missingGeneral.proc->waitFor(5s);
    ASSERT_TRUE(st.has_value()) << "agent without conf.json ignored SIGINT";
    EXPECT_TRUE(WIFSIGNALED(*st));
    if (WIFSIGNALED(*st)) {
      EXPECT_EQ(WTERMSIG(*st), SIGINT);
    }
    EXPECT_EQ(missingGeneral.proc->out().find("Agent starts successfully."), std::string::npos);
  }

  // A second interrupt during the wait changes nothing.
  ASSERT_TRUE(interrupt.proc->waitForOut(
      [](const std::string& s) { return s.find("Shutdown agent at: ") != std::string::npos; }, 5s));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(interrupt.proc->running());
  ASSERT_TRUE(interrupt.proc->signal(SIGINT));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(interrupt.proc->running()) << "the second interrupt cut the wait short";

  expectCleanExitAfterGrace(term, "terminated agent");
  expectCleanExitAfterGrace(interrupt, "interrupted agent");
  expectCleanExitAfterGrace(missingWub, "agent without conf_wub.json");

  // Terminate: upgrading.
  {
    std::string out = term.proc->out();
    EXPECT_EQ(testsupport::countOf(out, "Agent is upgrading at: "), 1u) << out;
    EXPECT_EQ(testsupport::countOf(out, "Shutdown agent at: "), 0u) << out;
    auto logged = loggedSeconds(out, "Agent is upgrading at: ", "terminated");
    auto rec = recordTime(out, "upgrading");
    ASSERT_TRUE(logged) << out;
    ASSERT_TRUE(rec) << out;
    EXPECT_EQ(*rec % 1000, 0);
    EXPECT_LE(*rec / 1000, *logged);
    EXPECT_NE(out.find(R"("WUB":{"enable":true,"detail":""},"JOV":{"enable":false,"detail":""})"), std::string::npos)
        << out;
    // Pending lines reach the file channel before the process ends.
    std::string log = term.log();
    EXPECT_EQ(testsupport::countOf(log, "Agent is upgrading at: "), 1u) << log;
    EXPECT_TRUE(recordTime(log, "upgrading")) << log;
  }

  // Interrupt: stopped, one record and one line despite the second signal.
  {
    std::string out = interrupt.proc->out();
    EXPECT_EQ(testsupport::countOf(out, "Shutdown agent at: "), 1u) << out;
    EXPECT_EQ(testsupport::countOf(out, "\"status\":"), 1u) << out;
    EXPECT_TRUE(loggedSeconds(out, "Shutdown agent at: ", "interrupt")) << out;
    EXPECT_TRUE(recordTime(out, "stopped")) << out;
    EXPECT_EQ(testsupport::countOf(interrupt.log(), "Shutdown agent at: "), 1u);
  }

  // Log shipping unavailable: the record says so and the failure is logged.
  {
    std::string out = missingWub.proc->out();
    EXPECT_TRUE(loggedSeconds(out, "Shutdown agent at: ", "interrupt")) << out;
    EXPECT_TRUE(recordTime(out, "stopped")) << out;
    EXPECT_NE(out.find(R"("WUB":{"enable":false,"detail":""})"), std::string::npos) << out;
    std::string log = missingWub.log();
    EXPECT_NE(log.find("Open wub configuration file error: "), std::string::npos) << log;
    EXPECT_NE(log.find("No config file found, please check if conf.json is missing."), std::string::npos) << log;
  }
}

}  // namespace
