#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const std::string kSource = AGENT_SOURCE_DIR;

// The metrics service holds the start-up until conf_jov.json loads,
// retrying every ten seconds, then the agent starts.
TEST(JovStart, WaitsForConfJovJsonThenStarts) {
  testsupport::TempDir dir;
  dir.write("conf.json", testsupport::slurp(kSource + "/conf/conf.json"));
  dir.write("logs_config.xml", testsupport::slurp(kSource + "/conf/logs_config.xml"));

  testsupport::Process agent({AGENT_BINARY, {}, "", dir.path(), {}, {}});
  const std::string noFile = "No config file found, please check if conf.json is missing.";
  ASSERT_TRUE(agent.waitForOut(
      [&](const std::string& out) {
        return out.find("Open jov configuration file error: open " + dir.path() + "/conf_jov.json") !=
                   std::string::npos &&
               out.find(noFile) != std::string::npos;
      },
      20s))
      << agent.out();
  EXPECT_EQ(agent.out().find("Agent starts successfully."), std::string::npos);

  dir.write("conf_jov.json", testsupport::slurp(kSource + "/conf/conf_jov.json"));
  ASSERT_TRUE(agent.waitForOut(
      [](const std::string& out) { return out.find("Agent starts successfully.") != std::string::npos; }, 20s))
      << agent.out();
  // Log lines come from a background writer, so only their presence is
  // checked, not their order against the direct output.
  ASSERT_TRUE(agent.waitForOut(
      [](const std::string& out) {
        return out.find("Successfully loaded jov configuration file") != std::string::npos;
      },
      10s))
      << agent.out();
  EXPECT_TRUE(agent.running());
  EXPECT_EQ(agent.err(), "");
  agent.signal(SIGKILL);
}

}  // namespace
