// Temporary: the collectors are being written on another branch. Remove
// this file once they are on main.
#include "jov/collectors/collector.h"

namespace collectors {

std::vector<std::shared_ptr<CollectorInterface>> NewCollectorList() { return {}; }

}  // namespace collectors
