// The real agent stopped by signals. Each shutdown takes ten seconds of
// real time, so the cases run side by side in one test.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

  // `prepare` puts whatever else is wanted in the directory before the start.
  explicit Agent(const std::vector<std::string>& confFiles,
                 const std::function<void(const testsupport::TempDir&)>& prepare = {}) {
    for (const auto& f : confFiles)
      std::filesystem::copy_file(std::string(AGENT_SOURCE_DIR) + "/conf/" + f, dir.file(f));
    if (prepare) prepare(dir);
    testsupport::ProcessOptions o;
    o.program = AGENT_BINARY;
    o.cwd = dir.path();
    o.setEnv["TZ"] = "UTC0";
    proc = std::make_unique<testsupport::Process>(o);
  }

  bool waitStarted() const {
    return proc->waitForOut(
        [](const std::string& s) { return s.find("Agent starts successfully.\n") != std::string::npos; }, 30s);
  }
  void signal(int sig) {
    signalled = Clock::now();
    ASSERT_TRUE(proc->signal(sig));
  }
  std::string log() const { return testsupport::slurp(dir.file("logs/agent.log")); }
};

const std::vector<std::string> kAllConf = {"conf.json", "conf_jov.json", "conf_wub.json", "logs_config.xml"};

bool digits(const std::string& s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return false;
  for (std::size_t i = pos; i < pos + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// The shutdown line's local time (the agent runs with TZ=UTC0), as seconds:
// "YYYY-MM-DD HH:MM:SS[.fraction without trailing zeros] +0000 UTC".
std::optional<std::time_t> loggedSeconds(const std::string& text, const std::string& prefix, const std::string& sig) {
  auto p = text.find(prefix);
  if (p == std::string::npos) return std::nullopt;
  p += prefix.size();
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (p + shape.size() > text.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    char c = text[p + i];
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(text.substr(p, 4)) - 1900;
  tm.tm_mon = std::stoi(text.substr(p + 5, 2)) - 1;
  tm.tm_mday = std::stoi(text.substr(p + 8, 2));
  tm.tm_hour = std::stoi(text.substr(p + 11, 2));
  tm.tm_min = std::stoi(text.substr(p + 14, 2));
  tm.tm_sec = std::stoi(text.substr(p + 17, 2));
  std::size_t q = p + shape.size();
  if (q < text.size() && text[q] == '.') {
    std::size_t e = q + 1;
    while (digits(text, e, 1)) ++e;
    if (e == q + 1 || e - q - 1 > 9 || text[e - 1] == '0') return std::nullopt;
    q = e;
  }
  const std::string tail = " +0000 UTC, signal is " + sig + "\n";
  if (text.compare(q, tail.size(), tail) != 0) return std::nullopt;
  return ::timegm(&tm);
}

std::optional<long long> recordTime(const std::string& text, const std::string& status) {
  std::string head = R"({"instance_id":"example-instance-0001","status":")" + status + R"(","time":)";
  auto p = text.find(head);
  if (p == std::string::npos) return std::nullopt;
  p += head.size();
  std::size_t e = p;
  while (digits(text, e, 1)) ++e;
  if (e == p || e >= text.size() || text[e] != ',') return std::nullopt;
  return std::stoll(text.substr(p, e - p));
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
      [](const std::string& s) { return s.find("Loading general configuration file error") != std::string::npos; },
      30s))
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

// Every configuration file in turn replaced by a FIFO (which would block
// a plain open for ever), and a conf_wub.json nested a million levels deep.
// Each start says what is wrong, and a signal still ends the agent on time.
TEST(Shutdown, UnusableConfigurationFilesAreNamedAndDoNotHoldUpTheExit) {
  auto allBut = [](const std::string& name) {
    std::vector<std::string> files;
    for (const auto& f : kAllConf)
      if (f != name) files.push_back(f);
    return files;
  };
  auto fifo = [](const std::string& name) {
    return [name](const testsupport::TempDir& d) { ASSERT_EQ(::mkfifo(d.file(name).c_str(), 0600), 0); };
  };
  Agent fifoLogs(allBut("logs_config.xml"), fifo("logs_config.xml"));
  Agent fifoGeneral(allBut("conf.json"), fifo("conf.json"));
  Agent fifoJov(allBut("conf_jov.json"), fifo("conf_jov.json"));
  Agent fifoWub(allBut("conf_wub.json"), fifo("conf_wub.json"));
  Agent deepWub(allBut("conf_wub.json"), [](const testsupport::TempDir& d) {
    d.write("conf_wub.json", std::string(500000, '[') + std::string(500000, ']'));
  });
  auto says = [](Agent& a, const std::string& text) {
    return a.proc->waitForOut([&](const std::string& s) { return s.find(text) != std::string::npos; }, 30s);
  };

  EXPECT_TRUE(says(fifoLogs, "Load logs_config.xml failed, error is: open " + fifoLogs.dir.file("logs_config.xml") +
                                 ": is a FIFO.\n"))
      << fifoLogs.proc->out();
  EXPECT_TRUE(fifoLogs.waitStarted()) << fifoLogs.proc->out();
  EXPECT_TRUE(says(fifoGeneral, "Parsing general configuration file error: open " + fifoGeneral.dir.file("conf.json") +
                                    ": is a FIFO"))
      << fifoGeneral.proc->out();
  EXPECT_TRUE(says(fifoGeneral, "Init common config file error is Config file validation failed"));
  EXPECT_TRUE(
      says(fifoJov, "Parsing jov configuration file error: open " + fifoJov.dir.file("conf_jov.json") + ": is a FIFO"))
      << fifoJov.proc->out();
  ASSERT_TRUE(fifoWub.waitStarted()) << fifoWub.proc->out();
  ASSERT_TRUE(deepWub.waitStarted()) << deepWub.proc->out();

  fifoLogs.signal(SIGINT);
  fifoJov.signal(SIGTERM);  // waiting for conf_jov.json, but signals are handled by then
  fifoWub.signal(SIGTERM);
  deepWub.signal(SIGTERM);

  expectCleanExitAfterGrace(fifoLogs, "agent with a FIFO for logs_config.xml");
  expectCleanExitAfterGrace(fifoJov, "agent with a FIFO for conf_jov.json");
  expectCleanExitAfterGrace(fifoWub, "agent with a FIFO for conf_wub.json");
  expectCleanExitAfterGrace(deepWub, "agent with a deep conf_wub.json");

  EXPECT_TRUE(fifoGeneral.proc->running()) << "still waiting for a usable conf.json";
  EXPECT_EQ(fifoGeneral.proc->out().find("Agent starts successfully."), std::string::npos);

  const std::string wubOn = R"("WUB":{"enable":true,"detail":""})";
  const std::string wubOff = R"("WUB":{"enable":false,"detail":""})";
  EXPECT_NE(fifoJov.proc->out().find(wubOn), std::string::npos) << fifoJov.proc->out();
  EXPECT_TRUE(recordTime(fifoJov.proc->out(), "upgrading"));
  struct WubCase {
    Agent* agent;
    std::string reason;
  };
  for (const auto& c : {WubCase{&fifoWub, "open " + fifoWub.dir.file("conf_wub.json") + ": is a FIFO"},
                        WubCase{&deepWub, "nesting deeper than 512 levels"}}) {
    std::string log = c.agent->log();
    EXPECT_NE(log.find("Parsing wub configuration file error: " + c.reason), std::string::npos) << log;
    EXPECT_NE(log.find("Config file validation failed, please re-check the content on it."), std::string::npos);
    EXPECT_TRUE(loggedSeconds(c.agent->proc->out(), "Agent is upgrading at: ", "terminated")) << c.agent->proc->out();
    EXPECT_NE(c.agent->proc->out().find(wubOff), std::string::npos) << c.agent->proc->out();
  }
}

}  // namespace
