#include "jov/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/capture_logger.h"
#include "support/fake_time.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using platform::LogLevel;
using testsupport::LogLine;

const std::string kLoaded = "Successfully loaded jov configuration file";
const std::string kNoFile = "No config file found, please check if conf.json is missing.";
const std::string kInvalid = "Config file validation failed, please re-check the content on it.";

// `content` (an object) with an Endpoint put first, for cases about the
// other keys: a file without one is refused.
std::string withEndpoint(const std::string& content) {
  return R"({"Endpoint": "https://ces.example.com", )" + content.substr(1);
}

class JovConfigFile : public ::testing::Test {
 protected:
  std::unique_ptr<jov::config::JovConfigFile> make() {
    return std::make_unique<jov::config::JovConfigFile>(dir.path(), *logs.jov, clock);
  }

  testsupport::CapturedChannels logs;
  testsupport::TempDir dir;
  testsupport::FakeTime clock{testsupport::utcTime(2026, 12, 15, 10, 0, 0)};
};

TEST_F(JovConfigFile, EnableInTheFileIsIgnored) {
  dir.write("conf_jov.json", R"({"Enable": true, "Endpoint": "https://ces.example.com"})");
  auto file = make();
  auto r = file->read();
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->Enable.load());
  EXPECT_EQ((*r)->Endpoint, "https://ces.example.com");
  EXPECT_EQ(logs.jov->lines(), (std::vector<LogLine>{{LogLevel::info, kLoaded}}));
}

TEST_F(JovConfigFile, KeyMatchesInAnyLetterCase) {
  dir.write("conf_jov.json", R"({"endpoint": "https://lower.example.com", "eNaBlE": true})");
  auto r = make()->read();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Endpoint, "https://lower.example.com");
  EXPECT_FALSE((*r)->Enable.load());
}

TEST_F(JovConfigFile, AnEndpointAloneLoadsAtOnce) {
  dir.write("conf_jov.json", R"({"Endpoint": "https://ces.example.com"})");
  auto file = make();
  file->load();
  ASSERT_NE(file->loaded(), nullptr);
  EXPECT_EQ(file->get()->Endpoint, "https://ces.example.com");
  EXPECT_FALSE(file->get()->Spool.has_value());
  EXPECT_FALSE(file->get()->Proxy.has_value());
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(logs.jov->lines(), (std::vector<LogLine>{{LogLevel::info, kLoaded}}));
}

TEST_F(JovConfigFile, MissingFileIsRetriedEveryTenSecondsWithTwoLines) {
  // The file appears just before the third attempt.
  int attempts = 1;  // each sleep comes before one more attempt
  clock.onSleep = [&] {
    if (++attempts == 3) dir.write("conf_jov.json", R"({"Endpoint":"https://late.example.com"})");
  };
  auto file = make();
  file->load();
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{10s, 10s}));
  EXPECT_EQ(file->get()->Endpoint, "https://late.example.com");

  const std::string openError =
      "Open jov configuration file error: open " + dir.path() + "/conf_jov.json: No such file or directory";
  EXPECT_EQ(logs.jov->lines(), (std::vector<LogLine>{{LogLevel::error, openError},
                                                     {LogLevel::error, kNoFile},
                                                     {LogLevel::error, openError},
                                                     {LogLevel::error, kNoFile},
                                                     {LogLevel::info, kLoaded}}));
  EXPECT_TRUE(logs.common->lines().empty());
}

TEST_F(JovConfigFile, UndecodableFileIsRetriedUntilFixed) {
  dir.write("conf_jov.json", R"({"Endpoint": 12)");
  int attempts = 1;  // each sleep comes before one more attempt
  clock.onSleep = [&] {
    if (++attempts == 2) dir.write("conf_jov.json", R"({"Endpoint":"https://fixed.example.com"})");
  };
  auto file = make();
  file->load();
  EXPECT_EQ(file->get()->Endpoint, "https://fixed.example.com");
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{10s}));
  auto lines = logs.jov->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, LogLevel::error);
  EXPECT_EQ(lines[0].text.rfind("Parsing jov configuration file error: ", 0), 0u) << lines[0].text;
  EXPECT_GT(lines[0].text.size(), std::string("Parsing jov configuration file error: ").size());
  EXPECT_EQ(lines[1], (LogLine{LogLevel::error, kInvalid}));
  EXPECT_EQ(lines[2], (LogLine{LogLevel::info, kLoaded}));
}

TEST_F(JovConfigFile, DeepJsonAndAFifoAreLoggedAndRetried) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  const std::string path = dir.file("conf_jov.json");
  const std::vector<Case> cases = {
      {"deep", [&] { dir.write("conf_jov.json", std::string(500000, '[') + std::string(500000, ']')); },
       "nesting deeper than 512 levels"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "open " + path + ": is a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    logs.jov->clear();
    c.make();
    int attempts = 1;  // each sleep comes before one more attempt
    clock.onSleep = [&] {
      if (++attempts == 3) dir.write("conf_jov.json", R"({"Endpoint":"https://fixed.example.com"})");
    };
    auto file = make();
    file->load();
    EXPECT_EQ(file->get()->Endpoint, "https://fixed.example.com");
    const LogLine failed{LogLevel::error, "Parsing jov configuration file error: " + c.reason};
    EXPECT_EQ(
        logs.jov->lines(),
        (std::vector<LogLine>{
            failed, {LogLevel::error, kInvalid}, failed, {LogLevel::error, kInvalid}, {LogLevel::info, kLoaded}}));
  }
}

TEST_F(JovConfigFile, ProxyKeyInAnyLetterCaseEmptyOrAbsentMeansDirect) {
  struct Case {
    const char* content;
    const char* address;  // null: direct
    bool credentials;
  };
  const Case cases[] = {
      {R"({"Endpoint": "https://ces.example.com"})", nullptr, false},
      {R"({"Proxy": ""})", nullptr, false},
      {R"({"Proxy": null})", nullptr, false},
      {R"({"Proxy": "http://proxy.corp.example:3128"})", "http://proxy.corp.example:3128", false},
      {R"({"proxy": "http://proxy:3128"})", "http://proxy:3128", false},
      {R"({"PROXY": "http://ops:pa%24%24@proxy:3128/"})", "http://proxy:3128", true},
      // Keys apply in file order: a later empty value turns the proxy off.
      {R"({"Proxy": "http://proxy:3128", "proxy": ""})", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    dir.write("conf_jov.json", withEndpoint(c.content));
    auto r = make()->read();
    ASSERT_TRUE(r);
    if (!c.address) {
      EXPECT_FALSE((*r)->Proxy.has_value());
      continue;
    }
    ASSERT_TRUE((*r)->Proxy.has_value());
    EXPECT_EQ((*r)->Proxy->address, c.address);
    EXPECT_EQ((*r)->Proxy->credentials != nullptr, c.credentials);
    if (c.credentials) {
      EXPECT_EQ((*r)->Proxy->credentials->basic(), "ops:pa$$");
    }
  }
}

TEST_F(JovConfigFile, BadProxyIsAValidationErrorThatNeverShowsThePassword) {
  const char* contents[] = {
      R"({"Proxy": "https://ops:hunter2@proxy:3128"})",     R"({"Proxy": "http://ops:hunter2@proxy"})",
      R"({"Proxy": "http://ops:hunter2@proxy:3128/path"})", R"({"Proxy": 3128})",
      R"({"Proxy": ["http://ops:hunter2@proxy:3128"]})",
  };
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    logs.jov->clear();
    dir.write("conf_jov.json", content);
    auto r = make()->read();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == utils::Errors().ConfigFileValidationError);
    auto lines = logs.jov->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_EQ(lines[0].text.rfind("Parsing jov configuration file error: ", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find("Proxy"), std::string::npos) << lines[0].text;
    EXPECT_EQ(lines[0].text.find("hunter2"), std::string::npos) << lines[0].text;
  }
}

TEST_F(JovConfigFile, SpoolAbsentOrNullIsOffAnObjectIsOnWithDefaultsForWhatItLeavesOut) {
  struct Case {
    const char* content;
    bool on;
    double maxMB;
    double maxAgeHours;
    const char* dir;
  };
  const Case cases[] = {
      {R"({"Endpoint": "https://ces.example.com"})", false, 0, 0, ""},
      {R"({"Spool": null})", false, 0, 0, ""},
      {R"({"Spool": {}})", true, 16, 48, ""},
      {R"({"spool": {"maxmb": 2.5, "MAXAGEHOURS": 1, "dir": "/var/lib/x/spool"}})", true, 2.5, 1, "/var/lib/x/spool"},
      {R"({"Spool": {"MaxMB": 1e3, "MaxAgeHours": null, "Dir": null, "Other": [1]}})", true, 1000, 48, ""},
      {R"({"Spool": {"MaxMB": 1048576, "MaxAgeHours": 876000}})", true, 1048576, 876000, ""},
      {R"({"Spool": {"MaxMB": 0.0625, "MaxAgeHours": 0.016666666666666667}})", true, 0.0625, 1.0 / 60, ""},
      // Keys apply in file order: a later null turns the spool off, a later
      // object starts again from the defaults.
      {R"({"Spool": {}, "spool": null})", false, 0, 0, ""},
      {R"({"Spool": {"MaxMB": 2}, "SPOOL": {"Dir": "d"}})", true, 16, 48, "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    dir.write("conf_jov.json", withEndpoint(c.content));
    auto r = make()->read();
    ASSERT_TRUE(r);
    ASSERT_EQ((*r)->Spool.has_value(), c.on);
    if (!c.on) continue;
    EXPECT_EQ((*r)->Spool->MaxMB, c.maxMB);
    EXPECT_EQ((*r)->Spool->MaxAgeHours, c.maxAgeHours);
    EXPECT_EQ((*r)->Spool->Dir, c.dir);
  }
}

// Every refused setting is named, a number too large for any field
// (refused by the parser before the field's own check) included.
TEST_F(JovConfigFile, BadValuesAreValidationErrorsThatNameTheField) {
  struct Case {
    const char* content;
    const char* says;
  };
  const Case cases[] = {
      {R"({"Spool": true})", "cannot read a boolean into field Spool: expected an object"},
      {R"({"Spool": "on"})", "cannot read a string into field Spool: expected an object"},
      {R"({"Spool": [16]})", "cannot read an array into field Spool: expected an object"},
      {R"({"Spool": {"MaxMB": 0}})", "cannot read field Spool: cannot read field MaxMB: 0 is not above 0"},
      {R"({"Spool": {"MaxMB": -1}})", "MaxMB: -1 is not above 0"},
      {R"({"Spool": {"MaxMB": "16"}})",
       "cannot read field Spool: cannot read a string into field MaxMB: expected a number"},
      {R"({"Spool": {"MaxMB": 1048577}})", "MaxMB: 1048577 is above 1048576"},
      {R"({"Spool": {"MaxMB": 1e999}})", "cannot read field Spool.MaxMB: number overflow parsing '1e999'"},
      {R"({"Spool": {"MaxAgeHours": -1e999}})", "cannot read field Spool.MaxAgeHours: number overflow parsing"},
      {R"({"UploadOffset": 1e400, "Endpoint": "https://ces.example.com"})",
       "cannot read field UploadOffset: number overflow parsing '1e400'"},
      {R"({"Endpoint": "https://ces.example.com", "Proxy": })", "in field Proxy: "},
      {R"({"Endpoint": "https://ces.example.com", "Proxy": 5})",
       "cannot read a number into field Proxy: expected a string"},
      {R"({"Spool": {"MaxAgeHours": 0.0}})", "MaxAgeHours: 0.0 is not above 0"},
      {R"({"Spool": {"MaxAgeHours": 1e9}})", "MaxAgeHours: 1e9 is above"},
      // Settings under which the spool could keep nothing.
      {R"({"Spool": {"MaxMB": 0.001}})", "MaxMB: 0.001 is below 0.0625 (64 KiB), too small to hold one sample"},
      {R"({"Spool": {"MaxMB": 0.0624}})", "MaxMB: 0.0624 is below 0.0625"},
      {R"({"Spool": {"MaxAgeHours": 1e-9}})",
       "MaxAgeHours: 1e-9 is under a minute (0.0167 hours), so every sample would be dropped at once"},
      {R"({"Spool": {"MaxAgeHours": 0.0166}})", "MaxAgeHours: 0.0166 is under a minute"},
      {R"({"Spool": {"Dir": 5}})", "cannot read a number into field Dir: expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    logs.jov->clear();
    dir.write("conf_jov.json", c.content);
    auto r = make()->read();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == utils::Errors().ConfigFileValidationError);
    auto lines = logs.jov->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.rfind("Parsing jov configuration file error: ", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find(c.says), std::string::npos) << lines[0].text;
  }
}

TEST_F(JovConfigFile, ReadFailsWithTheSharedErrorValues) {
  auto file = make();
  auto missing = file->read();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error() == utils::Errors().NoConfigFileFound);

  dir.write("conf_jov.json", R"(["not", "an", "object"])");
  auto invalid = file->read();
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error() == utils::Errors().ConfigFileValidationError);
}

}  // namespace
