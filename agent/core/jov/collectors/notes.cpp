/*
 * Remembers the reasons already reported under a mutex, and writes to the log only after releasing
 * it.
 */
#include "jov/collectors/notes.h"

#include <algorithm>

namespace collectors {

void ReadingNotes::odd(std::string_view reason) {
  {
    std::lock_guard lock(mutex_);
    // With eight reasons held, a ninth goes unlogged until sound() empties the list.
    if (reasons_.size() >= kReasons || std::find(reasons_.begin(), reasons_.end(), reason) != reasons_.end()) return;
    reasons_.emplace_back(reason);
  }
  log_->error(metric_ + " " + std::string(reason));
}

void ReadingNotes::sound() {
  {
    std::lock_guard lock(mutex_);
    if (reasons_.empty()) return;
    reasons_.clear();
  }
  log_->info(metric_ + ": readings are sound again");
}

}  // namespace collectors
