// Cron expressions and the next firing, in a zone with daylight-saving
// changes. Input: eight bytes choose the moment to start from (1970 to
// 2100), the rest is the expression.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "check.h"
#include "platform/cron.h"

namespace {

using std::chrono::seconds;

std::string show(platform::WallTime t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) + " ms";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Berlin", 1);  // NOLINT(concurrency-mt-unsafe): before the fuzzer starts any thread
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::int64_t startMs = in.ConsumeIntegralInRange<std::int64_t>(0, 4102444800000);
  const std::uint32_t pick = in.ConsumeIntegral<std::uint32_t>();
  std::string expression = in.ConsumeRemainingBytesAsString();

  auto schedule = platform::CronSchedule::parse(expression);
  if (!schedule) {
    FUZZ_CHECK(schedule.error().message().rfind("bad cron expression", 0) == 0, schedule.error().message());
    return 0;
  }
  const platform::WallTime after{std::chrono::milliseconds(startMs)};
  auto next = schedule->next(after);
  if (!next) return 0;
  const platform::WallTime r = *next;
  FUZZ_CHECK(r > after, show(r) + " is not after " + show(after));
  FUZZ_CHECK(r == std::chrono::floor<seconds>(r), show(r) + " is not a whole second");
  FUZZ_CHECK(r - after <= std::chrono::hours(24 * (366 * 5 + 1)), show(r) + " is beyond the search window");
  // From any moment between `after` and the firing, the next firing is the
  // same one: nothing in between matches, and the firing itself matches.
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(r - after).count();
  const platform::WallTime mid = after + std::chrono::milliseconds(pick % gap);
  auto again = schedule->next(mid);
  FUZZ_CHECK(again && *again == r,
             "from " + show(mid) + ": " + (again ? show(*again) : "none") + ", expected " + show(r));
  return 0;
}
