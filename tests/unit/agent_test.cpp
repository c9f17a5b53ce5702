// How the agent is put together: which outside things the running agent
// uses, and that the packages' fixed names reach its parts.
#include "manager/agent.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_agent.h"

namespace {

using platform::LogLevel;
using testsupport::LogLine;

// Compares the clock and the statfs source by address: the point is that the very objects of the
// platform are used, not equal ones.
TEST(SystemOutside, TheRealWorkingDirectoryProcRootClockAndStatfs) {
  manager::Outside o = manager::systemOutside();
  EXPECT_EQ(o.workingDirectory, std::filesystem::current_path().string());
  EXPECT_EQ(o.procRoot, platform::procRootFromEnvironment());
  EXPECT_EQ(o.sysRoot, platform::sysRootFromEnvironment());
  EXPECT_EQ(&o.time, &platform::systemTime());
  EXPECT_EQ(&o.statfs, &platform::systemFsStat());
  EXPECT_EQ(o.processors, platform::processorCount());
  // Stops here if the factory is empty, since calling an empty std::function throws.
  ASSERT_TRUE(o.newTransport);
  EXPECT_NE(o.newTransport(platform::HttpClientOptions{}), nullptr);
}

// Compares addresses on both sides, so a fixed name that gave a second logger or queue of the same
// type would fail. Some accessors return references and need the &, the others already return
// pointers.
TEST(RunningAgent, TheFixedNamesReachItsParts) {
  manager::Agent& agent = manager::runningAgent();
  EXPECT_EQ(&manager::startAgent(manager::systemOutside()), &agent) << "a second start gives the running agent";
  EXPECT_EQ(&logs::logger(), &agent.channels().logger());
  EXPECT_EQ(&logs::jovLogger(), &agent.channels().jovLogger());
  EXPECT_EQ(&logs::wubLogger(), &agent.channels().wubLogger());
  EXPECT_EQ(&heartbeat::GetchHeartBeat(), &agent.heartBeatQueue());
  EXPECT_EQ(&manager::getchOsSignal(), &agent.signalQueue());
  EXPECT_EQ(channel::getchJovConfigChan(), agent.configQueue());
  EXPECT_EQ(jov::getchRawData(), agent.metrics()->queues().rawData());
  EXPECT_EQ(jov::getchAgRawData(), agent.metrics()->queues().agRawData());
  EXPECT_EQ(jov::getchAgResult(), agent.metrics()->queues().agResult());
  // The equalities above would also hold if every accessor gave one and the same queue; this rules
  // that out for two of them.
  EXPECT_NE(jov::getchRawData(), jov::getchAgResult());
}

// Each file is read from the agent's directory and logs on its own channel.
TEST(Agent, EachConfigurationLogsOnItsOwnChannel) {
  // The files are written after the agent is built but before the first load, so each load
  // succeeds at once.
  testsupport::TestAgent t;
  t.dir.write("conf.json", R"({"InstanceId":"i-1","ProjectId":"p","AccessKey":"ak","SecretKey":"sk"})");
  t.dir.write("conf_jov.json", R"({"Endpoint":"https://127.0.0.1:1"})");
  t.dir.write("conf_wub.json", R"({"Groups":[]})");
  t.agent.loadGeneralConfig();
  t.agent.metrics()->Init();
  // No call here names conf_wub.json, so the wub line expected below comes as a side effect of the
  // calls made so far.
  EXPECT_TRUE(t.agent.newHeartBeat(heartbeat::StatusRunning, 1000, "", "")->MetaData.WUB.Enable);
  EXPECT_EQ(t.logs.common->lines(),
            (std::vector<LogLine>{{LogLevel::info, "Successfully loaded general configuration file"}}));
  EXPECT_EQ(t.logs.jov->lines(),
            (std::vector<LogLine>{{LogLevel::info, "Successfully loaded jov configuration file"}}));
  EXPECT_EQ(t.logs.wub->lines(),
            (std::vector<LogLine>{{LogLevel::debug, "Successfully loaded wub configuration file"}}));
  // Joins values from two files: the endpoint from conf_jov.json and the project id "p" from
  // conf.json.
  EXPECT_EQ(t.agent.url("/metric-data"), "https://127.0.0.1:1/V1.0/p/metric-data");
  EXPECT_EQ(t.agent.newHeartBeat(heartbeat::StatusRunning, 2000, "", "")->InstanceId, "i-1");
  // An untouched clock shows that no load had to wait and try again.
  EXPECT_TRUE(t.time.sleeps().empty());
}

TEST(Agent, MissingGeneralConfigurationIsRetriedOnTheAgentsClock) {
  testsupport::TestAgent t;
  // The file appears during the first sleep: the first attempt finds nothing, the wait creates it
  // and the second attempt succeeds. The hook must be set before the load starts, as nothing else
  // supplies the file.
  t.time.onSleep = [&] { t.dir.write("conf.json", R"({"InstanceId":"late","AccessKey":"ak","SecretKey":"sk"})"); };
  t.agent.loadGeneralConfig();
  // Exactly one entry, so there was one failed attempt and one wait of five seconds on the fake
  // clock.
  EXPECT_EQ(t.time.sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(5)}));
  EXPECT_EQ(t.agent.generalConfig().get()->InstanceId, "late");
  EXPECT_EQ(t.logs.common->texts().back(), "Successfully loaded general configuration file");
}

}  // namespace
