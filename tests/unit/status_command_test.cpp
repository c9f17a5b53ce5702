// `-status` over records in a temporary directory: its first line, exit
// status and summary for each state, "not running" for no record, a
// broken one, an ended process and a stale record, "unknown" for a record
// it cannot read or whose times are impossible, and "stopping".

#include "manager/status_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "status/record.h"
#include "support/temp_dir.h"

namespace {

// In milliseconds since 1970 this is 2027-01-15 08:00:00 UTC. The dates and ages expected further
// down are worked out from it, so changing it means changing them too.
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kAlivePid = 100;

// What one run printed and returned. The code starts at -1, which no case expects.
struct Printed {
  int code = -1;
  std::vector<std::string> lines;
  std::string all() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// Runs the command with the clock fixed at kNow and a process check that knows only kAlivePid as
// living, so results depend neither on the host's time nor on its processes. Each printed view is
// copied into a string, because the lines are read after the command has returned.
Printed runOver(const testsupport::TempDir& dir, manager::RecordReader read = manager::readRecordFile) {
  Printed p;
  manager::StatusProbe probe{dir.path(), kNow, [](std::int64_t pid) { return pid == kAlivePid; }, std::move(read)};
  p.code = manager::runStatus(probe, [&p](std::string_view l) { p.lines.emplace_back(l); });
  return p;
}

// Up for ten minutes, written a few seconds ago, every upload taken.
status::Record healthy() {
  status::Record r;
  r.version = "1.0.0";
  r.pid = kAlivePid;
  r.startTime = kNow - 10 * kMin;
  r.writeTime = kNow - 5'000;
  r.state = status::State::ok;
  r.lastCollection = kNow - 5'000;
  r.firstAttempt = kNow - 9 * kMin;
  r.lastSuccess = kNow - 4'000;
  // In order: when the upload ended, when its sample was collected, a flag, the HTTP status, the
  // reason and a detail text. A status of 0 goes with an upload that got no response.
  r.lastUpload = status::UploadEnd{kNow - 4'000, kNow - 5'000, false, 201, status::Reason::accepted, ""};
  r.lastHour = {50, 50, 0, 0, 0, 0};
  r.lastTenMinutes = r.lastHour;
  r.spool = status::SpoolView{0, 0, std::nullopt};
  return r;
}

// One row of the table below. The last two members have defaults, so most rows stop after
// alsoSays; a row that needs its own reader must pass nullptr for plant to reach it.
struct Case {
  const char* name;
  std::optional<std::string> file;  // none: no record
  const char* firstLine;
  // 0 for ok, 1 for starting, degraded and stopping, 2 for failing, 3 for not running and unknown.
  int code;
  const char* alsoSays;
  // Instead of `file`: puts something else at the record's path.
  std::function<void(testsupport::TempDir& dir)> plant = nullptr;
  manager::RecordReader read = manager::readRecordFile;
};

// Gives the JSON of a healthy record after one change. Each call starts from a fresh record, so a
// row differs from the ok case only by what its lambda sets, and rows cannot affect each other.
std::string with(auto change) {
  status::Record r = healthy();
  change(r);
  return status::toJson(r);
}

// The rows for starting, degraded, failing and wedged leave the stored state at ok. The printed
// state must therefore come from the record's times and flags at reading time, not from the stored
// word.
TEST(StatusCommand, FirstLineAndExitStatusForEachCase) {
  const status::UploadEnd refused{kNow - 4'000, kNow - 5'000, false, 503, status::Reason::serverError, ""};
  const status::UploadEnd noConnection{
      kNow - 4'000, kNow - 5'000, false, 0, status::Reason::connection, "POST https://svc/x: Connection refused"};
  // Some rows sit on either side of a limit. A record written 150 seconds ago is still judged by
  // its contents, while one of 181 seconds counts as not running; one written 5 seconds ahead of
  // the clock is accepted, one 120 seconds ahead is not. An ended process outweighs a stored
  // stopping state.
  const Case cases[] = {
      {"ok", status::toJson(healthy()), "state: ok", 0, "last success: "},
      {"starting", with([](status::Record& r) { r.firstAttempt.reset(), r.lastSuccess.reset(); }), "state: starting", 1,
       "last success: none yet"},
      {"degraded", with([&](status::Record& r) {
         r.latestRunFailed = true, r.lastFailure = refused, r.spool->entries = 2;
         // Together with the failed latest run, a last success two minutes old gives degraded; the
         // next row, with five minutes, gives failing.
         r.lastSuccess = kNow - 2 * kMin, r.lastTenMinutes.uploaded = 0;
       }),
       "state: degraded", 1, "status 503 (5xx)"},
      {"failing", with([&](status::Record& r) {
         r.latestRunFailed = true, r.lastFailure = noConnection, r.lastSuccess = kNow - 5 * kMin;
       }),
       "state: failing", 2, "no response (connection): POST https://svc/x: Connection refused"},
      {"wedged: judged again at reading time",
       with([](status::Record& r) { r.writeTime = kNow - 150'000, r.lastCollection = kNow - 150'000; }),
       "state: failing", 2, "last hour: 50 collected"},
      {"no record", std::nullopt, "state: not running", 3, "no state record: "},
      {"a broken record", std::string("{\"version\":"), "state: not running", 3, "cannot be read"},
      {"its process has ended", with([](status::Record& r) { r.pid = kAlivePid + 1; }), "state: not running", 3,
       "has ended"},
      {"written more than three minutes ago", with([](status::Record& r) { r.writeTime = kNow - 3 * kMin - 1000; }),
       "state: not running", 3, "the agent has stopped or hangs"},
      // A link is not followed: it could show another agent's live record.
      {"a symbolic link to a healthy record", std::nullopt, "state: unknown", 3, "is a symbolic link",
       [](testsupport::TempDir& dir) {
         // The target is written first and its path returned for the link. It holds a healthy
         // record, so following the link would print "state: ok" and fail the row.
         std::filesystem::create_symlink(dir.write("other-agent.json", status::toJson(healthy())),
                                         dir.file(status::kRecordName));
       }},
      {"a directory in its place", std::nullopt, "state: unknown", 3, "is a directory",
       [](testsupport::TempDir& dir) { std::filesystem::create_directory(dir.file(status::kRecordName)); }},
      // Root reads whatever the mode says, so the refusal is injected.
      {"a record this user may not read", status::toJson(healthy()), "state: unknown", 3,
       "cannot read the state record: open ", nullptr,
       [](const std::string& path) -> tl::expected<std::string, platform::Error> {
         // The file on disk is healthy, so the outcome rests on this error alone. A refused read
         // gives unknown, whereas a record that was read but does not parse gives not running.
         return platform::fail("open " + path + ": Permission denied");
       }},
      {"written at the earliest time there is",
       with([](status::Record& r) { r.writeTime = std::numeric_limits<std::int64_t>::min(); }), "state: unknown", 3,
       "cannot be believed"},
      {"started at the earliest time there is",
       with([](status::Record& r) { r.startTime = std::numeric_limits<std::int64_t>::min(); }), "state: unknown", 3,
       "before 1970"},
      {"written at the latest time there is",
       with([](status::Record& r) { r.writeTime = std::numeric_limits<std::int64_t>::max(); }), "state: unknown", 3,
       "ahead of this host's clock"},
      {"written two minutes from now", with([](status::Record& r) { r.writeTime = kNow + 2 * kMin; }), "state: unknown",
       3, "ahead of this host's clock"},
      {"written a few seconds from now", with([](status::Record& r) { r.writeTime = kNow + 5'000; }), "state: ok", 0,
       "last success: "},
      {"a success at the earliest time there is",
       with([](status::Record& r) { r.lastSuccess = std::numeric_limits<std::int64_t>::min(); }), "state: unknown", 3,
       "a time before 1970"},
      {"a failure ahead of the clock", with([&](status::Record& r) {
         // The failure must be assigned before its time is changed, since lastFailure is empty in
         // a healthy record. Only the record's copy changes; refused stays as it was for the other
         // rows.
         r.lastFailure = refused, r.lastFailure->time = std::numeric_limits<std::int64_t>::max();
       }),
       "state: unknown", 3, "after the year 9999"},
      // A clock set back since: only a negative age, not a reason to doubt.
      {"a success an hour ahead of the clock", with([](status::Record& r) { r.lastSuccess = kNow + 60 * kMin; }),
       "state: ok", 0, "in the future"},
      {"during the stop grace", with([](status::Record& r) { r.state = status::State::stopping; }), "state: stopping",
       1, "last success: "},
      {"stopping, but the process has ended",
       with([](status::Record& r) { r.state = status::State::stopping, r.pid = kAlivePid + 1; }), "state: not running",
       3, "has ended"},
  };
  for (const auto& c : cases) {
    // A new directory for each row keeps a planted link or directory from reaching the next one.
    testsupport::TempDir dir;
    if (c.file) dir.write(status::kRecordName, *c.file);
    if (c.plant) c.plant(dir);
    Printed p = runOver(dir, c.read);
    // Must stop here when nothing was printed, because front() on an empty vector is undefined.
    ASSERT_FALSE(p.lines.empty()) << c.name;
    EXPECT_EQ(p.lines.front(), c.firstLine) << c.name;
    EXPECT_EQ(p.code, c.code) << c.name;
    // Looks for a fragment anywhere in the output, which leaves the temporary path in some
    // messages out of the expectation.
    EXPECT_NE(p.all().find(c.alsoSays), std::string::npos) << c.name << ":\n" << p.all();
  }
}

// Compares the entire output, so the order of lines counts too. The state stays ok despite a
// failure two minutes ago, because a success four seconds ago followed it and the latest run is
// not marked as failed.
TEST(StatusCommand, SummarySaysSuccessFailureSpoolAndCounts) {
  testsupport::TempDir dir;
  dir.write(status::kRecordName, with([](status::Record& r) {
              r.lastFailure = status::UploadEnd{
                  kNow - 2 * kMin, kNow - 2 * kMin - 1000, false, 503, status::Reason::serverError, ""};
              // Entries, bytes and the age of the oldest entry in seconds.
              r.spool = status::SpoolView{3, 12288, 125};
              // Six different meanings in the order the "last hour" line prints them, from
              // collected to dropped; 50 uploaded and 10 failed make up the 60 collected.
              r.lastHour = {60, 50, 10, 10, 7, 1};
              r.lastTenMinutes = {};
              r.uploadOffsetSeconds = 31;
              r.handshakes = status::Handshakes{1, 9};
            }));
  Printed p = runOver(dir);
  const std::vector<std::string> want = {
      "state: ok",
      "agent 1.0.0, process 100, up since 2027-01-15 07:50:00 UTC",
      "last success: 2027-01-15 07:59:56 UTC (4 s ago)",
      std::string("last failure: 2027-01-15 07:58:00 UTC (120 s ago): status 503 (5xx), the sample collected at ") +
          "2027-01-15 07:57:59 UTC",
      "spool: 3 entries, 12288 bytes, oldest 125 s",
      "last hour: 60 collected, 50 uploaded, 10 failed, 10 spooled, 7 replayed, 1 dropped",
      "upload offset: second 31 of the minute",
      "TLS handshakes: 1 full, 9 resumed",
  };
  EXPECT_EQ(p.lines, want);
  EXPECT_EQ(p.code, 0);
}

}  // namespace
