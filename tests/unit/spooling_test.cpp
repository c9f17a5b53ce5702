/*
 * Checks where the spool directory lands, when opening yields no spool at all, and how an open
 * spool holds to its limits on size and age. The path rule is tested alone as a plain function;
 * the other tests go through a fixture that opens a spool inside a temporary directory, with a
 * fake clock and a logger that records its lines. Log lines are compared whole, so a changed
 * wording, level or number of lines fails a test just as a wrong result does.
 */
#include "jov/service/spooling.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/capture_logger.h"
#include "support/fake_time.h"
#include "support/temp_dir.h"

namespace {

using platform::LogLevel;
using testsupport::LogLine;

// The temporary directory matters only when no Dir is given. A relative Dir is joined to the
// working directory without being normalised: "./spool" below /etc/agent stays /etc/agent/./spool.
TEST(SpoolDirectory, AbsoluteAsItStandsRelativeBelowTheWorkingDirectoryMissingInTheTemporaryOne) {
  struct Case {
    const char* dir;
    const char* tmpHome;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"/var/spool/agent", "/opt/agent/.tmp", "/var/spool/agent"},
      {"/var/spool/agent", "", "/var/spool/agent"},
      {"spool", "/opt/agent/.tmp", "/etc/agent/spool"},
      {"data/spool", "", "/etc/agent/data/spool"},
      {"./spool", "/opt/agent/.tmp", "/etc/agent/./spool"},
      {"", "/opt/agent/.tmp", "/opt/agent/.tmp/spool"},
      {"", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::spoolDirectory(c.dir, c.tmpHome, "/etc/agent"), c.want)
        << "Dir \"" << c.dir << "\", tmp \"" << c.tmpHome << "\"";
}

class OpenSpooling : public ::testing::Test {
 protected:
  // The fixture's own directory is passed as the working directory, so a relative Dir such as
  // "queue" ends up in dir.file("queue"). Tests hold the result in a local, which is destroyed
  // before the clock and the log it was opened with.
  std::unique_ptr<service::Spooling> open(const std::optional<jov::config::SpoolConfig>& settings,
                                          const std::string& tmpHome) {
    return service::openSpooling(settings, tmpHome, dir.path(), clock, log);
  }
  testsupport::TempDir dir;
  testsupport::FakeTime clock{testsupport::utcTime(2026, 12, 15, 10, 0, 0)};
  testsupport::CaptureLogger log;
};

TEST_F(OpenSpooling, NoneWithoutSettingsAndNoLine) {
  EXPECT_EQ(open(std::nullopt, dir.file("tmp")), nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(OpenSpooling, OffWhenItsDirectoryIsNotKnown) {
  EXPECT_EQ(open(jov::config::SpoolConfig{}, ""), nullptr);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{LogLevel::error,
                                                "Spool off: the agent's temporary directory is not known and "
                                                "conf_jov.json names no Spool Dir"}}));
}

// A shared directory named as the spool's is neither taken nor changed.
TEST_F(OpenSpooling, OffWithOneLineWhenItsDirectoryIsShared) {
  const std::string shared = dir.file("shared");
  std::filesystem::create_directory(shared);
  // The mode is set by chmod because the one given at creation is narrowed by the umask, which
  // could leave the directory closed to others.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  jov::config::SpoolConfig settings;
  settings.Dir = shared;
  EXPECT_EQ(open(settings, dir.file("tmp")), nullptr);
  EXPECT_EQ(
      log.lines(),
      (std::vector<LogLine>{{LogLevel::error, "Spool off: open " + shared +
                                                  ": others may write to it (mode 1777); the agent keeps its files "
                                                  "only in a directory no one else may write to"}}));
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  // The mask drops the file type bits but keeps the sticky bit, so a change to any permission
  // would show.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST_F(OpenSpooling, OnDiskWhereTheSettingsSayWithinTheirBounds) {
  jov::config::SpoolConfig settings;
  settings.Dir = "queue";
  settings.MaxMB = 0.0625;  // 64 KiB
  settings.MaxAgeHours = 1.5;
  auto spooling = open(settings, dir.file("tmp"));
  ASSERT_NE(spooling, nullptr);
  const std::string where = dir.file("queue");
  EXPECT_EQ(spooling->where(), where);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{LogLevel::info, "Spool on: " + where +
                                                                    " keeps at most 0.0625 MB of samples, none older "
                                                                    "than 1.5 hours"}}));
  log.clear();
  // Ages are counted from the fake clock. The limit of 1.5 hours is 90 minutes, so a sample
  // collected 91 minutes ago is just past it.
  const std::int64_t now = platform::wholeSecondMillis(clock.now());
  // Older than an hour and a half by collection time: dropped on the way.
  ASSERT_TRUE(spooling->keep(now - std::int64_t{91} * 60 * 1000, "old"));
  ASSERT_TRUE(spooling->keep(now, std::string(60000, 'x')));
  // Keeping the old sample still returned true; its loss shows only in this count.
  EXPECT_EQ(spooling->takeDropped().byAge, 1u);
  EXPECT_EQ(spooling->holding().entries, 1u);
  // Larger than 64 KiB could never fit: refused, and said once.
  EXPECT_FALSE(spooling->keep(now, std::string(70000, 'x')));
  // The second refusal must add no line, so the comparison below finds one error for two failed
  // calls.
  EXPECT_FALSE(spooling->keep(now, std::string(70000, 'x')));
  EXPECT_EQ(
      log.lines(),
      (std::vector<LogLine>{{LogLevel::error, "Spool " + where +
                                                  " cannot be written, samples the service does not take are lost "
                                                  "until it can: spool entry of 70000 bytes: does not fit within "
                                                  "65536 bytes"}}));
  // One entry that fits ends the failure, and the recovery is logged once at info level.
  ASSERT_TRUE(spooling->keep(now, "small"));
  EXPECT_EQ(log.lines().back(), (LogLine{LogLevel::info, "Spool " + where + " works again"}));
  EXPECT_TRUE(std::filesystem::is_directory(where));
}

}  // namespace
