// The agent's entry point.

#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "jov/jov.h"
#include "jov/model/catalogue.h"
#include "manager/agent.h"
#include "manager/servicemanager.h"
#include "platform/files.h"
#include "utils/errors.h"

namespace {

// Blocks the calling thread for good; the process ends only through the
// signal-driven shutdown.
[[noreturn]] void waitForever() {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  for (;;) cv.wait(lock);
}

}  // namespace

int main(int argc, char** argv) {
  // A handful of mostly idle threads: one malloc arena keeps private
  // memory small, and allocation is far too rare to contend.
  mallopt(M_ARENA_MAX, 1);  // NOLINT(concurrency-mt-unsafe): no other thread exists yet
  platform::unbufferStdStreams();
  // Before anything creates a file: log files, log directories and .tmp.
  platform::forbidWorldWritable();

  // The one agent, over the real working directory, proc root, clock,
  // statfs and HTTPS client.
  manager::Agent& agent = manager::startAgent(manager::systemOutside());

  // Start-up steps, for every invocation.
  agent.setUpLogs();
  utils::Errors();
  agent.setUpHome(argc, argv);
  model::InitCatalogue();

  if (argc == 2 && std::strcmp(argv[1], "-version") == 0) {
    std::fputs(manager::kVersion, stdout);
    std::fflush(stdout);
    return 0;
  }

  // conf.json, then the shutdown set-up.
  manager::servicemanager registry(agent);
  registry.Init();
  // Services register here: the metrics service under "jovService".
  registry.Register("jovService", std::make_shared<jov::JovService>(agent));
  // conf_jov.json and the pipeline queues; then the pipeline's tasks.
  registry.InitService();
  registry.StartService();

  std::fputs("Agent starts successfully.\n", stdout);
  std::fflush(stdout);
  agent.channels().logger().info("This is agent main");
  waitForever();
}
