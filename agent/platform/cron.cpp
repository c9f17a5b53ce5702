/*
 * Turns cron expressions into bit sets and runs jobs when the local time matches them.
 * CronSchedule::parse() builds the sets and next() searches them for a firing time. One loop
 * thread keeps each entry's next firing, sleeps until the earliest and passes due jobs to
 * launch(), which hands them to the standing thread or, while that is busy, to a new worker.
 * mutex_ guards the entries, the hand-over slot and the worker list, and is released while a job
 * runs on its thread. stop() ends the loop before the job threads, since only the loop starts
 * those.
 */
#include "platform/cron.h"

#include <execinfo.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "platform/text.h"
#include "platform/thread_name.h"

namespace platform {
namespace {

using std::chrono::seconds;

// Both bounds are inclusive. No maximum exceeds 59, so any value of any field fits as a bit of a
// 64-bit word.
struct FieldSpec {
  const char* name;
  int min;
  int max;
};

constexpr FieldSpec kSecond{"second", 0, 59};
constexpr FieldSpec kMinute{"minute", 0, 59};
constexpr FieldSpec kHour{"hour", 0, 23};
constexpr FieldSpec kDayOfMonth{"day of month", 1, 31};
constexpr FieldSpec kMonth{"month", 1, 12};
// 7 is accepted here as a second Sunday; CronSchedule::parse() folds it into bit 0.
constexpr FieldSpec kDayOfWeek{"day of week", 0, 7};

// The whole text must be digits that fit an int: "5x" and "99999999999" are both reported as bad
// numbers, while 60 in the minute field is out of range.
tl::expected<int, Error> number(std::string_view text, const FieldSpec& spec) {
  int value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size())
    return fail("bad number \"" + std::string(text) + "\" in the " + spec.name + " field");
  if (value < spec.min || value > spec.max)
    return fail(std::string(text) + " is out of range for the " + spec.name + " field (" + std::to_string(spec.min) +
                "-" + std::to_string(spec.max) + ")");
  return value;
}

// Bit v of the result is set when value v matches.
tl::expected<std::uint64_t, Error> parseField(std::string_view field, const FieldSpec& spec) {
  std::uint64_t bits = 0;
  for (std::string_view item : splitPieces(field, ",")) {
    auto stepParts = splitPieces(item, "/");
    if (stepParts.size() > 2) return fail("bad item \"" + std::string(item) + "\" in the " + spec.name + " field");
    std::string_view range = stepParts[0];
    int step = 1;
    if (stepParts.size() == 2) {
      int s = 0;
      std::string_view st = stepParts[1];
      auto res = std::from_chars(st.data(), st.data() + st.size(), s);
      if (st.empty() || res.ec != std::errc() || res.ptr != st.data() + st.size() || s < 1)
        return fail("bad step \"" + std::string(st) + "\" in the " + spec.name + " field");
      step = s;
    }
    int lo = spec.min;
    int hi = spec.max;
    if (range == "*" || range == "?") {
      // every value of the field
    } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
      auto a = number(range.substr(0, dash), spec);
      if (!a) return tl::unexpected(a.error());
      auto b = number(range.substr(dash + 1), spec);
      if (!b) return tl::unexpected(b.error());
      if (*a > *b) return fail("range \"" + std::string(range) + "\" runs backwards in the " + spec.name + " field");
      lo = *a;
      hi = *b;
    } else {
      auto a = number(range, spec);
      if (!a) return tl::unexpected(a.error());
      lo = *a;
      // A lone number with a step runs to the field's maximum: minute "5/20" sets 5, 25 and 45,
      // while plain "5" sets 5 alone.
      hi = stepParts.size() == 2 ? spec.max : *a;
    }
    // Stop before stepping past the end: a step as large as INT_MAX must
    // not overflow.
    for (int v = lo;; v += step) {
      bits |= std::uint64_t{1} << v;
      // For "10-30/10" the remainders are 20, 10 and 0; the last is below the step, so the loop
      // ends with 10, 20 and 30 set.
      if (hi - v < step) break;
    }
  }
  return bits;
}

template <std::size_t N>
std::bitset<N> toBits(std::uint64_t bits) {
  return std::bitset<N>(bits);
}

std::string currentTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  // The strings come as one malloc'd block, so a single free() releases them. The result is null
  // when that allocation fails; the raw addresses are then written instead, and free(nullptr) does
  // nothing.
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (symbols) {
      out.append(symbols[i]);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out.append(buf);
    }
    out.push_back('\n');
  }
  std::free(symbols);
  return out;
}

}  // namespace

tl::expected<CronSchedule, Error> CronSchedule::parse(std::string_view expression) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < expression.size()) {
    while (i < expression.size() && (expression[i] == ' ' || expression[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < expression.size() && expression[i] != ' ' && expression[i] != '\t') ++i;
    // Trailing blanks leave start equal to i, and no empty field is added.
    if (i > start) fields.push_back(expression.substr(start, i - start));
  }
  auto bad = [&](const std::string& why) {
    return fail("bad cron expression \"" + std::string(expression) + "\": " + why);
  };
  if (fields.size() != 5 && fields.size() != 6)
    return bad("expected 6 fields (second minute hour day-of-month month [day-of-week]), found " +
               std::to_string(fields.size()));

  CronSchedule s;
  const FieldSpec* specs[] = {&kSecond, &kMinute, &kHour, &kDayOfMonth, &kMonth, &kDayOfWeek};
  std::uint64_t bits[6] = {};
  for (std::size_t f = 0; f < fields.size(); ++f) {
    auto r = parseField(fields[f], *specs[f]);
    if (!r) return bad(r.error().message());
    bits[f] = *r;
  }
  std::string_view dow = fields.size() == 6 ? fields[5] : std::string_view("*");
  if (fields.size() == 5) bits[5] = 0x7f;
  // For "5-7" bits 5, 6 and 7 (0xe0) become 0x61: Sunday, Friday and Saturday.
  if (bits[5] & (std::uint64_t{1} << 7)) bits[5] = (bits[5] | 1) & 0x7f;  // 7 is Sunday too

  s.seconds_ = toBits<60>(bits[0]);
  s.minutes_ = toBits<60>(bits[1]);
  s.hours_ = toBits<24>(bits[2]);
  // Days and months keep their calendar numbers as bit indexes, which is why these sets have 32
  // and 13 bits and bit 0 stays unused.
  s.daysOfMonth_ = toBits<32>(bits[3]);
  s.months_ = toBits<13>(bits[4]);
  s.daysOfWeek_ = toBits<7>(bits[5]);
  s.domStar_ = fields[3] == "*" || fields[3] == "?";
  s.dowStar_ = dow == "*" || dow == "?";
  return s;
}

bool CronSchedule::dayMatches(int mday, int wday) const {
  // An unrestricted field has all its bits set, so the "and" leaves the decision to the other
  // field.
  if (domStar_ || dowStar_) return daysOfMonth_[mday] && daysOfWeek_[wday];
  return daysOfMonth_[mday] || daysOfWeek_[wday];
}

// Each turn of the loop skips to the next hour, minute or second that could match and checks
// everything again. For "0 30 4 * * *" after 02:10:15 it starts at 02:10:16, adds 2984 s to reach
// 03:00:00, then 3600 s to 04:00:00, then 1800 s to 04:30:00, which matches.
std::optional<WallTime> CronSchedule::next(WallTime after) const {
  // Walk forward in absolute time, reading the local calendar at every
  // step. Jumps never cross a local hour boundary, where daylight-saving
  // changes happen, so no matching second can be stepped over.
  WallTime t = std::chrono::floor<seconds>(after) + seconds(1);
  // Ends the search for dates that never come, such as 30 February.
  const WallTime limit = t + std::chrono::hours(24 * 366 * 5);
  while (t < limit) {
    std::tm lt = localCalendar(t);
    if (lt.tm_sec > 59) {  // a leap second in a "right/" zone
      t += seconds(1);
      continue;
    }
    // A day or month that does not match is also crossed one hour at a time. tm_mon counts from 0,
    // the set from 1.
    if (!months_[lt.tm_mon + 1] || !dayMatches(lt.tm_mday, lt.tm_wday) || !hours_[lt.tm_hour]) {
      t += seconds(3600 - lt.tm_min * 60 - lt.tm_sec);
      continue;
    }
    if (!minutes_[lt.tm_min]) {
      // With no later minute set, m stops at 60 and the jump lands on the start of the next hour.
      int m = lt.tm_min + 1;
      while (m < 60 && !minutes_[m]) ++m;
      t += seconds((m - lt.tm_min) * 60 - lt.tm_sec);
      continue;
    }
    if (!seconds_[lt.tm_sec]) {
      int s = lt.tm_sec + 1;
      while (s < 60 && !seconds_[s]) ++s;
      t += seconds(s - lt.tm_sec);
      continue;
    }
    return t;
  }
  return std::nullopt;
}

std::string cronFailureEntry(WallTime when, std::string_view description, std::string_view trace) {
  std::string entry = localLineStamp(when);
  entry.append("cron: running a scheduled job failed: ");
  entry.append(description);
  entry.push_back('\n');
  entry.append(trace.substr(0, kCronTraceLimit));
  return entry;
}

Cron::Cron() : Cron(Options{}) {}

Cron::Cron(Options options)
    : options_(std::move(options)),
      time_(options_.time ? *options_.time : systemTime()),
      realClock_(&time_ == &systemTime()) {
  if (!options_.errorSink) {
    options_.errorSink = [](std::string_view entry) {
      std::fwrite(entry.data(), 1, entry.size(), stderr);
      std::fflush(stderr);
    };
  }
}

Cron::~Cron() { stop(); }

// Parsing comes first and needs no lock, so a malformed expression leaves the entries untouched.
// The entry's first firing is left empty for the loop to work out from its own clock.
tl::expected<void, Error> Cron::addFunc(std::string_view expression, std::function<void()> job) {
  auto schedule = CronSchedule::parse(expression);
  if (!schedule) return tl::unexpected(schedule.error());
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{*schedule, std::move(job), std::nullopt});
  }
  // Ends only the loop's wait for a job to fire. A timed sleep in waitFor() goes on, and the new
  // entry is seen after it.
  wake_.notify_all();
  return {};
}

void Cron::start() {
  std::lock_guard lock(mutex_);
  // A second start() does nothing, nor does one after stop(): stopping_ is never cleared.
  if (started_ || stopping_) return;
  started_ = true;
  loopThread_ = std::thread([this] { loop(); });
}

// Must not be called from a job, whose thread would then wait for itself. A repeated call finds
// nothing left to join.
void Cron::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  standingWake_.notify_all();
  if (loopThread_.joinable()) loopThread_.join();
  std::thread standing;
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    // The threads are taken out under the lock but joined without it: the standing thread needs
    // mutex_ to finish its job and leave.
    standing.swap(standing_);
    workers.swap(workers_);
  }
  // Ends once its current job (if any) has returned.
  if (standing.joinable()) standing.join();
  for (auto& w : workers) w.thread.join();
}

std::size_t Cron::jobThreads() const {
  std::lock_guard lock(mutex_);
  return workers_.size() + (standing_.joinable() ? 1 : 0);
}

// Called with mutex_ held, and returns with it held. With another time source the lock is dropped
// during the sleep, so addFunc() can go on, but stop() has to wait until sleepFor() returns.
void Cron::waitFor(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d) {
  if (realClock_) {
    // The real sleep must end early when stop() is called.
    wake_.wait_for(lock, d, [&] { return stopping_; });
    return;
  }
  lock.unlock();
  time_.sleepFor(d);
  lock.lock();
}

void Cron::loop() {
  nameThisThread(options_.name);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const WallTime now = time_.now();
    std::optional<WallTime> earliest;
    for (auto& e : entries_) {
      // Empty for a new entry, and for one whose search found no match; the latter is searched
      // again on each pass.
      if (!e.next) e.next = e.schedule.next(now);
      if (e.next && (!earliest || *e.next < *earliest)) earliest = e.next;
    }
    if (!earliest) {
      // Nothing to fire: wait for a new job or for stop().
      std::size_t known = entries_.size();
      wake_.wait(lock, [&] { return stopping_ || entries_.size() != known; });
      continue;
    }
    if (*earliest > now) {
      waitFor(lock, *earliest - now);
      continue;
    }
    // Due (or late): each due job runs once; its next firing is counted
    // from the actual time, so missed firings are not made up.
    for (auto& e : entries_) {
      if (e.next && *e.next <= now) {
        launch(e.job);
        // A job due every minute at 10:00:00 but reached at 10:05:30 runs once and is next due at
        // 10:06:00.
        e.next = e.schedule.next(now);
      }
    }
  }
}

void Cron::launch(const std::function<void()>& job) {
  // Joins finished workers first, so the list does not grow with every firing.
  reapFinished();
  // Called with mutex_ held. A thread per firing would be created and
  // torn down every minute for the life of the process.
  if (!standing_.joinable()) {
    try {
      standing_ = std::thread([this] { standingLoop(); });
    } catch (const std::system_error&) {
      // Without it, every firing gets a thread of its own below.
    }
  }
  if (standing_.joinable() && !standingBusy_) {
    // Set here rather than by the standing thread: a second job due in the same pass must not
    // overwrite handed_ before that thread has woken.
    standingBusy_ = true;
    handed_ = job;
    // Counted before the thread can run the job, so its decrement never comes first.
    running_.fetch_add(1, std::memory_order_acq_rel);
    standingWake_.notify_one();
    return;
  }
  // Shared by the thread and its Worker, so the flag outlives whichever ends first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  running_.fetch_add(1, std::memory_order_acq_rel);
  try {
    std::thread t([this, job, done] {
      nameThisThread(options_.name + "-job");
      runJob(job);
      running_.fetch_sub(1, std::memory_order_acq_rel);
      done->store(true, std::memory_order_release);
    });
    workers_.push_back(Worker{std::move(t), std::move(done)});
  } catch (const std::system_error& e) {
    running_.fetch_sub(1, std::memory_order_acq_rel);
    // This firing is dropped, and the entry waits for its next time. The sink runs with mutex_
    // held here, so it must not call addFunc(), stop() or jobThreads().
    options_.errorSink(
        cronFailureEntry(time_.now(), std::string("cannot start a thread: ") + e.what(), currentTrace()));
  }
}

void Cron::standingLoop() {
  nameThisThread(options_.name + "-job");
  std::unique_lock lock(mutex_);
  for (;;) {
    standingWake_.wait(lock, [&] { return handed_ != nullptr || stopping_; });
    // Tested before stopping_ matters, so a job handed over just before stop() still runs.
    if (handed_ == nullptr) return;
    std::function<void()> job = std::move(handed_);
    // A moved-from std::function has no specified content, so the slot is emptied explicitly.
    handed_ = nullptr;
    lock.unlock();
    runJob(job);
    lock.lock();
    // Idle again before the job counts as done: whoever sees no running
    // job finds the standing thread free for the next firing.
    standingBusy_ = false;
    running_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

// Catches whatever the job throws, since an exception leaving a thread's function ends the
// process.
void Cron::runJob(const std::function<void()>& job) {
  std::string description;
  try {
    job();
    return;
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
    description = "unknown exception";
  }
  // Outside the try block, so the sink must not throw. Several job threads may call it at once.
  options_.errorSink(cronFailureEntry(time_.now(), description, currentTrace()));
}

// Called with mutex_ held. The flag is the last thing a worker sets, so join() waits only for the
// thread's exit.
void Cron::reapFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace platform
