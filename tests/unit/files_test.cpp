// The one bounded file reader: only regular files, never a blocking open,
// never more than the limit in memory.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

using platform::ReadExtent;
using platform::readFile;

TEST(ReadFile, ReadsARegularFileWholeAndByFirstLine) {
  testsupport::TempDir d;
  std::string p = d.write("f", "one\ntwo\n");
  EXPECT_EQ(readFile(p).value(), "one\ntwo\n");
  EXPECT_EQ(readFile(p, ReadExtent::firstLine).value(), "one");
  EXPECT_EQ(readFile(d.write("e", "")).value(), "");
}

TEST(ReadFile, MissingAndForbiddenFilesAreOpenFailuresWithTheSystemsReason) {
  testsupport::TempDir d;
  auto missing = readFile(d.file("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), platform::ErrorKind::notOpened);
  EXPECT_EQ(missing.error().message(), "open " + d.file("nope") + ": No such file or directory");
  if (::geteuid() != 0) {  // root reads anything
    std::string p = d.write("secret", "x");
    ::chmod(p.c_str(), 0);
    auto denied = readFile(p);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind(), platform::ErrorKind::notOpened);
    EXPECT_EQ(denied.error().message(), "open " + p + ": Permission denied");
  }
}

TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  testsupport::TempDir d;
  std::string fifo = d.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sock = d.file("sock");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  d.write("dir/x", "");
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {fifo, "is a FIFO"},
      {d.file("dir"), "is a directory"},
      {"/dev/null", "is a character device"},
      {"/dev/zero", "is a character device"},
  };
  for (const auto& c : cases) {
    for (auto extent : {ReadExtent::wholeFile, ReadExtent::firstLine}) {
      auto r = readFile(c.path, extent);
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().kind(), platform::ErrorKind::other) << c.path;
      EXPECT_EQ(r.error().message(), "open " + c.path + ": " + c.reason);
    }
  }
  // A socket cannot even be opened: the system's reason stands.
  auto r = readFile(sock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), platform::ErrorKind::notOpened);
  ::close(s);
}

TEST(ReadFile, StopsAtTheLimitAndNamesIt) {
  testsupport::TempDir d;
  std::string p = d.write("big", std::string(100, 'a') + "\n" + std::string(100, 'b'));
  auto whole = readFile(p, ReadExtent::wholeFile, 150);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind(), platform::ErrorKind::other);
  EXPECT_EQ(whole.error().message(), "read " + p + ": larger than 150 bytes");
  EXPECT_EQ(readFile(p, ReadExtent::wholeFile, 201).value().size(), 201u);  // exactly the limit is fine
  // The limit counts the line only, when only the first line is wanted.
  EXPECT_EQ(readFile(p, ReadExtent::firstLine, 100).value(), std::string(100, 'a'));
  EXPECT_FALSE(readFile(p, ReadExtent::firstLine, 99));
}

TEST(ReadFile, AnEndlessRegularFileEndsAtTheLimit) {
  // /proc/self/... files are regular; a huge sparse file stands in for one
  // that never ends.
  testsupport::TempDir d;
  std::string p = d.write("sparse", "");
  ASSERT_EQ(::truncate(p.c_str(), off_t{1} << 40), 0);
  auto r = readFile(p, ReadExtent::firstLine, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + p + ": larger than 1048576 bytes");
}

TEST(OpenForAppend, AppendsToARegularFileAndCreatesAMissingOne) {
  testsupport::TempDir d;
  std::string p = d.write("log", "old\n");
  for (const std::string& path : {p, d.file("new")}) {
    auto f = platform::openForAppend(path);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(::write(f->get(), "line\n", 5), 5);
  }
  EXPECT_EQ(d.read("log"), "old\nline\n");
  EXPECT_EQ(d.read("new"), "line\n");
  auto emptied = platform::openForAppend(p, /*truncate=*/true);
  ASSERT_TRUE(emptied);
  EXPECT_EQ(d.read("log"), "");
}

// A FIFO with no reader would block a plain open for writing for ever; one
// with a reader would take the lines. Both are refused at once, as are a
// directory and devices.
TEST(OpenForAppend, RefusesWhatIsNotARegularFileWithoutBlocking) {
  testsupport::TempDir d;
  std::string lonely = d.file("lonely");
  std::string read = d.file("read");
  ASSERT_EQ(::mkfifo(lonely.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(read.c_str(), 0600), 0);
  int reader = ::open(read.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  d.write("dir/x", "");
  const std::pair<std::string, std::string> cases[] = {
      {lonely, "is a FIFO"},
      {read, "is a FIFO"},
      {d.file("dir"), "is a directory"},
      {"/dev/zero", "is a character device"},
      {"/dev/full", "is a character device"},
  };
  for (const auto& [path, reason] : cases) {
    for (bool truncate : {false, true}) {
      auto f = platform::openForAppend(path, truncate);
      ASSERT_FALSE(f) << path;
      EXPECT_EQ(f.error().kind(), platform::ErrorKind::other) << path;
      EXPECT_EQ(f.error().message(), "open " + path + ": " + reason);
    }
  }
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0);  // nothing was written into it
  ::close(reader);
}

// The mask the test process had, put back however a test ends.
class RestoreUmask {
 public:
  RestoreUmask() : saved_(::umask(022)) { ::umask(saved_); }
  ~RestoreUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(ForbidWorldWritable, AddsOthersWriteToWhateverMaskIsInherited) {
  RestoreUmask restore;
  const std::pair<mode_t, mode_t> cases[] = {
      {000, 002}, {002, 002}, {022, 022}, {027, 027}, {077, 077}, {070, 072}, {0777, 0777},
  };
  for (auto [inherited, want] : cases) {
    ::umask(inherited);
    EXPECT_EQ(platform::forbidWorldWritable(), want) << std::oct << inherited;
    mode_t inForce = ::umask(inherited);
    EXPECT_EQ(inForce, want) << std::oct << inherited;
  }
}

}  // namespace
