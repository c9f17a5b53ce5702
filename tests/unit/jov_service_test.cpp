#include "jov/jov.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "channel/channel.h"
#include "jov/config/config.h"
#include "support/capture_logger.h"
#include "support/test_agent.h"

namespace {

using namespace std::chrono_literals;
using platform::LogLevel;
using testsupport::LogLine;

// Each test has an agent of its own, with its conf_jov.json.
class JovService : public ::testing::Test {
 protected:
  JovService() {
    t.dir.write("conf_jov.json", R"({"Endpoint":"https://ces.example.com"})");
    // Loaded before the test looks: only what the test does is logged.
    agent.jovConfig().load();
    logs.jov->clear();
  }

  bool enabled() { return agent.jovConfig().get()->Enable.load(); }
  void applyConfigUpdate(const std::string& message) {
    jov::applyConfigUpdate(*agent.jovConfig().get(), message, agent.channels().jovLogger());
  }

  testsupport::TestAgent t;
  manager::Agent& agent = t.agent;
  testsupport::CapturedChannels& logs = t.logs;
};

TEST_F(JovService, InitLoadsConfigurationAndReplacesQueuesMadeByGetters) {
  auto early = agent.metrics()->queues().rawData();
  auto earlyBatches = agent.metrics()->queues().agRawData();
  auto earlyResults = agent.metrics()->queues().agResult();

  agent.metrics()->Init();

  EXPECT_EQ(agent.jovConfig().get()->Endpoint, "https://ces.example.com");
  EXPECT_FALSE(enabled());
  auto raw = agent.metrics()->queues().rawData();
  auto batches = agent.metrics()->queues().agRawData();
  auto results = agent.metrics()->queues().agResult();
  EXPECT_NE(raw, early);
  EXPECT_NE(batches, earlyBatches);
  EXPECT_NE(results, earlyResults);
  EXPECT_NE(raw, results);
  EXPECT_EQ(agent.metrics()->queues().rawData(), raw);
  EXPECT_EQ(agent.metrics()->queues().agRawData(), batches);
  EXPECT_EQ(agent.metrics()->queues().agResult(), results);
  EXPECT_EQ(raw->capacity(), 100u);
  EXPECT_EQ(batches->capacity(), 100u);
  EXPECT_EQ(results->capacity(), 100u);
}

TEST_F(JovService, UpdateSwitchesEnableAndARepeatChangesNothing) {
  applyConfigUpdate(R"({"enable": true})");
  EXPECT_TRUE(enabled());
  applyConfigUpdate(R"({"enable": true})");
  EXPECT_TRUE(enabled());
  applyConfigUpdate(R"({"other":1,"enable":false})");
  EXPECT_FALSE(enabled());
  EXPECT_TRUE(logs.jov->lines().empty());
  EXPECT_TRUE(logs.common->lines().empty());
}

struct BadUpdate {
  const char* message;
  const char* error;
};

TEST_F(JovService, UnusableUpdateIsLoggedWithTheWholeMessageAndIgnored) {
  const BadUpdate cases[] = {
      {R"({"enable": "true"})", "Value is not a boolean: true"},
      {R"({"settings": {"enable": true}})", "Key path not found"},
      {"", "Key path not found"},
      {R"({"enable": True})", "Unknown value type"},
      {R"({"enable": [true)", "Value is array, but can't find closing ']' symbol"},
  };
  applyConfigUpdate(R"({"enable": true})");
  for (const auto& c : cases) {
    logs.jov->clear();
    applyConfigUpdate(c.message);
    EXPECT_TRUE(enabled()) << c.message;
    EXPECT_EQ(logs.jov->lines(), (std::vector<LogLine>{{LogLevel::error, std::string("Failed to parse config :[") +
                                                                             c.message + "], error is " + c.error}}));
  }
  applyConfigUpdate(R"({"enable": false})");
}

TEST_F(JovService, TwentyMessagesWaitAndTheTwentyFirstPostWaitsForTheListener) {
  auto queue = agent.configQueue();
  ASSERT_EQ(agent.configQueue(), queue);
  ASSERT_EQ(queue->capacity(), 20u);
  ASSERT_EQ(queue->size(), 0u);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(queue->tryPost(R"({"enable": false})")) << i;
  EXPECT_FALSE(queue->tryPost(R"({"enable": true})"));

  std::atomic<bool> posted{false};
  std::thread producer([&] {
    queue->post(R"({"enable": true})");
    posted = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(posted) << "a post to a full queue must wait";
  EXPECT_EQ(queue->size(), 20u);

  {
    std::jthread listener([&](std::stop_token st) { agent.metrics()->listenForUpdates(st); });
    producer.join();
    EXPECT_TRUE(posted);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((queue->size() > 0 || !enabled()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(queue->size(), 0u);
  EXPECT_TRUE(enabled());
  EXPECT_TRUE(logs.jov->lines().empty());
  applyConfigUpdate(R"({"enable": false})");
}

}  // namespace
