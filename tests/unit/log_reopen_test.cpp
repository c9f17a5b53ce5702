// Outside log rotation: after the file is moved away, reopening the log
// files sends later lines to a new file at the configured path. A test
// file of its own: the reopen reaches every log file of the process.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/log.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// One directory for the whole program: every reopen reaches the files of
// the tests before, and must not bring back a directory already removed.
const testsupport::TempDir& logDir() {
  static testsupport::TempDir dir;
  return dir;
}

TEST(ReopenLogFiles, LinesAfterARenameGoToANewFileAtThePath) {
  const testsupport::TempDir& dir = logDir();
  struct Case {
    std::string kind, mode;
  };
  for (const Case& c : {Case{"file", "sync"}, Case{"rotating_file", "sync"}, Case{"file", "async"}}) {
    SCOPED_TRACE(c.kind + " " + c.mode);
    std::string path = dir.file(c.kind + "-" + c.mode + ".log");
    auto log = platform::buildLogger("r-" + c.kind + c.mode,
                                     "sinks = " + c.kind + "; path = " + path + "; pattern = %v; mode = " + c.mode);
    ASSERT_TRUE(log.has_value()) << log.error().message();
    (*log)->info("before");
    platform::flushAllLoggers();
    ASSERT_EQ(std::rename(path.c_str(), (path + ".old").c_str()), 0);
    // Still the old file until reopened, as with any outside rotation.
    (*log)->info("moved");
    platform::flushAllLoggers();
    ASSERT_TRUE(platform::reopenLogFiles().has_value());
    (*log)->info("after");
    platform::flushAllLoggers();
    EXPECT_EQ(testsupport::slurp(path + ".old"), "before\nmoved\n");
    EXPECT_EQ(testsupport::slurp(path), "after\n");
  }
}

TEST(ReopenLogFiles, AFileThatCannotBeOpenedIsReportedAndTriedAgainWithTheNextLine) {
  const testsupport::TempDir& dir = logDir();
  std::string path = dir.file("blocked.log");
  auto log = platform::buildLogger("blocked", "sinks = file; path = " + path + "; pattern = %v; mode = sync");
  ASSERT_TRUE(log.has_value()) << log.error().message();
  ASSERT_EQ(std::rename(path.c_str(), (path + ".old").c_str()), 0);
  // A directory where the file was: the reopen fails and says which.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto reopened = platform::reopenLogFiles();
  ASSERT_FALSE(reopened.has_value());
  EXPECT_NE(reopened.error().message().find("blocked.log"), std::string::npos) << reopened.error().message();
  ::rmdir(path.c_str());
  (*log)->info("back");
  platform::flushAllLoggers();
  EXPECT_EQ(testsupport::slurp(path), "back\n");
}

// A link put where the file was, after an outside rotation: the agent
// (perhaps root) must not append to the file it points at.
TEST(ReopenLogFiles, ALinkAtThePathIsRefusedAndItsTargetLeftAsItWas) {
  const testsupport::TempDir& dir = logDir();
  std::string path = dir.file("linked.log");
  auto log = platform::buildLogger("linked", "sinks = file; path = " + path + "; pattern = %v; mode = sync");
  ASSERT_TRUE(log.has_value()) << log.error().message();
  ASSERT_EQ(std::rename(path.c_str(), (path + ".old").c_str()), 0);
  const std::string decoy = dir.write("decoy", "untouched\n");
  ASSERT_EQ(::symlink(decoy.c_str(), path.c_str()), 0);
  auto reopened = platform::reopenLogFiles();
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error().message(), "open " + path + ": is a symbolic link");
  (*log)->info("not for the decoy");
  platform::flushAllLoggers();
  EXPECT_EQ(testsupport::slurp(decoy), "untouched\n");
  ::unlink(path.c_str());
  (*log)->info("back");
  platform::flushAllLoggers();
  EXPECT_EQ(testsupport::slurp(path), "back\n");
}

}  // namespace
