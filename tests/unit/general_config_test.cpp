/*
 * Exercises utils::GeneralConfigFile against a conf.json in a temporary directory, with a fake
 * clock that records the pauses and a logger that keeps the lines. read() makes one attempt and
 * returns a record or an error, load() repeats the attempt until one succeeds and sleeps in
 * between, and get() hands the loaded record to any number of threads. Because load() blocks, the
 * retry tests run it on a second thread, wait until the clock has recorded sleeps, write a good
 * file and join before they compare results.
 */
#include "utils/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/capture_logger.h"
#include "support/fake_time.h"
#include "support/temp_dir.h"

using testsupport::CapturedChannels;
using testsupport::FakeTime;
using testsupport::TempDir;

namespace {

// Members are built in this order and destroyed in reverse. file is made from the three above it,
// so it has to stay last.
struct Fixture {
  TempDir dir;
  FakeTime time;
  CapturedChannels logs;
  std::unique_ptr<utils::GeneralConfigFile> file =
      std::make_unique<utils::GeneralConfigFile>(dir.path(), *logs.common, time);
};

}  // namespace

TEST(GeneralConfig, LoadsAllFiveFieldsAndLogsSuccess) {
  Fixture f;
  // The keys are spelled in mixed case (instanceid, PROJECTID, accessKey) and still fill their
  // fields, so key names match without regard to case.
  f.dir.write("conf.json", R"({"instanceid":"i-1","PROJECTID":"p","accessKey":"ak","SecretKey":"sk","RegionId":"r"})");
  auto r = f.file->read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->InstanceId, "i-1");
  EXPECT_EQ((*r)->ProjectId, "p");
  EXPECT_EQ((*r)->AccessKey, "ak");
  EXPECT_EQ((*r)->SecretKey, "sk");
  EXPECT_EQ((*r)->RegionId, "r");
  EXPECT_EQ(f.logs.common->texts(), std::vector<std::string>{"Successfully loaded general configuration file"});
  EXPECT_EQ(f.logs.common->lines()[0].level, platform::LogLevel::info);
}

// An empty object decodes into empty texts, but without keys uploads could
// only be refused: it does not load, and the reason says what is missing.
TEST(GeneralConfig, EmptyObjectDecodesButDoesNotLoadWithoutKeys) {
  // Decoding alone accepts the empty object; the refusal further down comes from read(), which
  // checks for keys after decoding.
  auto decoded = utils::decodeGeneralConfig("{}");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->InstanceId, "");
  EXPECT_EQ(decoded->SecretKey, "");

  TempDir dir;
  FakeTime time;
  CapturedChannels logs;
  utils::GeneralConfigFile file(dir.path(), *logs.common, time, "");
  dir.write("conf.json", "{}");
  auto r = file.read();
  ASSERT_FALSE(r.has_value());
  const std::string reason =
      "No keys to sign uploads with: conf.json has no AccessKey and SecretKey, and $CREDENTIALS_DIRECTORY is not set "
      "(systemd sets it for a unit with LoadCredential= or LoadCredentialEncrypted=)";
  EXPECT_EQ(r.error().message(), reason);
  // The same text is the returned error and the only logged line, so a caller that logs the error
  // again would double it.
  EXPECT_EQ(logs.common->texts(), std::vector<std::string>{reason});
}

TEST(GeneralConfig, MissingFileRetriesEveryFiveSecondsWithTwoLines) {
  Fixture f;
  // load() returns only after a success, so on this thread it would never let the test write the
  // file.
  std::thread loader([&] { f.file->load(); });
  // Let a few attempts fail, then put the file in place.
  while (f.time.sleeps().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  f.dir.write("conf.json", R"({"InstanceId":"late","AccessKey":"ak","SecretKey":"sk"})");
  loader.join();
  ASSERT_TRUE(f.file->loaded());
  EXPECT_EQ(f.file->loaded()->InstanceId, "late");

  // Taken after the join, when the loader can add no more sleeps.
  auto sleeps = f.time.sleeps();
  // Three is a lower bound: the loader may fail again before it sees the file, so the checks below
  // scale with the real number of sleeps.
  ASSERT_GE(sleeps.size(), 3u);
  for (auto s : sleeps) EXPECT_EQ(s, std::chrono::seconds(5));

  // With 3 sleeps there are 2 * 3 + 1 = 7 lines: pairs at 0-1, 2-3 and 4-5, and the success line
  // at 6.
  auto lines = f.logs.common->lines();
  // Two error lines per failed attempt, then the success line.
  ASSERT_EQ(lines.size(), 2 * sleeps.size() + 1);
  const std::string open =
      "Loading general configuration file error: open " + f.dir.path() + "/conf.json: No such file or directory";
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_EQ(lines[2 * i].text, open);
    EXPECT_EQ(lines[2 * i].level, platform::LogLevel::error);
    EXPECT_EQ(lines[2 * i + 1].text,
              "Init common config file error is No config file found, please check if conf.json is missing.");
  }
  EXPECT_EQ(lines.back().text, "Successfully loaded general configuration file");
}

TEST(GeneralConfig, WrongKindIsAValidationErrorAndRetried) {
  Fixture f;
  // This file lacks keys as well, yet the validation error is the one returned, so a value of the
  // wrong kind is found before the keys are checked.
  f.dir.write("conf.json", R"({"RegionId":5})");
  auto r = f.file->read();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), utils::Errors().ConfigFileValidationError);  // the shared value itself
  auto texts = f.logs.common->texts();
  ASSERT_EQ(texts.size(), 1u);
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // parser's wording free.
  EXPECT_EQ(texts[0].rfind("Parsing general configuration file error: ", 0), 0u) << texts[0];

  std::thread loader([&] { f.file->load(); });
  while (f.time.sleeps().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  f.dir.write("conf.json", R"({"RegionId":"r","AccessKey":"ak","SecretKey":"sk"})");
  loader.join();
  EXPECT_EQ(f.file->loaded()->RegionId, "r");
  // load() writes this line once per failed attempt, and each failed attempt sleeps once. The
  // direct read() above adds none, so the two counts agree.
  EXPECT_EQ(f.logs.common->count(
                "Init common config file error is Config file validation failed, please re-check the content on it."),
            f.time.sleeps().size());
}

TEST(GeneralConfig, SharedErrorsKeepTheirIdentity) {
  Fixture f;
  auto a = f.file->read();
  auto b = f.file->read();
  ASSERT_FALSE(a.has_value());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(a.error(), b.error());
  EXPECT_EQ(a.error(), utils::Errors().NoConfigFileFound);
  EXPECT_EQ(a.error().message(), "No config file found, please check if conf.json is missing.");
  // A different value with the same text is not the shared error.
  EXPECT_FALSE(platform::Error::make(a.error().message()) == a.error());
}

TEST(GeneralConfig, ADirectoryInPlaceOfTheFileIsAValidationError) {
  Fixture f;
  // Writing a file below conf.json makes conf.json itself a directory. It exists, so the error
  // must not be the one for a missing file.
  f.dir.write("conf.json/x", "");
  auto r = f.file->read();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), utils::Errors().ConfigFileValidationError);
}

TEST(GeneralConfig, ConcurrentGettersSeeOneCompleteRecord) {
  Fixture f;
  std::vector<std::thread> readers;
  // Sized before the threads start, and each thread writes only its own element, so the strings
  // need no lock.
  std::vector<std::string> seen(4);
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&, i] { seen[i] = f.file->get()->InstanceId + "/" + f.file->get()->RegionId; });
  while (f.time.sleeps().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  f.dir.write("conf.json", R"({"InstanceId":"i","RegionId":"r","AccessKey":"ak","SecretKey":"sk"})");
  for (auto& t : readers) t.join();
  for (auto& s : seen) EXPECT_EQ(s, "i/r");
  // One loader did the retrying: the success line appears once.
  EXPECT_EQ(f.logs.common->count("Successfully loaded general configuration file"), 1u);
}

namespace {

// make puts the bad file in place; reason builds the expected text from the path, which is known
// only once the temporary directory exists.
struct BadFile {
  const char* name;
  std::function<void(const TempDir&)> make;
  std::function<std::string(const std::string& path)> reason;
};

// The text is 1,000,000 bytes, just under the limit of 1,048,576, so the nesting limit refuses it
// and not the size limit.
const std::string kDeepJson = std::string(500000, '[') + std::string(500000, ']');

// Files that exist but cannot be used, and the reason each one logs.
std::vector<BadFile> badFiles(const std::string& name) {
  // The oversize text holds 2 << 20 = 2,097,152 filler bytes, twice the limit. A FIFO without a
  // writer would block a plain open for reading, so it has to be refused by its kind or the loader
  // would hang.
  return {
      {"deep", [name](const TempDir& d) { d.write(name, kDeepJson); },
       [](const std::string&) { return std::string("nesting deeper than 512 levels"); }},
      {"oversize",
       [name](const TempDir& d) { d.write(name, R"({"InstanceId":")" + std::string(2u << 20, 'x') + R"("})"); },
       [](const std::string& p) { return "read " + p + ": larger than 1048576 bytes"; }},
      {"fifo", [name](const TempDir& d) { ASSERT_EQ(::mkfifo(d.file(name).c_str(), 0600), 0); },
       [](const std::string& p) { return "open " + p + ": is a FIFO"; }},
  };
}

}  // namespace

TEST(GeneralConfig, UnusableFilesAreLoggedAndRetriedUntilReplaced) {
  for (const auto& c : badFiles("conf.json")) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so sleeps, log lines and the loaded record start empty.
    Fixture f;
    c.make(f.dir);
    std::thread loader([&] { f.file->load(); });
    while (f.time.sleeps().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    f.dir.write("conf.json", R"({"InstanceId":"fixed","AccessKey":"ak","SecretKey":"sk"})");
    loader.join();
    ASSERT_TRUE(f.file->loaded());
    EXPECT_EQ(f.file->loaded()->InstanceId, "fixed");

    auto texts = f.logs.common->texts();
    // Two failed attempts give four lines and the success one more, so five is the least possible.
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[0], "Parsing general configuration file error: " + c.reason(f.dir.file("conf.json")));
    EXPECT_EQ(texts[1],
              "Init common config file error is Config file validation failed, please re-check the content on it.");
    // The second attempt logs the full reason again; repeated failures are not held back here.
    EXPECT_EQ(texts[2], texts[0]);
    EXPECT_EQ(texts.back(), "Successfully loaded general configuration file");
    for (auto s : f.time.sleeps()) EXPECT_EQ(s, std::chrono::seconds(5));
  }
}

TEST(GeneralConfig, DecodingZeroesTheFileTextOnEveryPath) {
  const std::string secret = "an-example-secret-key-of-forty-bytes!!!!";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The failing cases put their fault behind the secret, so the parser has already passed over it
  // when it stops. In the last one, 600 open brackets exceed the limit of 512 levels.
  const std::vector<Case> cases = {
      {"loads", R"({"AccessKey":"ak","SecretKey":")" + secret + R"("})", true},
      {"short_secret", R"({"AccessKey":"ak","SecretKey":"sk"})", true},
      {"wrong_kind_after_the_secret", R"({"SecretKey":")" + secret + R"(","RegionId":5})", false},
      {"malformed_after_the_secret", R"({"SecretKey":")" + secret + R"(",)", false},
      {"too_deep_after_the_secret", R"({"SecretKey":")" + secret + R"(","x":)" + std::string(600, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    platform::SecretText text(c.text);
    auto r = f.file->decodeText(text);
    ASSERT_EQ(r.has_value(), c.ok);
    // The text keeps its length and every byte becomes zero, on success and on failure alike.
    EXPECT_EQ(text.view(), std::string(c.text.size(), '\0'));
    if (c.ok) {
      // The text was zeroed just now, so the record must hold its own copy of the secret and not a
      // view into the text.
      EXPECT_EQ((*r)->SecretKey, c.text.find(secret) != std::string::npos ? secret : "sk");
    }
  }
}
