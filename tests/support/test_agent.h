#pragma once
// An agent of a test's own: its configuration files in a temporary
// directory, proc and sysfs roots below it, a fake clock, a statfs that answers
// nothing, one processor, a transport that never sends and no PATH; its channels
// write to capturing loggers.

#include <memory>

#include "manager/agent.h"
#include "support/capture_logger.h"
#include "support/fake_time.h"
#include "support/temp_dir.h"

namespace testsupport {

class NoStatfs : public platform::FsStatSource {
 public:
  tl::expected<platform::FsStats, platform::Error> statfs(const std::string& path) override;
};

struct TestAgent {
  TestAgent();

  TempDir dir;
  FakeTime time;
  NoStatfs statfs;
  CapturedChannels logs;
  manager::Agent agent;
};

}  // namespace testsupport
