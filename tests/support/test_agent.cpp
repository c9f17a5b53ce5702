#include "support/test_agent.h"

namespace testsupport {

tl::expected<platform::FsStats, platform::Error> NoStatfs::statfs(const std::string& path) {
  return platform::fail("statfs " + path + ": not in this test");
}

namespace {

class NoTransport : public platform::HttpTransport {
 public:
  tl::expected<platform::HttpResponse, platform::Error> send(const platform::HttpRequest&) override {
    return platform::fail("no HTTP transport in this test");
  }
};

}  // namespace

// The clock and statfs members are declared before the agent, so they are built first and
// destroyed after it.
TestAgent::TestAgent()
    : agent(manager::Outside{dir.path(), dir.file("proc"), dir.file("sys"), time, statfs, 1,
                             [](const platform::HttpClientOptions&) { return std::make_unique<NoTransport>(); }, "",
                             service::HostIdentity{"0123abcd", "test-host"}}) {
  agent.channels().logger().install(logs.common);
  agent.channels().jovLogger().install(logs.jov);
  agent.channels().wubLogger().install(logs.wub);
}

}  // namespace testsupport
