#include "upgrade/home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/capture_logger.h"
#include "support/temp_dir.h"
#include "utils/createdir.h"

using testsupport::TempDir;

TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {".", "."},
      {"/", "/"},          {"//", "/"},
      {"a/b", "a/b"},      {"a//b///c", "a/b/c"},
      {"a/b/", "a/b"},     {"/a/./b/.", "/a/b"},
      {"a/b/../c", "a/c"}, {"a/..", "."},
      {"../a", "../a"},    {"../../a/../b", "../../b"},
      {"a/../..", ".."},   {"/..", "/"},
      {"/../a/..", "/"},   {"/opt/agent/bin/", "/opt/agent/bin"},
      {"./", "."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(upgrade::cleanPath(in), want) << "'" << in << "'";
}

TEST(DirOf, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/agent/bin/agent", "/opt/agent/bin"},
      {"./agent", "."},
      {"agent", "."},
      {"", "."},
      {"/agent", "/"},
      {"bin//agent", "bin"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(upgrade::dirOf(in), want) << "'" << in << "'";
}

TEST(LookPath, FindsExecutablesOnlyAndHonoursPathOrder) {
  TempDir d;
  auto exe = [&](const std::string& rel, mode_t mode) {
    std::string p = d.write(rel, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
    return p;
  };
  exe("one/agent", 0644);  // not executable: skipped
  std::string two = exe("two/agent", 0755);
  exe("three/agent", 0755);
  std::filesystem::create_directories(d.file("dir/agent"));  // a directory named like it

  std::string path =
      d.file("missing") + ":" + d.file("dir") + ":" + d.file("one") + ":" + d.file("two") + ":" + d.file("three");
  EXPECT_EQ(upgrade::lookPath("agent", path), two);
  EXPECT_EQ(upgrade::lookPath("agent", d.file("one")), "");
  EXPECT_EQ(upgrade::lookPath("nothing", path), "");
  EXPECT_EQ(upgrade::lookPath("", path), "");

  // A path with '/' is used as is, if it is an executable non-directory.
  EXPECT_EQ(upgrade::lookPath(two, ""), two);
  EXPECT_EQ(upgrade::lookPath(d.file("one/agent"), ""), "");
  EXPECT_EQ(upgrade::lookPath(d.file("dir/agent"), ""), "");
  EXPECT_EQ(upgrade::lookPath(d.file("two/../two/agent"), ""), d.file("two/../two/agent"));

  // An empty element stands for the current directory; the result is cleaned.
  testsupport::ScopedCwd cwd(d.file("three"));
  EXPECT_EQ(upgrade::lookPath("agent", ":" + d.file("two")), "agent");
  EXPECT_EQ(upgrade::lookPath("agent", d.file("one") + "::"), "agent");
}

TEST(CreateDir, ExistingEntryOfAnyKindIsSuccess) {
  testsupport::CapturedChannels logs;
  TempDir d;
  std::string file = d.write(".tmp", "not a directory");
  EXPECT_TRUE(utils::CreateDir(file).has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_TRUE(utils::CreateDir(d.path()).has_value());
  EXPECT_TRUE(logs.common->lines().empty());
}

TEST(CreateDir, CreatesOneLevelWithUmask) {
  testsupport::CapturedChannels logs;
  TempDir d;
  mode_t old = ::umask(022);
  auto made = utils::CreateDir(d.file(".tmp"));
  ::umask(old);
  EXPECT_TRUE(made.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(d.file(".tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(logs.common->lines().empty());
}

TEST(CreateDir, FailureIsReturnedAndLogged) {
  testsupport::CapturedChannels logs;
  TempDir d;
  std::string target = d.file("no/such/parent/.tmp");  // parents are not created
  auto made = utils::CreateDir(target);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "mkdir " + target + ": No such file or directory");
  EXPECT_EQ(logs.common->texts(),
            std::vector<std::string>{"Create agent tmp dir failed, err:" + made.error().message()});
  EXPECT_EQ(logs.common->lines()[0].level, platform::LogLevel::error);
}

namespace {
std::string makeExe(const TempDir& d, const std::string& rel) {
  std::string p = d.write(rel, "#!/bin/sh\n");
  ::chmod(p.c_str(), 0755);
  return p;
}
void runSetup(std::string argv0) {
  char* argv[] = {argv0.data(), nullptr};
  upgrade::Setup(1, argv);
}
}  // namespace

TEST(AgentHome, FromAnAbsoluteProgramPath) {
  testsupport::CapturedChannels logs;
  TempDir d;
  runSetup(makeExe(d, "opt/agent/bin/agent"));
  EXPECT_EQ(upgrade::AgentHome(), d.file("opt/agent/bin"));
  EXPECT_EQ(upgrade::AgentTmpHome(), d.file("opt/agent/bin/.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(d.file("opt/agent/bin/.tmp")));
  // Second start: .tmp exists, nothing logged.
  runSetup(d.file("opt/agent/bin/agent"));
  EXPECT_TRUE(logs.common->lines().empty());
}

TEST(AgentHome, FromPathSearchAndFailedLookups) {
  testsupport::CapturedChannels logs;
  TempDir d;
  makeExe(d, "usr/local/bin/agentx");
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (d.file("empty") + ":" + d.file("usr/local/bin")).c_str(), 1);
  runSetup("agentx");
  EXPECT_EQ(upgrade::AgentHome(), d.file("usr/local/bin"));

  testsupport::ScopedCwd cwd(d.path());
  runSetup("not-on-path");
  EXPECT_EQ(upgrade::AgentHome(), ".");
  EXPECT_EQ(upgrade::AgentTmpHome(), "./.tmp");
  EXPECT_TRUE(std::filesystem::is_directory(d.file(".tmp")));

  upgrade::Setup(0, nullptr);  // no argument vector at all
  EXPECT_EQ(upgrade::AgentHome(), ".");
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_TRUE(logs.common->lines().empty());
}

TEST(AgentHome, FailedCreationIsLoggedTwiceAndStartUpGoesOn) {
  testsupport::CapturedChannels logs;
  TempDir d;
  std::string exe = makeExe(d, "home/agent");
  // A dangling symbolic link: nothing is found at the path, yet mkdir fails.
  std::filesystem::create_symlink(d.file("nowhere"), d.file("home/.tmp"));
  runSetup(exe);
  std::string line = "Create agent tmp dir failed, err:mkdir " + d.file("home/.tmp") + ": File exists";
  EXPECT_EQ(logs.common->texts(), (std::vector<std::string>{line, line}));
  EXPECT_EQ(upgrade::AgentHome(), d.file("home"));
}
