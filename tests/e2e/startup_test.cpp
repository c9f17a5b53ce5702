// The real agent binary: version query, waiting for conf.json, normal start,
// hangups in its first milliseconds.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/sanitizer.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::TempDir;

namespace {

// A run directory with the example configuration and a copy of the agent
// in its own bin/ directory, logging to run.log only.
struct RunDir {
  TempDir dir;
  std::string agent;
  explicit RunDir(bool withConf = true) {
    for (const char* f : {"conf.json", "conf_jov.json", "conf_wub.json"})
      if (withConf || std::string(f) != "conf.json")
        std::filesystem::copy_file(std::string(AGENT_SOURCE_DIR) + "/conf/" + f, dir.file(f));
    std::string line = "sinks = file; path = run.log; pattern = %l %v; mode = sync";
    dir.write("logs_config.xml",
              "<logs><common>" + line + "</common><jov>" + line + "</jov><wub>" + line + "</wub></logs>");
    std::filesystem::create_directories(dir.file("bin"));
    agent = dir.file("bin/agent");
    std::filesystem::copy_file(AGENT_BINARY, agent);
  }
  testsupport::ProcessOptions options(std::vector<std::string> args = {}) const {
    return {agent, std::move(args), "", dir.path(), {}, {}};
  }
  std::string log() const { return testsupport::slurp(dir.file("run.log")); }
};

bool exitedWith(std::optional<int> st, int code) { return st && WIFEXITED(*st) && WEXITSTATUS(*st) == code; }

}  // namespace

TEST(Startup, VersionAloneAnswersAfterTheStartUpSteps) {
  RunDir run;
  Process p(run.options({"-version"}));
  auto st = p.waitFor(10s);
  EXPECT_TRUE(exitedWith(st, 0));
  EXPECT_EQ(p.out(), "Load logs_config.xml success.\n1.0.0");
  EXPECT_EQ(p.err(), "");
  EXPECT_TRUE(std::filesystem::is_directory(run.dir.file("bin/.tmp")));
  EXPECT_EQ(run.log(), "");
}

TEST(Startup, StartsNormallyAndOnlyOnce) {
  // The plain start and the near-misses of -version all start the agent;
  // they run side by side.
  RunDir plain, withExtra, doubleDash, upper;
  Process a(plain.options());
  Process b(withExtra.options({"-version", "x"}));
  Process c(doubleDash.options({"--version"}));
  Process d(upper.options({"-Version"}));
  for (auto* p : {&a, &b, &c, &d}) {
    EXPECT_TRUE(p->waitForOut(
        [](const std::string& o) { return o.find("Agent starts successfully.\n") != std::string::npos; }, 30s))
        << p->out() << p->err();
  }
  std::this_thread::sleep_for(1s);
  for (auto* p : {&a, &b, &c, &d}) {
    EXPECT_TRUE(p->running());
    EXPECT_EQ(testsupport::countOf(p->out(), "Agent starts successfully."), 1u);
    EXPECT_EQ(p->out().rfind("Load logs_config.xml success.\n", 0), 0u);
  }
  for (auto* r : {&plain, &withExtra, &doubleDash, &upper}) {
    EXPECT_NE(r->log().find("info Successfully loaded general configuration file\n"), std::string::npos);
    EXPECT_NE(r->log().find("info This is agent main\n"), std::string::npos);
  }
}

TEST(Startup, WaitsForConfJsonAndRetriesEveryFiveSeconds) {
  RunDir run(/*withConf=*/false);
  Process p(run.options());
  ASSERT_TRUE(testsupport::waitForFile(
      run.dir.file("run.log"),
      [](const std::string& log) { return testsupport::countOf(log, "Init common config file error is ") >= 2; }, 15s))
      << run.log();
  std::string log = run.log();
  EXPECT_NE(log.find("error Loading general configuration file error: open " + run.dir.path() +
                     "/conf.json: No such file or directory\n"),
            std::string::npos);
  EXPECT_NE(
      log.find("error Init common config file error is No config file found, please check if conf.json is missing.\n"),
      std::string::npos);
  // Nothing from the entry point while it waits.
  EXPECT_EQ(p.out(), "Load logs_config.xml success.\n");
  EXPECT_TRUE(p.running());

  // The next attempt after the file appears goes on with the start.
  std::filesystem::copy_file(std::string(AGENT_SOURCE_DIR) + "/conf/conf.json", run.dir.file("conf.json"));
  EXPECT_TRUE(p.waitForOut(
      [](const std::string& o) { return o.find("Agent starts successfully.\n") != std::string::npos; }, 15s));
}

TEST(Startup, CreatesNothingWorldWritableUnderAnOpenUmask) {
  // A shell or service manager that hands down umask 000: the start-up
  // steps still create .tmp, the log directory and the log file without
  // write permission for others.
  RunDir run;
  std::string line = "sinks = file; path = logs/run.log; mode = sync";
  run.dir.write("logs_config.xml",
                "<logs><common>" + line + "</common><jov>" + line + "</jov><wub>" + line + "</wub></logs>");
  mode_t saved = ::umask(0);
  Process p(run.options({"-version"}));
  ::umask(saved);
  EXPECT_TRUE(exitedWith(p.waitFor(10s), 0));

  for (const char* rel : {"bin/.tmp", "logs", "logs/run.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat(run.dir.file(rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << rel << " mode " << std::oct << (st.st_mode & 07777);
  }
}

TEST(Startup, AFifoAtTheLogPathCostsTheChannelNotTheStart) {
  // Once a FIFO at the log file's path left the agent waiting in open()
  // for ever, right after "Load logs_config.xml success.".
  RunDir run;
  ASSERT_EQ(::mkfifo(run.dir.file("run.log").c_str(), 0600), 0);
  Process p(run.options());
  EXPECT_TRUE(p.waitForOut(
      [](const std::string& o) { return o.find("Agent starts successfully.\n") != std::string::npos; }, 30s))
      << p.out() << p.err();
  EXPECT_NE(p.err().find(" cannot open log file: open " + run.dir.file("run.log") + ": is a FIFO\n"), std::string::npos)
      << p.err();
}

TEST(Startup, ALogFileNamedByStandardOutputWritesToIt) {
  RunDir run;
  std::string line = "sinks = file; path = /dev/stdout; pattern = [log] %v; mode = sync";
  run.dir.write("logs_config.xml",
                "<logs><common>" + line + "</common><jov>" + line + "</jov><wub>" + line + "</wub></logs>");
  Process p(run.options());
  EXPECT_TRUE(
      p.waitForOut([](const std::string& o) { return o.find("[log] This is agent main\n") != std::string::npos; }, 30s))
      << p.out() << p.err();
  EXPECT_EQ(p.err(), "");
}

TEST(Startup, HangupsInTheFirstMillisecondsLeaveItRunning) {
  // Before main() a hangup's default action stands, and a sanitizer's
  // runtime alone takes longer than these delays to get there.
  if (platform::kAddressSanitizer || platform::kThreadSanitizer)
    GTEST_SKIP() << "a sanitizer's start-up precedes main(); the plain build runs this test";
  // Without conf.json the agent starts as usual and then waits for the
  // file, so it needs nothing to reach; SIGINT's default action still
  // ends it there.
  RunDir run(/*withConf=*/false);
  // What is tested is the agent's own exposure (the program loader's
  // work before main() ignores hangups), not how the machine schedules
  // it. A test run keeps both cores busy with compilers and other tests,
  // and at the runner's priority those few milliseconds of work can be
  // spread over tens of milliseconds. The agent therefore starts at a
  // raised priority where the runner may grant one (root or CAP_SYS_NICE,
  // as in CI); elsewhere it keeps the runner's, and only a heavily loaded
  // machine could then fail the case.
  testsupport::ProcessOptions options = run.options();
  options.niceness = -10;
  // Twenty delays spread evenly from 20 to 50 ms, so that every run
  // covers the start of the range, where a slower start would still be
  // exposed, as well as its end.
  constexpr int kHangups = 20;
  for (int i = 0; i < kHangups; ++i) {
    const auto delay = std::chrono::microseconds(20'000 + i * 30'000 / (kHangups - 1));
    SCOPED_TRACE("hangup " + std::to_string(delay.count()) + " us after exec");
    Process p(options);  // returns once the exec is done
    std::this_thread::sleep_for(delay);
    ASSERT_TRUE(p.signal(SIGHUP));
    // A hangup that came while it could still kill has done so by the
    // time the agent writes its first line; one that came later finds it
    // ignored.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool wrote = false;
    std::optional<int> st;
    while (!wrote && !st && std::chrono::steady_clock::now() < deadline) {
      st = p.waitFor(20ms);
      wrote = p.out().find("Load logs_config.xml success.\n") != std::string::npos;
    }
    ASSERT_FALSE(st.has_value()) << "ended by signal " << (WIFSIGNALED(*st) ? WTERMSIG(*st) : 0) << ", exit status "
                                 << (WIFEXITED(*st) ? WEXITSTATUS(*st) : -1);
    ASSERT_TRUE(wrote) << p.out() << p.err();
    ASSERT_TRUE(p.signal(SIGINT));
    st = p.waitFor(10s);
    ASSERT_TRUE(st.has_value()) << "SIGINT did not end the agent waiting for conf.json";
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGINT) << "wait status " << *st;
  }
}
