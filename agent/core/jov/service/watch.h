#pragma once
// What the collection schedule and the reporter task tell whoever keeps
// account of delivery (the state record): one call per collection run,
// reporter turn, upload end, spool write and loss. Calls come from the
// collection runs' tasks and the reporter's, and must not wait long.

#include <cstddef>
#include <cstdint>

#include "jov/report/report.h"

namespace service {

class Watch {
 public:
  virtual ~Watch() = default;
  // A collection run made `samples` samples, collected at `collectTime`.
  virtual void collected(std::int64_t collectTime, std::size_t samples) = 0;
  // The reporter task takes a turn: it is not stuck.
  virtual void turned() = 0;
  // An upload of the sample collected at `collectTime` ended so (`replay`:
  // one from the spool). Called for samples that were not sent as well.
  virtual void attempted(std::int64_t collectTime, bool replay, const report::Delivery& delivery) = 0;
  // A sample collected at `collectTime` went to the spool.
  virtual void spooled(std::int64_t collectTime) = 0;
  // Samples lost for good.
  virtual void dropped(std::uint64_t samples) = 0;
};

// Hears everything and keeps nothing: the watch of a reporter or schedule
// that was given none.
Watch& unwatched();

}  // namespace service
