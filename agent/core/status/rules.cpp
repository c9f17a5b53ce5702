/*
 * Judges a snapshot of times and counters as one agent state, and one ended upload as one reason.
 * No clock is read and nothing is kept between calls: the current time arrives inside the facts.
 * Both decisions are chains of early returns, so the order of the tests is part of the rules.
 */
#include "status/rules.h"

namespace status {
namespace {

std::int64_t ms(std::chrono::minutes m) { return std::chrono::milliseconds(m).count(); }

}  // namespace

std::string_view stateName(State s) {
  switch (s) {
    case State::starting: return "starting";
    case State::ok: return "ok";
    case State::degraded: return "degraded";
    case State::failing: return "failing";
    case State::notRunning: return "not running";
    case State::stopping: return "stopping";
    case State::unknown: return "unknown";
  }
  return "unknown";
}

int exitCode(State s) {
  switch (s) {
    case State::ok: return 0;
    case State::degraded:
    case State::starting:
    case State::stopping: return 1;
    case State::failing: return 2;
    case State::notRunning:
    case State::unknown: return 3;
  }
  return 3;
}

State decide(const Facts& f) {
  // The start time stands in until a first collection, so a new agent gets two minutes: started at
  // 0 with no drops, it passes the next test at 119999 ms and is failing at 120000.
  const std::int64_t collectedAt = f.lastCollection.value_or(f.started);
  if (f.now - collectedAt >= ms(kNoCollection) || f.droppedRecently > 0) return State::failing;
  if (!f.firstAttempt) return State::starting;
  // value_or evaluates its argument even when lastSuccess is set, so the check for firstAttempt
  // has to come first.
  const std::int64_t succeededAt = f.lastSuccess.value_or(*f.firstAttempt);
  if (f.now - succeededAt >= ms(kNoSuccess)) return State::failing;
  if (!f.latestRunFailed) return State::ok;
  if (f.succeededRecently > 0 || f.spooled > 0) return State::degraded;
  return State::failing;
}

std::string_view reasonName(Reason r) {
  switch (r) {
    case Reason::accepted: return "accepted";
    case Reason::nameResolution: return "name resolution";
    case Reason::connection: return "connection";
    case Reason::tls: return "TLS";
    case Reason::timeout: return "time-out";
    case Reason::transport: return "transport";
    case Reason::clientError: return "4xx";
    case Reason::serverError: return "5xx";
    case Reason::clockProblem: return "clock problem";
    case Reason::otherStatus: return "unexpected status";
  }
  return "transport";
}

Reason classify(long status, platform::ErrorKind kind, std::optional<std::chrono::seconds> clockOffset) {
  if (status == 0) {
    switch (kind) {
      case platform::ErrorKind::nameResolution: return Reason::nameResolution;
      case platform::ErrorKind::connection: return Reason::connection;
      case platform::ErrorKind::tls: return Reason::tls;
      case platform::ErrorKind::timeout: return Reason::timeout;
      default: return Reason::transport;
    }
  }
  if (status == 201) return Reason::accepted;
  // Must precede the 4xx test, which would take these statuses too. The offset counts in both
  // directions: 300 s or -300 s is a clock problem, while 299 s or an unknown offset ends as 4xx.
  if ((status == 401 || status == 403) && clockOffset &&
      (*clockOffset >= kClockProblemOffset || *clockOffset <= -kClockProblemOffset)) {
    return Reason::clockProblem;
  }
  if (status >= 400 && status <= 499) return Reason::clientError;
  if (status >= 500 && status <= 599) return Reason::serverError;
  return Reason::otherStatus;
}

}  // namespace status
