/*
 * Covers the path from a logging configuration to lines in files. decodeLogsConfig takes the texts
 * of three channels out of an XML document, checkLoggerConfig and buildLogger read the small key =
 * value language of such a text, and logs::Channels joins both by loading logs_config.xml from a
 * directory. The tests follow that order and end with the file sinks themselves. Those that use
 * asynchronous or unstated modes call flushAllLoggers before reading a file back, while sync
 * loggers are read straight away.
 */
#include "logs/logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

using testsupport::TempDir;

namespace {

// The three channel texts are expected values even when ok is false, because a failed decode still
// leaves the channels it had finished.
struct XmlCase {
  const char* name;
  const char* xml;
  bool ok;
  const char* common;
  const char* jov;
  const char* wub;
};

}  // namespace

class LogsConfigDecoding : public ::testing::TestWithParam<XmlCase> {};

TEST_P(LogsConfigDecoding, Decodes) {
  const XmlCase& c = GetParam();
  logs::LogsConfig cfg;
  auto r = logs::decodeLogsConfig(c.xml, cfg);
  EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
  // Compared after failures too. In "<r><common>c</common><jov>j</jov><wub>w" the first two
  // elements are closed and kept, while wub stays empty because its end tag never comes.
  EXPECT_EQ(cfg.CommonConfig, c.common);
  EXPECT_EQ(cfg.JovConfig, c.jov);
  EXPECT_EQ(cfg.WubConfig, c.wub);
}

// Only direct children of the root are looked at, by local name and with case respected; the
// root's own name is free. A channel's text is what stands directly in its element: character
// references and CDATA are resolved into it, while comments and nested elements drop out and the
// text around them is joined, so a<inner>zzz</inner>b gives ab. Reading ends with the first root,
// which is why garbage after it does no harm.
INSTANTIATE_TEST_SUITE_P(
    Table, LogsConfigDecoding,
    ::testing::Values(
        XmlCase{"plain", "<logs><common>c</common><jov>j</jov><wub>w</wub></logs>", true, "c", "j", "w"},
        XmlCase{"any_root_name_and_order", "<whatever a='1'>root text<wub>w</wub><common>c</common></whatever>", true,
                "c", "", "w"},
        XmlCase{"whitespace_kept", "<r><common>\n  level = info\n</common></r>", true, "\n  level = info\n", "", ""},
        XmlCase{"entities_and_char_refs", "<r><common>a &lt;b&gt; &amp; &#65;&#x42;</common></r>", true, "a <b> & AB",
                "", ""},
        XmlCase{"cdata_as_is", "<r><jov><![CDATA[<x> &amp; ]]>tail</jov></r>", true, "", "<x> &amp; tail", ""},
        XmlCase{"comments_left_out", "<r><common>a<!-- no -->b</common></r>", true, "ab", "", ""},
        XmlCase{"nested_elements_skipped", "<r><common>a<inner>zzz</inner>b</common></r>", true, "ab", "", ""},
        XmlCase{"nested_only_gives_blank", "<r><common>\n  <level>info</level>\n</common></r>", true, "\n  \n", "", ""},
        XmlCase{"names_not_searched_deeper", "<r><other><common>deep</common></other></r>", true, "", "", ""},
        XmlCase{"later_duplicate_wins", "<r><jov>first</jov><jov>second</jov></r>", true, "", "second", ""},
        XmlCase{"namespaced_local_names",
                "<x:r xmlns:x='urn:a'><x:common>c</x:common><y:jov xmlns:y='urn:b'>j</y:jov></x:r>", true, "c", "j",
                ""},
        XmlCase{"case_sensitive_names", "<r><Common>c</Common></r>", true, "", "", ""},
        XmlCase{"declaration_and_doctype", "<?xml version='1.0'?><!DOCTYPE r><r><wub>w</wub></r>", true, "", "", "w"},
        XmlCase{"only_first_root_read", "<r><common>c</common></r><r2><jov>j</jov></r2>", true, "c", "", ""},
        XmlCase{"garbage_after_root_ignored", "<r><common>c</common></r> & < not xml", true, "c", "", ""},
        XmlCase{"empty_document", "", false, "", "", ""}, XmlCase{"blank_document", "  \n", false, "", "", ""},
        XmlCase{"unclosed_keeps_earlier_children", "<r><common>c</common><jov>j</jov><wub>w", false, "c", "j", ""},
        XmlCase{"mismatched_tag", "<r><common>c</jov></r>", false, "", "", ""}),
    [](const ::testing::TestParamInfo<XmlCase>& i) { return std::string(i.param.name); });

TEST(LoggerConfigLanguage, RejectsBadTextsWithAReason) {
  struct Bad {
    const char* text;
    const char* reasonPart;
  };
  // Settings are separated by semicolons or line ends. A text of blanks or comments counts as
  // empty, which is a different error from settings that name no sinks. Settings must also fit
  // together: a file sink needs a path, and a path needs a file sink. The last row is valid as
  // text and fails only when the file is to be opened, since directories cannot be created under
  // /proc.
  const Bad cases[] = {
      {"", "empty"},
      {"  \n\t ", "empty"},
      {"# only a comment", "empty"},
      {"level = info", "no sinks"},
      {"sinks = stdout; colour = red", "unknown key \"colour\""},
      {"sinks = stdout; level = loud", "bad level \"loud\""},
      {"sinks = stdout, printer", "unknown sink \"printer\""},
      {"sinks = stdout; mode = later", "bad mode"},
      {"sinks = rotating_file; path = x.log; max_size = 12XB", "bad max_size"},
      {"sinks = rotating_file; path = x.log; max_files = 0", "bad max_files"},
      {"sinks = file", "needs a path"},
      {"sinks = stdout; path = x.log", "no file sink"},
      {"sinks = stdout\nlevel = info\nlevel = debug", "set twice"},
      {"sinks stdout", "without '='"},
      {"sinks = file; path = /proc/no/such/dir/x.log", "cannot open log file"},
  };
  for (const auto& c : cases) {
    auto r = platform::buildLogger("t", c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Only a part of the message is required, so the wording around it may change without breaking
    // the row.
    EXPECT_NE(r.error().message().find(c.reasonPart), std::string::npos) << c.text << " -> " << r.error().message();
  }
}

TEST(LoggerConfigLanguage, CheckReadsTheTextWithoutOpeningAFile) {
  TempDir dir;
  std::string path = dir.path() + "/never.log";
  // The path lies in an existing directory, so a check that did open its sink would leave a file
  // there for the next assertion to find.
  auto ok = platform::checkLoggerConfig("sinks = rotating_file; path = " + path +
                                        "; max_size = 1KiB; pattern = [%n] %-8l %v");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_FALSE(std::filesystem::exists(path));
  // A bad text gets the reason building a logger from it would give.
  for (const char* bad : {"", "level = info", "sinks = stdout; colour = red", "sinks = file", "sinks stdout",
                          "sinks = stdout; max_files = 0"}) {
    // These texts fail while being read, before a file matters, so both functions can be held to
    // the same message.
    auto check = platform::checkLoggerConfig(bad);
    auto build = platform::buildLogger("t", bad);
    ASSERT_FALSE(check.has_value()) << bad;
    ASSERT_FALSE(build.has_value()) << bad;
    EXPECT_EQ(check.error().message(), build.error().message()) << bad;
  }
}

TEST(LoggerConfigLanguage, LevelsPatternAndSyncFileOutput) {
  TempDir dir;
  std::string path = dir.file("sub/dir/app.log");  // missing directories are created
  // A # after a value belongs to the value, so the tail of this pattern shows up in each line
  // written. Only the debug line is missing, because level = info holds it back.
  auto l =
      platform::buildLogger("x", "sinks = file; path = " + path +
                                     "; level = info; mode = sync; pattern = [%l] %v  # trailing is not a comment");
  ASSERT_TRUE(l.has_value()) << l.error().message();
  (*l)->debug("hidden");
  (*l)->info("shown");
  (*l)->errorf("n=%d", 3);
  EXPECT_FALSE((*l)->shouldLog(platform::LogLevel::debug));
  // Read without a flush: in sync mode a line has to be in the file by the time the logging call
  // returns.
  EXPECT_EQ(testsupport::slurp(path),
            "[info] shown  # trailing is not a comment\n[error] n=3  # trailing is not a comment\n");
}

TEST(LoggerConfigLanguage, AsyncLinesReachTheFileOnFlushAll) {
  TempDir dir;
  std::string path = dir.file("async.log");
  // With flush_level off no line asks for a flush by its level, so the test depends on
  // flushAllLoggers to bring out all 500 lines, the last included.
  auto l = platform::buildLogger("a", "sinks = file\npath = " + path + "\npattern = %v\nflush_level = off");
  ASSERT_TRUE(l.has_value()) << l.error().message();
  for (int i = 0; i < 500; ++i) (*l)->infof("line %d", i);
  platform::flushAllLoggers();
  std::string content = testsupport::slurp(path);
  EXPECT_EQ(testsupport::countOf(content, "\n"), 500u);
  EXPECT_NE(content.find("line 499\n"), std::string::npos);
}

TEST(LoggerConfigLanguage, ChannelsNamingOneFileShareItWithoutInterleaving) {
  TempDir dir;
  std::string path = dir.file("shared.log");
  auto a = platform::buildLogger("a", "sinks = file; path = " + path + "; pattern = %n:%v");
  // The extra "/./" spells the same file differently, so sharing cannot rest on comparing the path
  // texts as given. The two loggers also differ in mode: b is sync, while a leaves its mode unset.
  auto b =
      platform::buildLogger("b", "sinks = file; path = " + dir.path() + "/./shared.log; pattern = %n:%v; mode = sync");
  ASSERT_TRUE(a && b);
  auto c = platform::buildLogger("c", "sinks = rotating_file; path = " + path);
  ASSERT_FALSE(c.has_value());  // one file, one kind of sink
  // Each line is 2 + 200 bytes and a newline. Two writes that mixed would give a line equal to
  // neither expected text, or change the count of 600.
  const std::string payload(200, 'x');
  std::thread ta([&] {
    for (int i = 0; i < 300; ++i) (*a)->info(payload);
  });
  std::thread tb([&] {
    for (int i = 0; i < 300; ++i) (*b)->info(payload);
  });
  ta.join();
  tb.join();
  platform::flushAllLoggers();
  std::string content = testsupport::slurp(path);
  std::size_t lines = 0, start = 0;
  // start moves past each newline before the next search, so a tail without a newline would not be
  // counted as a line.
  for (auto nl = content.find('\n'); nl != std::string::npos; nl = content.find('\n', start)) {
    std::string line = content.substr(start, nl - start);
    EXPECT_TRUE(line == "a:" + payload || line == "b:" + payload) << line.substr(0, 40);
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 600u);
}

TEST(LoggerConfigLanguage, ChannelsSharingASinkKeepTheirOwnPatterns) {
  TempDir dir;
  std::string path = dir.file("shared.log");
  auto a = platform::buildLogger("a", "sinks = file; path = " + path + "; mode = sync; pattern = A|%l|%v");
  auto b = platform::buildLogger("b", "sinks = file; path = " + path + "; mode = sync; pattern = B %v!");
  auto c = platform::buildLogger("c", "sinks = file; path = " + path + "; pattern = [%n] %v");
  ASSERT_TRUE(a && b && c);
  (*a)->info("one");
  (*b)->error("two");
  (*c)->info("three");
  // The third logger names no mode, so its line is brought out here before "four" is written;
  // otherwise the order of the two in the file would not be certain.
  platform::flushAllLoggers();
  (*a)->error("four");
  EXPECT_EQ(testsupport::slurp(path), "A|info|one\nB two!\n[c] three\nA|error|four\n");
}

TEST(LogsConfigDepth, NestingPastTheCapIsRefusedKeepingEarlierChannels) {
  // Gives n nested elements around one x; each opening tag is 3 bytes, which the offset expected
  // below relies on.
  auto nest = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "<a>";
    s += "x";
    for (std::size_t i = 0; i < n; ++i) s += "</a>";
    return s;
  };
  // Root and channel element count: 254 more levels make 256.
  logs::LogsConfig atCap;
  // The innermost x must not appear in the channel text, as nested content is skipped; the depth
  // limit applies to skipped elements all the same.
  auto ok = logs::decodeLogsConfig("<r><common>c" + nest(254) + "</common><jov>j</jov></r>", atCap);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(atCap.CommonConfig, "c");
  EXPECT_EQ(atCap.JovConfig, "j");

  for (std::size_t depth : {255u, 300000u}) {
    logs::LogsConfig cfg;
    std::string head = "<r><common>c</common><jov>j</jov><wub>w";
    auto r = logs::decodeLogsConfig(head + nest(depth) + "</wub></r>", cfg);
    ASSERT_FALSE(r) << depth;
    // The root and wub are levels 1 and 2, and 254 more elements reach 256, so the 255th <a> is
    // the first one refused. The error points at its start: the head is 39 bytes, and 39 + 3 * 254
    // = 801. Both depths expect the same offset, since decoding stops there however much follows.
    EXPECT_EQ(r.error().message(),
              "elements nested deeper than 256 levels at offset " + std::to_string(head.size() + std::size_t{3} * 254))
        << depth;
    EXPECT_EQ(cfg.CommonConfig, "c");
    EXPECT_EQ(cfg.JovConfig, "j");
    // The "w" had been read, but its element was not finished, so it is not handed over.
    EXPECT_EQ(cfg.WubConfig, "");
  }
}

// Channel set-up reads logs_config.xml from the agent's directory.
class ChannelSetup : public ::testing::Test {
 protected:
  // Sync mode lets a test read the file right after logging, without a flush.
  std::string logLine(const std::string& name) {
    return "sinks = file; mode = sync; pattern = %v; path = " + dir_.file(name);
  }
  // Must stay declared before channels_: members are initialised in this order, and channels_
  // takes its directory from dir_. Destruction runs the other way, so the channels go first.
  TempDir dir_;
  logs::Channels channels_{dir_.path()};
};

TEST_F(ChannelSetup, BuildsAllThreeAndPrintsSuccessOnce) {
  dir_.write("logs_config.xml", "<l><common>" + logLine("c.log") + "</common><jov>" + logLine("j.log") + "</jov><wub>" +
                                    logLine("w.log") + "</wub></l>");
  ::testing::internal::CaptureStdout();
  channels_.Setup();
  // These calls come after Setup and inside the capture, so a getter that loaded or announced the
  // file again would print a second success line.
  channels_.getCommonLog();
  channels_.getWubLog();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Load logs_config.xml success.\n");
  channels_.logger().info("to common");
  channels_.jovLogger().info("to jov");
  channels_.wubLogger().info("to wub");
  EXPECT_EQ(dir_.read("c.log"), "to common\n");
  EXPECT_EQ(dir_.read("j.log"), "to jov\n");
  EXPECT_EQ(dir_.read("w.log"), "to wub\n");
}

TEST_F(ChannelSetup, StopsAtTheFirstChannelThatFails) {
  // jov missing: common works, jov and wub stay disabled although wub is valid.
  dir_.write("logs_config.xml", "<l><common>" + logLine("c.log") + "</common><wub>" + logLine("w.log") + "</wub></l>");
  ::testing::internal::CaptureStderr();
  channels_.Setup();
  std::string err = ::testing::internal::GetCapturedStderr();
  channels_.logger().info("c");
  // A disabled channel still has a logger that can be called; the line is simply dropped.
  channels_.jovLogger().info("j");
  channels_.wubLogger().info("w");
  EXPECT_EQ(dir_.read("c.log"), "c\n");
  // The text for wub is valid, so a missing w.log shows that set-up stopped before building it.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("w.log")));
  // One date-stamped line: "YYYY/MM/DD HH:MM:SS <reason>".
  EXPECT_EQ(testsupport::countOf(err, "\n"), 1u);
  // Guards the indexing and the substr(19) below. The stamp "YYYY/MM/DD HH:MM:SS" is 19
  // characters, so the rest starts at the space before the reason.
  ASSERT_GE(err.size(), 20u);
  EXPECT_EQ(err[4], '/');
  EXPECT_EQ(err[7], '/');
  EXPECT_EQ(err[10], ' ');
  EXPECT_EQ(err[13], ':');
  EXPECT_EQ(err.substr(19), " empty logger configuration\n");
}

TEST_F(ChannelSetup, MissingFileDisablesEverything) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  channels_.Setup();
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  // The whole output is compared, so the failure may be printed just once: the common channel
  // fails and the other two are not tried.
  EXPECT_EQ(out, "Load logs_config.xml failed, error is: open " + dir_.path() +
                     "/logs_config.xml: No such file or directory.\n");
  EXPECT_EQ(testsupport::countOf(err, "\n"), 1u);
  EXPECT_FALSE(channels_.logger().shouldLog(platform::LogLevel::critical));
  EXPECT_FALSE(channels_.wubLogger().shouldLog(platform::LogLevel::critical));
}

TEST_F(ChannelSetup, MalformedFileIsReportedForEveryGetterCall) {
  dir_.write("logs_config.xml", "<l><common>" + logLine("c.log") + "</common><jov>");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  channels_.Setup();
  ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  // common decoded before the failure still builds; jov fails and stops the rest.
  EXPECT_EQ(testsupport::countOf(out, "Parse logs_config.xml failed, error is: "), 2u) << out;
  channels_.logger().info("still works");
  EXPECT_EQ(dir_.read("c.log"), "still works\n");
}

// Log files are opened as the readers open files: never blocking, regular
// files only. Anything else costs the channel, with the reason on standard
// error, and start-up goes on.
TEST_F(ChannelSetup, ALogPathThatIsNotARegularFileRejectsTheChannelAtOnce) {
  // A blocking open for writing would wait here for a reader that never comes, so a sink that
  // opened the FIFO in the ordinary way would hang the test.
  ASSERT_EQ(::mkfifo(dir_.file("fifo.log").c_str(), 0600), 0);
  std::filesystem::create_directories(dir_.file("dir.log"));
  // A link at the path, to a file it would otherwise append to.
  const std::string decoy = dir_.write("decoy", "");
  std::filesystem::create_symlink(decoy, dir_.file("link.log"));
  // Each path goes into the jov slot between two valid channels, once for each kind of sink.
  // /dev/zero takes writes without an error, so only a look at the file type can refuse it.
  const std::pair<std::string, std::string> cases[] = {
      {dir_.file("fifo.log"), "is a FIFO"},
      {dir_.file("dir.log"), "is a directory"},
      {dir_.file("link.log"), "is a symbolic link"},
      {"/dev/zero", "is a character device"},
  };
  for (const auto& [path, reason] : cases) {
    for (const char* kind : {"file", "rotating_file"}) {
      logs::Channels channels(dir_.path());  // a fresh agent's channels each time
      std::string bad = std::string("sinks = ") + kind + "; mode = sync; path = " + path;
      dir_.write("logs_config.xml", "<l><common>" + logLine("c.log") + "</common><jov>" + bad + "</jov><wub>" +
                                        logLine("w.log") + "</wub></l>");
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      channels.Setup();
      std::string err = ::testing::internal::GetCapturedStderr();
      ::testing::internal::GetCapturedStdout();
      ASSERT_GE(err.size(), 20u) << path;
      EXPECT_EQ(err.substr(19), " cannot open log file: open " + path + ": " + reason + "\n") << kind;
      // Common was built before the bad channel and keeps working; wub is valid but comes after it
      // and stays off.
      EXPECT_TRUE(channels.logger().shouldLog(platform::LogLevel::info));
      EXPECT_FALSE(channels.jovLogger().shouldLog(platform::LogLevel::critical)) << path;
      EXPECT_FALSE(channels.wubLogger().shouldLog(platform::LogLevel::critical)) << path;
    }
  }
  // The decoy started empty, so any byte in it would have come through the link.
  EXPECT_EQ(std::filesystem::file_size(decoy), 0u);
}

TEST(LogFiles, RotatingFilesRollOverAndKeepMaxFiles) {
  TempDir dir;
  std::string path = dir.file("app.log");
  auto l = platform::buildLogger(
      "r", "sinks = rotating_file; path = " + path + "; max_size = 20; max_files = 2; mode = sync; pattern = %v");
  ASSERT_TRUE(l.has_value()) << l.error().message();
  // With the newline the lines take 11, 12, 11 and 12 bytes. Any two neighbours add up to 23, over
  // the limit of 20, so each line after the first starts a new file. max_files counts the rolled
  // files besides app.log, so after the fourth line "first line" has been dropped.
  for (const char* line : {"first line", "second line", "third line", "fourth line"}) (*l)->info(line);
  EXPECT_EQ(dir.read("app.log"), "fourth line\n");
  EXPECT_EQ(dir.read("app.1.log"), "third line\n");
  EXPECT_EQ(dir.read("app.2.log"), "second line\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("app.3.log")));
}

TEST(LogFiles, DailyFilesCarryTheDate) {
  TempDir dir;
  auto l =
      platform::buildLogger("d", "sinks = daily_file; path = " + dir.file("day.log") + "; mode = sync; pattern = %v");
  ASSERT_TRUE(l.has_value()) << l.error().message();
  (*l)->info("today");
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char name[32];
  // The date is the local one and goes before the extension, as in day_2024-01-31.log: 18
  // characters, which fit the buffer with the closing zero.
  std::strftime(name, sizeof name, "day_%Y-%m-%d.log", &tm);
  EXPECT_EQ(dir.read(name), "today\n");
}

// A plain file sink naming standard output writes to the stream itself.
TEST(LogFiles, StandardOutputByNameIsTheStdoutSink) {
  for (const char* path : {"/dev/stdout", "/proc/self/fd/1"}) {
    // Built before the capture starts, and that matters: the capture redirects descriptor 1. A
    // sink that had opened the path as a file of its own would still write to the earlier target,
    // and the captured text would be empty.
    auto l = platform::buildLogger("o", std::string("sinks = file; mode = sync; pattern = [o] %v; path = ") + path);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    ::testing::internal::CaptureStdout();
    (*l)->info("to standard output");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[o] to standard output\n") << path;
  }
}
