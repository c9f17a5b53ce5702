#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "jov/spool/format.h"
#include "jov/spool/spool.h"
#include "support/capture_logger.h"
#include "support/fake_time.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using spool::DiskStore;
using spool::Entry;
using spool::Limits;
using testsupport::CaptureLogger;
using testsupport::FakeTime;
using testsupport::TempDir;

const platform::WallTime kNow = testsupport::utcTime(2026, 12, 15, 12, 0, 0);

std::int64_t msAt(platform::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// An upload body of about the size the reporter posts.
std::string bodyFor(int i) {
  std::string b =
      "[{\"metric\":{\"namespace\":\"SYS.JOV\",\"metric_name\":\"cpu_usage\"},\"n\":" + std::to_string(i) + "}";
  while (b.size() < 1500) b += ",{\"pad\":\"" + std::to_string(i) + "\"}";
  return b + "]";
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Takes every entry out of the store, oldest first.
std::vector<Entry> drain(DiskStore& s) {
  std::vector<Entry> out;
  while (auto e = s.oldest()) {
    out.push_back(*e);
    EXPECT_TRUE(s.remove(*e));
    if (out.size() > 100000) break;
  }
  return out;
}

std::vector<std::uint64_t> idsOf(const std::vector<Entry>& entries) {
  std::vector<std::uint64_t> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

struct Fixture {
  TempDir tmp;
  std::string dir = tmp.file("spool");
  FakeTime time{kNow};
  CaptureLogger log;
  Limits limits;

  std::unique_ptr<DiskStore> open() { return std::make_unique<DiskStore>(dir, limits, time, log); }
  std::string fileOf(std::uint64_t id) const { return dir + "/" + spool::entryFileName(id); }
};

TEST(SpoolFormat, EncodedEntryDecodesToItself) {
  for (const std::string& body : {std::string(), std::string("x"), bodyFor(7), std::string(3, '\0')}) {
    Entry e{42, -1234567, body};
    auto back = spool::decodeEntry(spool::encodeEntry(e));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->id, 42u);
    EXPECT_EQ(back->collectTime, -1234567);
    EXPECT_EQ(back->body, body);
  }
}

TEST(SpoolFormat, Crc32cMatchesTheKnownCheckValue) { EXPECT_EQ(spool::crc32c("123456789"), 0xE3069283u); }

TEST(SpoolFormat, RejectsWhatIsNotAWholeEntry) {
  const std::string good = spool::encodeEntry(Entry{3, 60000, "body"});
  std::string longer = good + "x";
  std::string hugeLength = good;
  hugeLength[7] = '\x7f';  // body length far over the cap
  struct Case {
    std::string bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", "torn: 0 of 28 header bytes"},
      {good.substr(0, 27), "torn: 27 of 28 header bytes"},
      {good.substr(0, 30), "torn: 2 of 4 body bytes"},
      {"XPL1" + good.substr(4), "not a spool entry (bad magic)"},
      {longer, "1 bytes after a body of 4"},
      {hugeLength, "body length 2130706436 over the cap of 4194304"},
  };
  for (const auto& c : cases) {
    auto r = spool::decodeEntry(c.bytes);
    ASSERT_FALSE(r) << c.reason;
    EXPECT_EQ(r.error().message(), c.reason);
  }
}

TEST(SpoolFormat, FileNamesAreExactlyTheStoresOwn) {
  EXPECT_EQ(spool::entryFileName(0x2a), "000000000000002a.entry");
  EXPECT_EQ(spool::entryIdOf("000000000000002a.entry"), 0x2au);
  for (const char* name :
       {"000000000000002A.entry", "00000000000002a.entry", "000000000000002a.entry~", "0000000000000000.entry",
        "4000000000000000.entry", "../00000000002a.entry", "000000000000002a.entr", "x00000000000002a.entry"})
    EXPECT_FALSE(spool::entryIdOf(name)) << name;
  EXPECT_TRUE(spool::isTempFileName(spool::tempFileName(9)));
  EXPECT_FALSE(spool::isTempFileName(spool::entryFileName(9)));
}

TEST(SpoolStore, GivesEntriesBackOldestFirstAndForgetsRemovedOnes) {
  Fixture f;
  auto s = f.open();
  EXPECT_FALSE(s->oldest());
  EXPECT_FALSE(fs::exists(f.dir)) << "made on the first write only";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->append(msAt(kNow) - 60000LL * (3 - i), bodyFor(i)));
  EXPECT_EQ(s->holding().entries, 3u);
  EXPECT_GE(s->holding().bytes, 3 * (spool::kHeaderSize + bodyFor(0).size()));

  auto first = s->oldest();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 1u);
  EXPECT_EQ(first->collectTime, msAt(kNow) - 180000);
  EXPECT_EQ(first->body, bodyFor(0));
  // Not removed yet: asked again, the same entry.
  EXPECT_EQ(s->oldest()->id, 1u);
  ASSERT_TRUE(s->remove(*first));
  EXPECT_EQ(s->holding().entries, 2u);
  auto rest = drain(*s);
  EXPECT_EQ(idsOf(rest), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(rest[1].body, bodyFor(2));
  EXPECT_EQ(s->holding().entries, 0u);
  EXPECT_EQ(s->holding().bytes, 0u);
  EXPECT_TRUE(namesIn(f.dir).empty());
  // Removing twice (a replay racing a bound) is no error.
  EXPECT_TRUE(s->remove(*first));
  EXPECT_TRUE(f.log.lines().empty());
}

TEST(SpoolStore, ReopenedStoreFindsEntriesInOrderAndKeepsCountingIds) {
  Fixture f;
  {
    auto s = f.open();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(s->append(msAt(kNow) + i, bodyFor(i)));
    auto e = s->oldest();
    ASSERT_TRUE(s->remove(*e));
  }
  auto s = f.open();
  EXPECT_EQ(s->holding().entries, 3u);
  ASSERT_TRUE(s->append(msAt(kNow) + 9, bodyFor(9)));
  auto all = drain(*s);
  EXPECT_EQ(idsOf(all), (std::vector<std::uint64_t>{2, 3, 4, 5}));
  EXPECT_EQ(all[0].body, bodyFor(1));
  EXPECT_EQ(all[3].body, bodyFor(9));
  EXPECT_EQ(all[3].collectTime, msAt(kNow) + 9);
}

// A writer killed with SIGKILL at some instant: every append that had
// returned is read back whole, and nothing half written shows up.
TEST(SpoolStore, KilledWriterLeavesEveryReturnedEntryReadable) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Fixture f;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      DiskStore s(f.dir, f.limits, f.time, f.log);
      for (std::uint32_t i = 1;; ++i) {
        if (!s.append(msAt(kNow), bodyFor(static_cast<int>(i)))) _exit(1);
        if (::write(fds[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(1);
      }
    }
    ::close(fds[1]);
    // Wait for a few appends, then kill at a moment that differs per round.
    std::uint32_t last = 0, got = 0;
    while (last < 3 && ::read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) last = got;
    std::this_thread::sleep_for(std::chrono::microseconds(700 * round + 300));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
    while (::read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) last = got;
    ::close(fds[0]);

    auto s = f.open();
    auto all = drain(*s);
    // Every returned append is there; one more may have been complete but
    // not yet reported.
    ASSERT_GE(all.size(), last);
    ASSERT_LE(all.size(), last + 1);
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].id, i + 1);
      EXPECT_EQ(all[i].body, bodyFor(static_cast<int>(i + 1)));
    }
    EXPECT_TRUE(f.log.lines().empty());
    EXPECT_TRUE(namesIn(f.dir).empty()) << "a temporary file was left behind";
  }
}

// A crash can cut the last entry anywhere (were it written in place); every
// length short of whole is skipped with one line and the earlier ones stay.
TEST(SpoolStore, TornLastEntryAtEveryLengthIsSkippedWithOneLine) {
  Fixture f;
  {
    auto s = f.open();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->append(msAt(kNow), "body " + std::to_string(i)));
  }
  std::vector<std::string> files;
  for (std::uint64_t id = 1; id <= 3; ++id) files.push_back(readBytes(f.fileOf(id)));
  const std::string& whole = files[2];
  ASSERT_EQ(whole.size(), spool::kHeaderSize + 6);
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    fs::remove_all(f.dir);
    fs::create_directory(f.dir);
    writeBytes(f.fileOf(1), files[0]);
    writeBytes(f.fileOf(2), files[1]);
    writeBytes(f.fileOf(3), whole.substr(0, cut));
    f.log.clear();
    auto s = f.open();
    auto all = drain(*s);
    ASSERT_EQ(idsOf(all), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(all[1].body, "body 1");
    EXPECT_EQ(s->takeDropped().corrupt, 1u);
    ASSERT_EQ(f.log.lines().size(), 1u);
    EXPECT_EQ(f.log.lines()[0].level, platform::LogLevel::error);
    EXPECT_EQ(f.log.lines()[0].text.rfind("Skipped spool entry " + f.fileOf(3) + ": ", 0), 0u) << f.log.lines()[0].text;
    EXPECT_EQ(s->holding().entries, 0u);
    EXPECT_EQ(s->holding().bytes, 0u);
  }
  // The next entry does not reuse the torn one's id.
  writeBytes(f.fileOf(3), whole.substr(0, 5));
  auto s = f.open();
  ASSERT_TRUE(s->append(msAt(kNow), "next"));
  EXPECT_EQ(s->oldest()->id, 4u);
}

TEST(SpoolStore, CorruptMiddleEntryIsSkippedAndTheOthersStay) {
  struct Case {
    const char* what;
    std::size_t offset;
  };
  const std::size_t bodySize = bodyFor(1).size();
  const std::vector<Case> cases = {
      {"magic", 0},
      {"length", 4},
      {"id", 9},
      {"collection time", 17},
      {"checksum", 26},
      {"first body byte", spool::kHeaderSize},
      {"last body byte", spool::kHeaderSize + bodySize - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto s = f.open();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->append(msAt(kNow), bodyFor(i)));
    std::string bytes = readBytes(f.fileOf(2));
    bytes[c.offset] = static_cast<char>(bytes[c.offset] ^ 0x10);
    writeBytes(f.fileOf(2), bytes);
    auto all = drain(*s);
    ASSERT_EQ(idsOf(all), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(all[1].body, bodyFor(2));
    EXPECT_EQ(s->takeDropped().corrupt, 1u);
    EXPECT_EQ(f.log.lines().size(), 1u);
    EXPECT_FALSE(fs::exists(f.fileOf(2)));
  }
}

// A crash while writing leaves only a temporary file: never an entry.
TEST(SpoolStore, TemporaryFileOfAnInterruptedWriteIsRemovedUnread) {
  Fixture f;
  {
    auto s = f.open();
    ASSERT_TRUE(s->append(msAt(kNow), bodyFor(1)));
  }
  writeBytes(f.dir + "/" + spool::tempFileName(2), spool::encodeEntry(Entry{2, msAt(kNow), "half"}).substr(0, 20));
  auto s = f.open();
  EXPECT_EQ(s->holding().entries, 1u);
  EXPECT_EQ(namesIn(f.dir), (std::vector<std::string>{spool::entryFileName(1)}));
  EXPECT_EQ(idsOf(drain(*s)), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(f.log.lines().empty());
}

// What a file under an entry's name must be for the store to take it. Each
// case puts one file at entry 2's name among genuine entries 1 and 3: it is
// named once, left exactly as it was, never handed out, never counted and
// never the reason a genuine entry goes (the bound holds three entries).
TEST(SpoolStore, OnlyEntriesOfTheAgentsOwnAreTrusted) {
  const std::string planted = spool::encodeEntry(Entry{2, msAt(kNow), "[{\"instance_id\":\"someone-else\"}]"});
  struct Case {
    const char* what;
    bool needsRoot;  // to hand a file to another user
    std::function<void(const std::string& name, const TempDir& outside)> plant;
    const char* says;
  };
  const Case cases[] = {
      {"another user's well-formed entry", true,
       [&](const std::string& name, const TempDir&) {
         writeBytes(name, planted);
         ::chmod(name.c_str(), 0600);
         ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
       },
       "owned by user 65534, not by the agent's"},
      {"a well-formed entry others may write to", false,
       [&](const std::string& name, const TempDir&) {
         writeBytes(name, planted);
         ::chmod(name.c_str(), 0666);
       },
       "others may write to it (mode 0666)"},
      {"a well-formed entry its group may write to", false,
       [&](const std::string& name, const TempDir&) {
         writeBytes(name, planted);
         ::chmod(name.c_str(), 0620);
       },
       "its group may write to it (mode 0620)"},
      {"a link to a well-formed entry elsewhere", false,
       [&](const std::string& name, const TempDir& outside) {
         fs::create_symlink(outside.write("elsewhere", planted), name);
       },
       "is a symbolic link"},
      {"a FIFO", false, [](const std::string& name, const TempDir&) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); },
       "is a FIFO"},
      {"a sparse file of 1 GiB", false,
       [](const std::string& name, const TempDir&) {
         writeBytes(name, "");
         ::chmod(name.c_str(), 0600);
         fs::resize_file(name, std::uintmax_t{1} << 30);
       },
       "1073741824 bytes, over the entry bound of"},
      {"a directory", false, [](const std::string& name, const TempDir&) { fs::create_directory(name); },
       "is a directory"},
  };
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) {
      skipped += std::string(c.what) + ": only root can give a file to another user here; ";
      continue;
    }
    Fixture f;
    f.limits.maxBytes = std::uint64_t{3} * 4096;
    TempDir outside;
    {
      auto s = f.open();
      for (int i = 1; i <= 3; ++i) ASSERT_TRUE(s->append(msAt(kNow), bodyFor(i)));
    }
    fs::remove(f.fileOf(2));
    c.plant(f.fileOf(2), outside);
    struct stat before {};
    ASSERT_EQ(::lstat(f.fileOf(2).c_str(), &before), 0);

    auto s = f.open();
    EXPECT_EQ(s->holding().entries, 2u);
    EXPECT_EQ(s->holding().bytes, std::uint64_t{2} * 4096);
    ASSERT_TRUE(s->append(msAt(kNow), bodyFor(4)));
    auto all = drain(*s);
    EXPECT_EQ(idsOf(all), (std::vector<std::uint64_t>{1, 3, 4}));
    for (const auto& e : all) EXPECT_EQ(e.body.find("someone-else"), std::string::npos);
    auto dropped = s->takeDropped();
    EXPECT_EQ(dropped.bySize + dropped.byAge + dropped.corrupt, 0u);

    struct stat after {};
    ASSERT_EQ(::lstat(f.fileOf(2).c_str(), &after), 0) << "left where it was";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, before.st_size);
    const std::string line = "Skipped spool file " + f.fileOf(2) + ": " + c.says;
    ASSERT_EQ(f.log.lines().size(), 1u) << "named once";
    EXPECT_EQ(f.log.lines()[0].text.rfind(line, 0), 0u) << f.log.lines()[0].text;
    EXPECT_EQ(f.log.lines()[0].level, platform::LogLevel::error);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A file under the last id's name must not use up the numbering: a stray
// one is passed over, one of the agent's own is sent like any entry while
// new entries take the lowest free ids, and nothing is written over.
TEST(SpoolStore, ANameWithTheLastIdNeitherStopsWritesNorIsWrittenOver) {
  const std::uint64_t last = spool::kMaxId - 1;
  const std::string stray = spool::encodeEntry(Entry{last, msAt(kNow), "[\"stray\"]"});
  struct Case {
    const char* what;
    mode_t mode;  // of the file planted under the last id's name
    std::uint64_t plantedAt;
    std::vector<std::uint64_t> before;   // entries written before it is planted
    std::vector<std::uint64_t> written;  // ids of the two appends that follow
    std::vector<std::uint64_t> replayed;
  };
  const Case cases[] = {
      {"a stray group-writable file", 0660, last, {}, {1, 2}, {1, 2}},
      {"a stray file next to entries", 0660, last, {1, 2}, {3, 4}, {1, 2, 3, 4}},
      {"a stray file under the next id", 0620, 3, {1, 2}, {4, 5}, {1, 2, 4, 5}},
      {"an entry of the agent's own", 0600, last, {}, {1, 2}, {1, 2, last}},
      {"an entry of the agent's own next to entries", 0600, last, {1, 2}, {3, 4}, {1, 2, 3, 4, last}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    {
      auto s = f.open();
      for (std::size_t i = 0; i < c.before.size(); ++i) ASSERT_TRUE(s->append(msAt(kNow), bodyFor(1)));
    }
    if (!fs::exists(f.dir)) {
      ASSERT_EQ(::mkdir(f.dir.c_str(), 0700), 0);
    }
    const std::string planted = f.fileOf(c.plantedAt);
    writeBytes(planted, c.plantedAt == last ? stray : spool::encodeEntry(Entry{c.plantedAt, msAt(kNow), "x"}));
    ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0);
    const std::string bytesBefore = readBytes(planted);

    auto s = f.open();
    for (std::uint64_t id : c.written) {
      auto ok = s->append(msAt(kNow), bodyFor(static_cast<int>(id % 1000)));
      ASSERT_TRUE(ok) << ok.error().message();
      EXPECT_TRUE(fs::exists(f.fileOf(id))) << id;
    }
    std::vector<std::uint64_t> ids = idsOf(drain(*s));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.replayed);
    if (c.mode != 0600) {
      EXPECT_EQ(readBytes(planted), bytesBefore) << "left as it was";
    } else {
      EXPECT_FALSE(fs::exists(planted)) << "sent and removed like any entry";
      // The numbering goes on from the lowest free id after the wrap.
      ASSERT_TRUE(s->append(msAt(kNow), bodyFor(9)));
      EXPECT_EQ(idsOf(drain(*s)), (std::vector<std::uint64_t>{c.written.back() + 1}));
    }
  }
}

// Names the store never uses are none of its business: not read, not
// named, not removed.
TEST(SpoolStore, OtherNamesAreLeftAloneUnsaid) {
  Fixture f;
  auto s = f.open();
  ASSERT_TRUE(s->append(msAt(kNow), bodyFor(1)));
  for (const char* name : {"notes.txt", "0000000000000002.entry.bak", "0000000000000002.ENTRY", ".partial-zz"})
    writeBytes(f.dir + "/" + name, spool::encodeEntry(Entry{2, msAt(kNow), "not an entry"}));
  auto again = f.open();
  EXPECT_EQ(idsOf(drain(*again)), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(namesIn(f.dir).size(), 4u);
  EXPECT_TRUE(f.log.lines().empty());
}

TEST(SpoolStore, PastMaxBytesTheOldestEntriesGo) {
  Fixture f;
  std::uint64_t unit;
  {
    auto probe = f.open();
    ASSERT_TRUE(probe->append(msAt(kNow), bodyFor(0)));
    unit = probe->holding().bytes;
    ASSERT_TRUE(probe->remove(*probe->oldest()));
  }
  f.limits.maxBytes = 5 * unit + unit / 2;
  auto s = f.open();
  for (int i = 1; i <= 12; ++i) {
    ASSERT_TRUE(s->append(msAt(kNow), bodyFor(i)));
    EXPECT_LE(s->holding().bytes, f.limits.maxBytes);
  }
  EXPECT_EQ(s->holding().entries, 5u);
  EXPECT_EQ(s->takeDropped().bySize, 7u);
  EXPECT_EQ(namesIn(f.dir).size(), 5u);
  auto all = drain(*s);
  EXPECT_EQ(idsOf(all), (std::vector<std::uint64_t>{8, 9, 10, 11, 12}));
  EXPECT_EQ(all[0].body, bodyFor(8));
  EXPECT_TRUE(f.log.lines().empty()) << "dropping by the bound is counted, not logged";
}

// The oldest name is a directory that cannot be removed: the bound is
// still kept, by the entries after it.
TEST(SpoolStore, SizeBoundHoldsPastAnUnremovableOldestName) {
  Fixture f;
  f.limits.maxBytes = std::uint64_t{3} * 4096;
  fs::create_directories(f.fileOf(1));
  auto s = f.open();
  for (int i = 2; i <= 6; ++i) ASSERT_TRUE(s->append(msAt(kNow), bodyFor(i)));
  EXPECT_LE(s->holding().bytes, f.limits.maxBytes);
  EXPECT_EQ(idsOf(drain(*s)), (std::vector<std::uint64_t>{4, 5, 6}));
}

TEST(SpoolStore, EntryThatCannotFitIsRefusedAndNothingIsDropped) {
  Fixture f;
  f.limits.maxBytes = 8192;
  auto s = f.open();
  ASSERT_TRUE(s->append(msAt(kNow), "small"));
  auto big = s->append(msAt(kNow), std::string(9000, 'x'));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("does not fit within 8192 bytes"), std::string::npos);
  auto huge = s->append(msAt(kNow), std::string(spool::kMaxBody + 1, 'x'));
  ASSERT_FALSE(huge);
  EXPECT_EQ(s->holding().entries, 1u);
}

TEST(SpoolStore, EntriesOlderThanMaxAgeByCollectionTimeGo) {
  Fixture f;
  f.limits.maxAge = std::chrono::hours(48);
  auto s = f.open();
  const std::int64_t now = msAt(kNow);
  const std::int64_t hour = 3600000;
  ASSERT_TRUE(s->append(now - 49 * hour, "too old"));
  ASSERT_TRUE(s->append(now - 47 * hour, "old"));
  ASSERT_TRUE(s->append(now - 1 * hour, "young"));
  ASSERT_TRUE(s->append(now + 1 * hour, "from a clock ahead"));
  // The first append after the others already removed the 49-hour one.
  EXPECT_EQ(s->holding().entries, 3u);
  EXPECT_EQ(s->takeDropped().byAge, 1u);
  // Two hours on: the 47-hour one is past the bound too.
  f.time.advance(std::chrono::hours(2));
  auto e = s->oldest();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->body, "young");
  EXPECT_EQ(s->takeDropped().byAge, 1u);
  EXPECT_EQ(s->holding().entries, 2u);
  // Without a read, an append drops what has aged.
  f.time.advance(std::chrono::hours(48));
  ASSERT_TRUE(s->append(now + 51 * hour, "now"));
  EXPECT_EQ(s->takeDropped().byAge, 2u);
  auto all = drain(*s);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].body, "now");
}

// The directory path holds a regular file: refused for root as well. Once
// it is a directory again, appending works and nothing was lost or left.
TEST(SpoolStore, UnwritableDirectoryFailsAppendAndRecovers) {
  Fixture f;
  auto s = f.open();
  ASSERT_TRUE(s->append(msAt(kNow), bodyFor(1)));
  const std::string moved = f.tmp.file("moved");
  fs::rename(f.dir, moved);
  writeBytes(f.dir, "a file where the directory was");
  auto r = s->append(msAt(kNow), bodyFor(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + f.dir + ": is not a directory");
  EXPECT_FALSE(s->oldest());
  fs::remove(f.dir);
  fs::rename(moved, f.dir);
  ASSERT_TRUE(s->append(msAt(kNow), bodyFor(3)));
  auto all = drain(*s);
  EXPECT_EQ(idsOf(all), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(all[1].body, bodyFor(3));
}

// A write the file system refuses half way (a full disk, here a file-size
// limit, which holds for root too) leaves nothing a read would take for an
// entry; the next append after the limit is lifted works.
TEST(SpoolStore, RefusedWriteLeavesNoEntryAndTheStoreWorksAfterwards) {
  Fixture f;
  auto s = f.open();
  ASSERT_TRUE(s->append(msAt(kNow), bodyFor(1)));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = s->append(msAt(kNow), bodyFor(2));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("File too large"), std::string::npos) << r.error().message();
  EXPECT_EQ(namesIn(f.dir), (std::vector<std::string>{spool::entryFileName(1)}));
  EXPECT_EQ(s->holding().entries, 1u);
  ASSERT_TRUE(s->append(msAt(kNow), bodyFor(3)));
  EXPECT_EQ(idsOf(drain(*s)), (std::vector<std::uint64_t>{1, 2}));
}

// An entry that cannot be opened for a reason of the moment (here no file
// descriptor left, which holds for root too) is not skipped as corrupt:
// the read comes back empty and the entry is there for the next one.
TEST(SpoolStore, EntryThatCannotBeOpenedNowIsKeptForLater) {
  Fixture f;
  auto s = f.open();
  ASSERT_TRUE(s->append(msAt(kNow), bodyFor(1)));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The lowest free descriptor goes to the directory; none is left for the
  // entry itself.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  struct rlimit few = old;
  few.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  auto none = s->oldest();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_FALSE(none);
  EXPECT_TRUE(f.log.lines().empty());
  EXPECT_EQ(s->takeDropped().corrupt, 0u);
  auto e = s->oldest();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->body, bodyFor(1));
}

// The service took the entry but its file cannot be removed (here a
// directory has taken its name, which stops root too): the error comes
// back, and the entry is not handed out again.
TEST(SpoolStore, EntryWhoseRemovalFailsIsNotHandedOutAgain) {
  Fixture f;
  auto s = f.open();
  ASSERT_TRUE(s->append(msAt(kNow), bodyFor(1)));
  ASSERT_TRUE(s->append(msAt(kNow), bodyFor(2)));
  auto e = s->oldest();
  ASSERT_TRUE(e);
  fs::remove(f.fileOf(1));
  fs::create_directory(f.fileOf(1));
  auto r = s->remove(*e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("remove " + f.fileOf(1) + ": ", 0), 0u) << r.error().message();
  auto next = s->oldest();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, 2u);
  EXPECT_TRUE(f.log.lines().empty());
  EXPECT_EQ(s->takeDropped().corrupt, 0u);
}

TEST(SpoolStore, SymbolicLinkInPlaceOfTheDirectoryIsRefused) {
  Fixture f;
  const std::string elsewhere = f.tmp.file("elsewhere");
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, f.dir);
  auto s = f.open();
  auto r = s->append(msAt(kNow), bodyFor(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + f.dir + ": is a symbolic link");
  EXPECT_TRUE(namesIn(elsewhere).empty());
}

TEST(SpoolStore, FilesArePrivateWhateverTheUmask) {
  Fixture f;
  const mode_t old = ::umask(0);
  auto s = f.open();
  auto r = s->append(msAt(kNow), bodyFor(1));
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(fs::status(f.dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(f.fileOf(1)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Which existing directories the spool takes. One that fails is left
// exactly as it was, with another user's files in it, and the store
// writes nothing there.
TEST(SpoolStore, OnlyADirectoryNoOneElseMayWriteToIsTaken) {
  struct Case {
    const char* what;
    mode_t mode;
    bool otherOwner;
    const char* says;  // empty: taken as it is
  };
  const Case cases[] = {
      {"the agent's, private", 0700, false, ""},
      {"the agent's, readable by all (like /etc)", 0755, false, ""},
      {"shared with the sticky bit (like /tmp)", 01777, false, "others may write to it (mode 1777)"},
      {"writable by its group", 0770, false, "its group may write to it (mode 0770)"},
      {"another user's, private", 0700, true, "owned by user 65534, not by this process's user"},
  };
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.otherOwner && ::geteuid() != 0) {
      skipped += std::string(c.what) + ": only root can give a directory to another user here; ";
      continue;
    }
    Fixture f;
    fs::create_directory(f.dir);
    const std::string theirs = f.dir + "/" + spool::tempFileName(7);
    writeBytes(theirs, "another user's file");
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(f.dir.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(f.dir.c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(f.dir.c_str(), &before), 0);

    auto checked = spool::checkDirectory(f.dir);
    auto s = f.open();
    auto appended = s->append(msAt(kNow), bodyFor(1));
    struct stat after {};
    ASSERT_EQ(::stat(f.dir.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "never changed";
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(appended.has_value(), checked.has_value());
    if (*c.says == '\0') {
      EXPECT_TRUE(checked) << checked.error().message();
      EXPECT_EQ(idsOf(drain(*s)), (std::vector<std::uint64_t>{1}));
      if (::geteuid() == 0) {
        EXPECT_TRUE(fs::exists(theirs)) << "another user's temporary file is not the store's";
      }
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message().rfind("open " + f.dir + ": " + c.says, 0), 0u) << checked.error().message();
    EXPECT_EQ(namesIn(f.dir), (std::vector<std::string>{spool::tempFileName(7)}));
    EXPECT_FALSE(s->oldest());
    EXPECT_EQ(s->holding().entries, 0u);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A spool that cannot be read now holds nothing that could follow; put
// back, it is counted again.
TEST(SpoolStore, HoldingIsWhatCanBeReadNow) {
  Fixture f;
  auto s = f.open();
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(s->append(msAt(kNow), bodyFor(i)));
  const std::string moved = f.tmp.file("moved");
  fs::rename(f.dir, moved);
  fs::create_directory_symlink(moved, f.dir);
  EXPECT_EQ(s->holding().entries, 0u);
  EXPECT_EQ(s->holding().bytes, 0u);
  EXPECT_FALSE(s->oldest());
  fs::remove(f.dir);
  fs::rename(moved, f.dir);
  EXPECT_EQ(s->holding().entries, 5u);
  EXPECT_EQ(idsOf(drain(*s)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST(SpoolStore, ConcurrentAppendsAndReadsKeepEveryEntryOnce) {
  Fixture f;
  auto s = f.open();
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(s->append(msAt(kNow), bodyFor(t * 100 + i)));
    });
  std::vector<Entry> taken;
  std::thread reader([&] {
    for (int i = 0; i < 30; ++i) {
      if (auto e = s->oldest()) {
        taken.push_back(*e);
        EXPECT_TRUE(s->remove(*e));
      }
      (void)s->holding();
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  auto rest = drain(*s);
  taken.insert(taken.end(), rest.begin(), rest.end());
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::uint64_t> ids;
  std::set<std::string> bodies;
  for (const auto& e : taken) {
    ids.insert(e.id);
    bodies.insert(e.body);
  }
  EXPECT_EQ(ids.size(), taken.size());
  EXPECT_EQ(bodies.size(), taken.size());
  EXPECT_EQ(*ids.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_TRUE(f.log.lines().empty());
}

}  // namespace
