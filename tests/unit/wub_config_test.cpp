/*
 * Checks how the log-shipping settings in conf_wub.json are read, filtered, loaded and reported in
 * the log. read() parses the file once and gives a record or a shared error; get() repeats the
 * attempt, sleeping in between, until a load succeeds; BoundedLoad makes one attempt within a time
 * budget and gives null on failure. A successful load switches Enable on and is kept by the
 * loader. Fixture gives a test its own directory, fake clock and captured log channels, while
 * HangingLoader blocks the decoding to use up a real budget.
 */
#include "wub/config/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "support/capture_logger.h"
#include "support/fake_time.h"
#include "support/temp_dir.h"
#include "support/test_agent.h"
#include "utils/errors.h"

namespace {

using testsupport::CapturedChannels;
using testsupport::LogLine;
using testsupport::TempDir;
using wub::config::WUBConfig;
using Level = platform::LogLevel;

// The order of the members matters: the loader is built from the directory, the clock and the
// channel, so it must be declared after them, and it is then also released before them.
struct Fixture {
  TempDir dir;
  testsupport::FakeTime time;  // its sleep hook can fix the file between two load attempts
  CapturedChannels channels;
  std::shared_ptr<wub::config::WubConfigFile> file =
      std::make_shared<wub::config::WubConfigFile>(dir.path(), *channels.wub, time);

  // Const because only the disk changes. A second call replaces the content, which the tests use
  // to break or mend the file between attempts.
  void write(const std::string& content) const { dir.write("conf_wub.json", content); }
};

// One attempt, with a budget no local read comes near.
std::shared_ptr<const WUBConfig> oneAttempt(const std::shared_ptr<wub::config::WubConfigFile>& file) {
  return wub::config::BoundedLoad(file, std::chrono::seconds(30)).get();
}

// Both texts go into the JSON unescaped, so neither may contain a quote or a backslash.
std::string topic(const std::string& id, const std::string& path) {
  return R"({"LogTopicId":")" + id + R"(","Path":")" + path + R"("})";
}

// Keeps the order of the topics, so comparing the result checks their order as well as which ones
// are left.
std::vector<std::string> topicIds(const wub::config::GroupConfig& g) {
  std::vector<std::string> ids;
  for (const auto& t : g.Topics) ids.push_back(t.LogTopicId);
  return ids;
}

struct FilterCase {
  std::string path;
  bool kept;
};

// A path is dropped when the text "../log" occurs anywhere in it. Nothing is resolved or looked up
// on disk, so "../logfile.txt" goes and "/var/log/syslog" stays.
TEST(WubConfigFilter, DropsExactlyThePathsContainingParentLog) {
  const std::vector<FilterCase> cases = {
      {"../log/app.log", false},            // relative, straight into ../log
      {"/opt/app/../logs/app.log", false},  // through a parent into logs
      {"/opt/app/../logger/x.log", false},  // any name starting with log
      {"a/../../log", false},               // several parents
      {"../logfile.txt", false},            // the text occurs, file or not
      {"/opt/app/../LOG/app.log", true},    // the test is case-sensitive
      {"/opt/app/../Log/app.log", true},
      {"", true},                 // empty path
      {"/var/log/syslog", true},  // no parent directory step
      {"./log/app.log", true},
      {"..log/app.log", true},
      {"../ log/app.log", true},
      {"/opt/app/../data/log.txt", true},
  };
  // Each topic's id is its index in the table, so a topic that is kept can be traced back to its
  // case after others have been dropped. Here the ids 5 to 12 remain.
  std::string topics;
  for (std::size_t i = 0; i < cases.size(); ++i) topics += (i ? "," : "") + topic(std::to_string(i), cases[i].path);

  Fixture f;
  f.write(R"({"Groups":[{"GroupId":"g","Topics":[)" + topics + "]}]}");
  auto r = f.file->read();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ((*r)->Groups.size(), 1u);

  std::vector<std::string> want;
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].kept) want.push_back(std::to_string(i));
  EXPECT_EQ(topicIds((*r)->Groups[0]), want);
  // Kept paths must come through exactly as written: id 5 still reads "/opt/app/../LOG/app.log",
  // with its parent step in place.
  for (const auto& t : (*r)->Groups[0].Topics) EXPECT_EQ(t.Path, cases[std::stoul(t.LogTopicId)].path);
}

// A group that loses all its topics stays in the list with its id, so the groups after it keep
// their positions.
TEST(WubConfigFilter, KeepsOrderAndEmptiedGroups) {
  Fixture f;
  f.write(R"({"Endpoint":"https://logs.example","Groups":[
      {"GroupId":"first","Topics":[)" +
          topic("a", "/var/log/a") + "," + topic("b", "../log/b") + "," + topic("c", "/var/log/c") + R"(]},
      {"GroupId":"emptied","Topics":[)" +
          topic("d", "../log/d") + "," + topic("e", "x/../logs/e") + R"(]},
      {"GroupId":"last","Topics":[)" +
          topic("f", "/f") + R"(]}]})");
  auto r = f.file->read();
  ASSERT_TRUE(r) << r.error().message();
  // The first star opens the result, the second the pointer to the record. The reference is good
  // only while r holds that record.
  const WUBConfig& c = **r;
  EXPECT_EQ(c.Endpoint, "https://logs.example");
  ASSERT_EQ(c.Groups.size(), 3u);
  EXPECT_EQ(c.Groups[0].GroupId, "first");
  EXPECT_EQ(topicIds(c.Groups[0]), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(c.Groups[1].GroupId, "emptied");
  EXPECT_TRUE(c.Groups[1].Topics.empty());
  EXPECT_EQ(c.Groups[2].GroupId, "last");
  EXPECT_EQ(topicIds(c.Groups[2]), (std::vector<std::string>{"f"}));
}

TEST(WubConfig, EnableFromTheFileIsIgnoredAndSetByTheLoad) {
  Fixture f;
  f.write(R"({"Enable":false,"enable":false,"Endpoint":"e"})");
  auto r = f.file->read();
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->Enable);  // a single read never switches it on

  auto loaded = f.file->get();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->Enable);
  EXPECT_EQ(loaded->Endpoint, "e");
  // The file was good at the first attempt, so get() had no reason to sleep.
  EXPECT_TRUE(f.time.sleeps().empty());

  // read() goes to the disk again even after a load: the kept record has Enable on, and this one
  // has it off. It also shows that a true in the file counts no more than a false.
  f.write(R"({"Enable":true})");
  auto t = f.file->read();
  ASSERT_TRUE(t);
  EXPECT_FALSE((*t)->Enable);
}

TEST(WubConfig, EmptyObjectLoadsWithDebugLine) {
  Fixture f;
  f.write("{}");
  auto c = f.file->get();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Groups.empty());
  EXPECT_TRUE(c->Enable);
  EXPECT_EQ(f.channels.wub->lines(),
            (std::vector<LogLine>{{Level::debug, "Successfully loaded wub configuration file"}}));
  EXPECT_TRUE(f.channels.common->lines().empty());
  EXPECT_TRUE(f.channels.jov->lines().empty());
}

TEST(WubConfig, KeysMatchWithoutCaseAtEveryLevel) {
  Fixture f;
  f.write(R"({"endpoint":"x","GROUPS":[{"groupid":"g","topics":[{"logtopicid":"t","path":"/p",
      "timeextractpattern":"tp","singleLineLog":true,"multilinelogmarktimepattern":"mp",
      "MULTILINELOGMARKREGEX":"re"}]}]})");
  auto r = f.file->read();
  ASSERT_TRUE(r) << r.error().message();
  const WUBConfig& c = **r;
  EXPECT_EQ(c.Endpoint, "x");
  ASSERT_EQ(c.Groups.size(), 1u);
  EXPECT_EQ(c.Groups[0].GroupId, "g");
  ASSERT_EQ(c.Groups[0].Topics.size(), 1u);
  const auto& t = c.Groups[0].Topics[0];
  EXPECT_EQ(t.LogTopicId, "t");
  EXPECT_EQ(t.Path, "/p");
  EXPECT_EQ(t.TimeExtractPattern, "tp");
  EXPECT_TRUE(t.SingleLineLog);
  EXPECT_EQ(t.MultiLineLogMarkTimePattern, "mp");
  EXPECT_EQ(t.MultiLineLogMarkRegex, "re");
}

// A null where a list belongs is taken as an empty list, not as a validation error, for Groups as
// well as for Topics.
TEST(WubConfig, NullListsAreEmpty) {
  Fixture f;
  f.write(R"({"Groups":[{"GroupId":"g","Topics":null}]})");
  auto r = f.file->read();
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)->Groups.size(), 1u);
  EXPECT_TRUE((*r)->Groups[0].Topics.empty());

  f.write(R"({"Groups":null})");
  auto n = f.file->read();
  ASSERT_TRUE(n);
  EXPECT_TRUE((*n)->Groups.empty());
}

TEST(WubConfig, ReadFailuresLogAndReturnSharedErrors) {
  Fixture f;
  auto missing = f.file->read();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), utils::Errors().NoConfigFileFound);

  // One value of the wrong type, a string for a boolean, fails the whole file; no partial record
  // comes back.
  f.write(R"({"Groups":[{"Topics":[{"SingleLineLog":"yes"}]}]})");
  auto bad = f.file->read();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), utils::Errors().ConfigFileValidationError);

  // read() logs one line for each failure, with the detail that the shared error leaves out. The
  // shared error's own text is a second line, seen only in the tests of get() and BoundedLoad.
  auto lines = f.channels.wub->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::error);
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(lines[0].text.rfind("Open wub configuration file error: ", 0), 0u) << lines[0].text;
  EXPECT_NE(lines[0].text.find("conf_wub.json"), std::string::npos);
  EXPECT_EQ(lines[1].level, Level::error);
  EXPECT_EQ(lines[1].text.rfind("Parsing wub configuration file error: ", 0), 0u) << lines[1].text;
}

TEST(WubConfig, InitRetriesEveryTenSecondsUntilTheFileLoads) {
  Fixture f;
  int sleeps = 0;
  // Runs at each sleep on the fake clock, so the file changes between attempts: missing at the
  // first, broken at the second, good at the third. The two failures log two lines each and the
  // success one, which makes the five texts below.
  f.time.onSleep = [&] {
    ++sleeps;
    if (sleeps == 1) f.write("{ not json");
    if (sleeps == 2) f.write(R"({"Endpoint":"ok"})");
  };
  auto c = f.file->get();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Endpoint, "ok");
  EXPECT_TRUE(c->Enable);
  EXPECT_EQ(f.time.sleeps(),
            (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(10), std::chrono::seconds(10)}));
  auto texts = f.channels.wub->texts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0].rfind("Open wub configuration file error: ", 0), 0u);
  EXPECT_EQ(texts[1], "No config file found, please check if conf.json is missing.");
  EXPECT_EQ(texts[2].rfind("Parsing wub configuration file error: ", 0), 0u);
  EXPECT_EQ(texts[3], "Config file validation failed, please re-check the content on it.");
  EXPECT_EQ(texts[4], "Successfully loaded wub configuration file");
}

TEST(WubConfig, TryGetMakesOneAttemptAndNeverWaits) {
  Fixture f;
  EXPECT_EQ(oneAttempt(f.file), nullptr);
  // Well-formed JSON, but an array where the settings object belongs, so it fails as a validation
  // error.
  f.write("[1]");
  EXPECT_EQ(oneAttempt(f.file), nullptr);
  EXPECT_TRUE(f.time.sleeps().empty());
  // A failed attempt leaves nothing behind, so a later call reads the file again and can still
  // succeed.
  EXPECT_EQ(f.file->loaded(), nullptr);

  auto texts = f.channels.wub->texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0].rfind("Open wub configuration file error: ", 0), 0u);
  EXPECT_EQ(texts[1], "No config file found, please check if conf.json is missing.");
  EXPECT_EQ(texts[2].rfind("Parsing wub configuration file error: ", 0), 0u);
  EXPECT_EQ(texts[3], "Config file validation failed, please re-check the content on it.");

  f.write(R"({"Enable":false})");
  auto c = oneAttempt(f.file);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Enable);
  // Compares pointers: the caller gets the very record the loader keeps, not a copy.
  EXPECT_EQ(f.file->loaded(), c);
  // Loaded once, never reloaded.
  f.write("broken");
  EXPECT_EQ(oneAttempt(f.file), c);
}

TEST(WubConfig, DeepJsonAndAFifoFailOneAttemptWithTheReason) {
  struct Case {
    const char* name;
    // Returns void because ASSERT_EQ needs that. A failed assertion leaves only this lambda, and
    // the test goes on.
    std::function<void(Fixture&)> make;
    std::function<std::string(const Fixture&)> reason;
  };
  // The second case never closes its brackets, so the depth limit has to be reported before the
  // end of the broken text is reached. Opening a FIFO for reading normally blocks until a writer
  // comes; it must be refused at once, with its own reason and not the message of a used-up
  // budget.
  const std::vector<Case> cases = {
      {"deep", [](Fixture& f) { f.write(std::string(500000, '[') + std::string(500000, ']')); },
       [](const Fixture&) { return std::string("nesting deeper than 512 levels"); }},
      {"deep_groups", [](Fixture& f) { f.write(R"({"Groups":[{"Topics":)" + std::string(300000, '[') + "}]}"); },
       [](const Fixture&) { return std::string("nesting deeper than 512 levels"); }},
      {"fifo", [](Fixture& f) { ASSERT_EQ(::mkfifo(f.dir.file("conf_wub.json").c_str(), 0600), 0); },
       [](const Fixture& f) { return "open " + f.dir.file("conf_wub.json") + ": is a FIFO"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.make(f);
    EXPECT_EQ(oneAttempt(f.file), nullptr);
    EXPECT_TRUE(f.time.sleeps().empty());
    EXPECT_EQ(f.channels.wub->lines(),
              (std::vector<LogLine>{{Level::error, "Parsing wub configuration file error: " + c.reason(f)},
                                    {Level::error, utils::Errors().ConfigFileValidationError.message()}}));
  }
}

// A loader whose decoding waits until the test lets it go, standing in for
// a file whose read hangs.
struct HangingLoader {
  class Hanging final : public wub::config::WubConfigFile {
   public:
    // Built in the owner's constructor body, when the directory and the channels it uses already
    // exist. It takes the system's time, not the fake clock.
    explicit Hanging(HangingLoader& h) : WubConfigFile(h.dir.path(), *h.channels.wub, platform::systemTime()), h_(h) {}

   private:
    // Called once the file's content is there, so the attempt hangs halfway, after the opening.
    tl::expected<WUBConfig, platform::Error> decode(std::string_view) const override {
      std::unique_lock lock(h_.mutex);
      // The predicate covers a spurious wake-up and also a release that came before the wait
      // began.
      h_.cv.wait(lock, [&] { return h_.released; });
      return WUBConfig{};
    }
    HangingLoader& h_;
  };

  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  TempDir dir;
  CapturedChannels channels;
  std::shared_ptr<wub::config::WubConfigFile> file;

  HangingLoader() {
    // The file must exist, or the attempt would fail before it reached decode().
    dir.write("conf_wub.json", "{}");
    file = std::make_shared<Hanging>(*this);
  }
  // A read still waiting is let go and seen through before the loader goes.
  ~HangingLoader() {
    // The waiting decode() uses this object's mutex and condition variable, so they must not go
    // before it ends. The loop below ends only if a load was started: a test that makes a
    // HangingLoader must call BoundedLoad on it.
    release();
    while (!file->loaded()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void release() {
    // The flag is set under the mutex, so a waiter cannot test it, miss the notification and then
    // sleep for good.
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

TEST(WubConfig, AReadThatHangsIsGivenUpAfterTheBudget) {
  HangingLoader h;
  auto r = wub::config::BoundedLoad(h.file, std::chrono::milliseconds(100)).get();
  EXPECT_EQ(r, nullptr);
  // Giving up logs this one line, with the path and the budget, and no validation error, since
  // nothing is known yet about the content.
  EXPECT_EQ(h.channels.wub->texts(),
            std::vector<std::string>{"Reading " + h.dir.file("conf_wub.json") +
                                     " took longer than 100 ms; log shipping is reported as off"});

  // The abandoned read finishes on its own later and is kept.
  h.release();
  while (!h.file->loaded()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The record is already kept, so the same 100 ms that were too short before are enough now.
  // Enable is on although the load finished after its caller had given up.
  auto again = wub::config::BoundedLoad(h.file, std::chrono::milliseconds(100)).get();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Enable);
}

TEST(WubConfig, AReadWithinTheBudgetGivesTheRecord) {
  Fixture f;
  f.write(R"({"Endpoint":"e"})");
  // Moves the loader out of the fixture, so BoundedLoad works with this pointer alone. It is
  // declared after f and so released before the channels and the clock it was built with.
  std::shared_ptr<wub::config::WubConfigFile> file = std::move(f.file);
  auto r = wub::config::BoundedLoad(file, std::chrono::seconds(30)).get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Endpoint, "e");
  EXPECT_TRUE(r->Enable);
  EXPECT_EQ(file->loaded(), r);
}

TEST(WubConfig, ReadsTheAgentsDirectory) {
  testsupport::TestAgent t;
  // Written after the agent is built, so the file is read when read() is called and not at
  // construction.
  t.dir.write("conf_wub.json", R"({"Endpoint":"here"})");
  auto r = t.agent.wubConfig()->read();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Endpoint, "here");
}

}  // namespace
