#include "channel/channel.h"

namespace channel {

std::shared_ptr<ConfigQueue> getchJovConfigChan() {
  // A function-local static is created exactly once even when two
  // threads ask at the same moment.
  static const std::shared_ptr<ConfigQueue> chJovConfigChan = std::make_shared<ConfigQueue>(kJovConfigChanCapacity);
  return chJovConfigChan;
}

}  // namespace channel
