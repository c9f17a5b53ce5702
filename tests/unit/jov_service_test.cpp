#include "jov/jov.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "channel/channel.h"
#include "jov/config/config.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using platform::LogLevel;
using testsupport::LogLine;

// The metrics-service configuration is process-wide: every test here
// shares one conf_jov.json in a temporary working directory.
class JovService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testsupport::TempDir();
    dir->write("conf_jov.json", R"({"Endpoint":"https://ces.example.com"})");
    cwd = new testsupport::ScopedCwd(dir->path());
  }
  static void TearDownTestSuite() {
    delete cwd;
    delete dir;
  }

  static bool enabled() { return jov::config::GetConfig()->Enable.load(); }

  static testsupport::TempDir* dir;
  static testsupport::ScopedCwd* cwd;
  testsupport::CapturedChannels logs;
};

testsupport::TempDir* JovService::dir = nullptr;
testsupport::ScopedCwd* JovService::cwd = nullptr;

TEST_F(JovService, InitLoadsConfigurationAndReplacesQueuesMadeByGetters) {
  auto early = jov::getchRawData();
  auto earlyBatches = jov::getchAgRawData();
  auto earlyResults = jov::getchAgResult();

  jov::JovService().Init();

  EXPECT_EQ(jov::config::GetConfig()->Endpoint, "https://ces.example.com");
  EXPECT_FALSE(enabled());
  auto raw = jov::getchRawData();
  auto batches = jov::getchAgRawData();
  auto results = jov::getchAgResult();
  EXPECT_NE(raw, early);
  EXPECT_NE(batches, earlyBatches);
  EXPECT_NE(results, earlyResults);
  EXPECT_NE(raw, results);
  EXPECT_EQ(jov::getchRawData(), raw);
  EXPECT_EQ(jov::getchAgRawData(), batches);
  EXPECT_EQ(jov::getchAgResult(), results);
  EXPECT_EQ(raw->capacity(), 100u);
  EXPECT_EQ(batches->capacity(), 100u);
  EXPECT_EQ(results->capacity(), 100u);
}

TEST_F(JovService, UpdateSwitchesEnableAndARepeatChangesNothing) {
  jov::applyConfigUpdate(R"({"enable": true})");
  EXPECT_TRUE(enabled());
  jov::applyConfigUpdate(R"({"enable": true})");
  EXPECT_TRUE(enabled());
  jov::applyConfigUpdate(R"({"other":1,"enable":false})");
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
  jov::applyConfigUpdate(R"({"enable": true})");
  for (const auto& c : cases) {
    logs.jov->clear();
    jov::applyConfigUpdate(c.message);
    EXPECT_TRUE(enabled()) << c.message;
    EXPECT_EQ(logs.jov->lines(), (std::vector<LogLine>{{LogLevel::error, std::string("Failed to parse config :[") +
                                                                             c.message + "], error is " + c.error}}));
  }
  jov::applyConfigUpdate(R"({"enable": false})");
}

TEST_F(JovService, TwentyMessagesWaitAndTheTwentyFirstPostWaitsForTheListener) {
  auto queue = channel::getchJovConfigChan();
  ASSERT_EQ(channel::getchJovConfigChan(), queue);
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
    std::jthread listener([](std::stop_token st) { jov::updateConfig(st); });
    producer.join();
    EXPECT_TRUE(posted);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((queue->size() > 0 || !enabled()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(queue->size(), 0u);
  EXPECT_TRUE(enabled());
  EXPECT_TRUE(logs.jov->lines().empty());
  jov::applyConfigUpdate(R"({"enable": false})");
}

}  // namespace
