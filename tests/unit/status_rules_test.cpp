// The state rules and the reason classes of an upload's end, as tables.

#include "status/rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using status::Facts;
using status::Reason;
using status::State;

// Checks the pure functions behind the status record with tables: decide() turns Facts into a
// state, exitCode() a state into a process exit code, and classify() an upload's end into a
// reason. The state cases start from healthy(), and with() changes just the facts a case is about,
// so each row reads as a departure from a well-running agent. Times are in milliseconds and
// relative to kStart; no clock is read.
constexpr std::int64_t kStart = 1'800'000'000'000;
constexpr std::int64_t kMin = 60'000;

// An agent up for `minutes`, collecting every minute, whose every upload
// went through so far; each case changes what it is about.
Facts healthy(std::int64_t minutes) {
  // healthy(10) has now at kStart + 600'000, the last collection 5 s and the last success 4 s
  // before it. The first attempt stays at one minute after the start, so for 0 minutes it would
  // lie in the future; rows with so short a life reset it.
  Facts f;
  f.started = kStart;
  f.now = kStart + minutes * kMin;
  f.lastCollection = f.now - 5'000;
  f.firstAttempt = kStart + kMin;
  f.lastSuccess = f.now - 4'000;
  f.succeededRecently = 25;
  return f;
}

struct RuleCase {
  const char* name;
  Facts facts;
  State want;
};

// Takes the facts by value, so the change works on a copy and the result can stand inside the
// table's initializer.
Facts with(Facts f, auto change) {
  change(f);
  return f;
}

TEST(StatusRules, DecidesTheStateByTheFirstRuleThatApplies) {
  // Neighbouring rows pin the limits. A last collection exactly 120'000 ms old is failing, 119'000
  // ms is still ok. With a spool, a last success two minutes old is degraded and three minutes old
  // failing, even though that row keeps 25 recent successes. A dropped sample is failing although
  // all else is healthy.
  const RuleCase cases[] = {
      {"every upload of the latest run taken", healthy(10), State::ok},
      {"ok again once the latest run went through, despite failures before",
       with(healthy(10), [](Facts& f) { f.failedRecently = 7; }), State::ok},
      {"no attempt yet, collections running",
       with(healthy(1), [](Facts& f) { f.firstAttempt.reset(), f.lastSuccess.reset(); }), State::starting},
      {"just started, nothing collected yet",
       with(healthy(0), [](Facts& f) { f.lastCollection.reset(), f.firstAttempt.reset(), f.lastSuccess.reset(); }),
       State::starting},
      {"nothing collected two minutes after the start",
       with(healthy(2), [](Facts& f) { f.lastCollection.reset(), f.firstAttempt.reset(), f.lastSuccess.reset(); }),
       State::failing},
      {"wedged: last collection two minutes ago",
       with(healthy(30), [](Facts& f) { f.lastCollection = f.now - 2 * kMin; }), State::failing},
      {"a collection just under two minutes ago still counts",
       with(healthy(30), [](Facts& f) { f.lastCollection = f.now - 2 * kMin + 1000; }), State::ok},
      {"samples dropped recently", with(healthy(30), [](Facts& f) { f.droppedRecently = 1; }), State::failing},
      {"latest run failed, others arrive", with(healthy(30), [](Facts& f) { f.latestRunFailed = true; }),
       State::degraded},
      {"latest run failed, nothing arrives but the spool keeps it",
       with(healthy(30),
            [](Facts& f) {
              // All four facts matter: the run failed, nothing arrived lately, the spool holds
              // samples, and the last success is 120'000 ms old, still short of three minutes.
              f.latestRunFailed = true, f.succeededRecently = 0, f.spooled = 5, f.lastSuccess = f.now - 2 * kMin;
            }),
       State::degraded},
      {"latest run failed, nothing arrives and no spool keeps it",
       with(healthy(30),
            [](Facts& f) { f.latestRunFailed = true, f.succeededRecently = 0, f.lastSuccess = f.now - 2 * kMin; }),
       State::failing},
      {"spooled, but no success for three minutes",
       with(healthy(30), [](Facts& f) { f.latestRunFailed = true, f.spooled = 9, f.lastSuccess = f.now - 3 * kMin; }),
       State::failing},
      {"first attempt failed a minute ago, spooled",
       with(healthy(2),
            [](Facts& f) {
              // With no success at all, the time counts from the first attempt: one minute here,
              // so the spool still keeps the state at degraded.
              f.firstAttempt = f.now - kMin, f.lastSuccess.reset(), f.latestRunFailed = true, f.succeededRecently = 0,
              f.spooled = 5;
            }),
       State::degraded},
      {"never a success, three minutes after the first attempt",
       with(healthy(5),
            [](Facts& f) {
              // The same facts with the first attempt 180'000 ms ago: the three minutes are used
              // up and the spool no longer helps.
              f.firstAttempt = f.now - 3 * kMin, f.lastSuccess.reset(), f.latestRunFailed = true,
              f.succeededRecently = 0, f.spooled = 5;
            }),
       State::failing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status::stateName(status::decide(c.facts)), status::stateName(c.want)) << c.name;
  }
}

TEST(StatusRules, ExitCodesFollowThePluginConvention) {
  // Degraded and starting share code 1, so a caller that needs to tell them apart has to read the
  // state itself.
  const std::pair<State, int> cases[] = {
      {State::ok, 0}, {State::degraded, 1}, {State::starting, 1}, {State::failing, 2}, {State::notRunning, 3}};
  for (const auto& [state, code] : cases) EXPECT_EQ(status::exitCode(state), code) << status::stateName(state);
}

// Input and expected result of classify(). Status 0 stands for no HTTP answer, and then the error
// kind decides; an empty offset means that the clock difference is unknown.
struct ReasonCase {
  long status;
  platform::ErrorKind kind;
  std::optional<std::chrono::seconds> offset;
  Reason want;
  const char* name;
};

TEST(StatusRules, ClassifiesAnUploadsEnd) {
  using K = platform::ErrorKind;
  // The clock is blamed only for 401 and 403, and from 300 s on: 299 s and -299 s stay 4xx, 300 s
  // and -20 min (-1200 s) do not. A 404 or 503 an hour off keeps its own class. Of the 2xx codes
  // here 201 is accepted, while 200 counts as unexpected.
  const ReasonCase cases[] = {
      {201, K::other, std::nullopt, Reason::accepted, "accepted"},
      {0, K::nameResolution, std::nullopt, Reason::nameResolution, "name resolution"},
      {0, K::connection, std::nullopt, Reason::connection, "connection"},
      {0, K::tls, std::nullopt, Reason::tls, "TLS"},
      {0, K::timeout, std::nullopt, Reason::timeout, "time-out"},
      {0, K::other, std::nullopt, Reason::transport, "transport"},
      {0, K::notOpened, std::nullopt, Reason::transport, "transport"},
      {400, K::other, std::nullopt, Reason::clientError, "4xx"},
      {404, K::other, 3600s, Reason::clientError, "4xx"},
      {401, K::other, std::nullopt, Reason::clientError, "4xx"},
      {401, K::other, 299s, Reason::clientError, "4xx"},
      {401, K::other, 300s, Reason::clockProblem, "clock problem"},
      {403, K::other, -20min, Reason::clockProblem, "clock problem"},
      {403, K::other, -299s, Reason::clientError, "4xx"},
      {500, K::other, std::nullopt, Reason::serverError, "5xx"},
      {503, K::other, 3600s, Reason::serverError, "5xx"},
      {599, K::other, std::nullopt, Reason::serverError, "5xx"},
      {200, K::other, std::nullopt, Reason::otherStatus, "unexpected status"},
      {302, K::other, std::nullopt, Reason::otherStatus, "unexpected status"},
  };
  for (const auto& c : cases) {
    Reason r = status::classify(c.status, c.kind, c.offset);
    EXPECT_EQ(status::reasonName(r), status::reasonName(c.want)) << c.status;
    // Pins the wording itself, which the check above cannot do, since it takes both sides from
    // reasonName(). The run lines show these words.
    EXPECT_EQ(status::reasonName(r), c.name) << c.status;
  }
}

}  // namespace
