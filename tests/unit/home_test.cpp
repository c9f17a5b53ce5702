/*
 * Checks how the agent finds its home directory and prepares the .tmp directory in it. cleanPath
 * and dirOf work on the text of a path, lookPath searches a PATH-like list, and CreateDir makes
 * one directory level. findHome joins them: it locates the program from argv[0], takes its
 * directory as the home and creates .tmp there. If the lookup fails it falls back to the current
 * directory, and a failed creation does not stop it.
 */
#include "upgrade/home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/capture_logger.h"
#include "support/temp_dir.h"
#include "utils/createdir.h"

using testsupport::TempDir;

TEST(CleanPath, Table) {
  // The work is on text alone; none of these paths need to exist. In a/../.. the first .. cancels
  // a and the second has nothing left to cancel, so it stays and the result is "..". In a rooted
  // path such a .. is dropped, because nothing lies above /.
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
  // A name without a slash lies in ".", and an empty path gives the same. The result is cleaned,
  // so bin//agent gives bin and not bin/.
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
  // chmod sets the exact mode, since the mode given at creation would be cut by the process's
  // umask.
  auto exe = [&](const std::string& rel, mode_t mode) {
    std::string p = d.write(rel, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
    return p;
  };
  exe("one/agent", 0644);  // not executable: skipped
  std::string two = exe("two/agent", 0755);
  exe("three/agent", 0755);
  std::filesystem::create_directories(d.file("dir/agent"));  // a directory named like it

  // The first three elements are passed over for different reasons: no such directory, a directory
  // named agent, and a file without execute permission. Both two and three would do, and the
  // earlier one wins.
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
  // A path given with a slash comes back as written, with its .. still in it, unlike the result of
  // a search.
  EXPECT_EQ(upgrade::lookPath(d.file("two/../two/agent"), ""), d.file("two/../two/agent"));

  // An empty element stands for the current directory; the result is cleaned.
  testsupport::ScopedCwd cwd(d.file("three"));
  // The leading colon makes an empty first element. The current directory is three, so its agent
  // is found before the one in two, and ./agent is cleaned to agent.
  EXPECT_EQ(upgrade::lookPath("agent", ":" + d.file("two")), "agent");
  EXPECT_EQ(upgrade::lookPath("agent", d.file("one") + "::"), "agent");
}

TEST(CreateDir, ExistingEntryOfAnyKindIsSuccess) {
  testsupport::CapturedChannels logs;
  TempDir d;
  std::string file = d.write(".tmp", "not a directory");
  // Only the presence of an entry counts, so a regular file passes too and is left as it was.
  EXPECT_TRUE(utils::CreateDir(file, *logs.common).has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_TRUE(utils::CreateDir(d.path(), *logs.common).has_value());
  EXPECT_TRUE(logs.common->lines().empty());
}

TEST(CreateDir, CreatesOneLevelWithUmask) {
  testsupport::CapturedChannels logs;
  TempDir d;
  // The mask belongs to the whole process. It is set so that the mode is known (0777 & ~022 =
  // 0755) and put back before the first check, so a failing assertion cannot leave it changed.
  mode_t old = ::umask(022);
  auto made = utils::CreateDir(d.file(".tmp"), *logs.common);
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
  auto made = utils::CreateDir(target, *logs.common);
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
// argv0 is taken by value because argv needs writable characters that last through the call. The
// list ends with a null pointer as in main, and the search path is passed in, so the real PATH
// plays no part.
upgrade::Home runSetup(std::string argv0, platform::Logger& log, const std::string& pathEnv = "") {
  char* argv[] = {argv0.data(), nullptr};
  return upgrade::findHome(1, argv, pathEnv, log);
}
}  // namespace

TEST(AgentHome, FromAnAbsoluteProgramPath) {
  testsupport::CapturedChannels logs;
  TempDir d;
  auto home = runSetup(makeExe(d, "opt/agent/bin/agent"), *logs.common);
  EXPECT_EQ(home.agentHome, d.file("opt/agent/bin"));
  EXPECT_EQ(home.agentTmpHome, d.file("opt/agent/bin/.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(d.file("opt/agent/bin/.tmp")));
  // Second start: .tmp exists, nothing logged.
  runSetup(d.file("opt/agent/bin/agent"), *logs.common);
  EXPECT_TRUE(logs.common->lines().empty());
}

TEST(AgentHome, FromPathSearchAndFailedLookups) {
  testsupport::CapturedChannels logs;
  TempDir d;
  makeExe(d, "usr/local/bin/agentx");
  const std::string path = d.file("empty") + ":" + d.file("usr/local/bin");
  // A bare name goes through the search. The first element does not exist and is skipped.
  EXPECT_EQ(runSetup("agentx", *logs.common, path).agentHome, d.file("usr/local/bin"));

  // The home found relative to the working directory is what is tested.
  testsupport::ScopedCwd cwd(d.path());
  auto home = runSetup("not-on-path", *logs.common, path);
  EXPECT_EQ(home.agentHome, ".");
  // The home and /.tmp are joined without cleaning, which is why the ./ stays.
  EXPECT_EQ(home.agentTmpHome, "./.tmp");
  EXPECT_TRUE(std::filesystem::is_directory(d.file(".tmp")));

  // No argument vector at all.
  EXPECT_EQ(upgrade::findHome(0, nullptr, path, *logs.common).agentHome, ".");
  EXPECT_TRUE(logs.common->lines().empty());
}

TEST(AgentHome, FailedCreationIsLoggedTwiceAndStartUpGoesOn) {
  testsupport::CapturedChannels logs;
  TempDir d;
  std::string exe = makeExe(d, "home/agent");
  // A dangling symbolic link: nothing is found at the path, yet mkdir fails.
  std::filesystem::create_symlink(d.file("nowhere"), d.file("home/.tmp"));
  auto home = runSetup(exe, *logs.common);
  std::string line = "Create agent tmp dir failed, err:mkdir " + d.file("home/.tmp") + ": File exists";
  // CreateDir writes one such line per failed call, but a start-up leaves two equal ones, and both
  // are expected.
  EXPECT_EQ(logs.common->texts(), (std::vector<std::string>{line, line}));
  // The home is still returned when its .tmp could not be made.
  EXPECT_EQ(home.agentHome, d.file("home"));
}
