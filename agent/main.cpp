// The agent's entry point.

#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "jov/jov.h"
#include "jov/model/catalogue.h"
#include "logs/logs.h"
#include "manager/servicemanager.h"
#include "platform/files.h"
#include "upgrade/home.h"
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

  // Start-up steps, for every invocation.
  logs::Setup();
  utils::Errors();
  upgrade::Setup(argc, argv);
  model::InitCatalogue();

  if (argc == 2 && std::strcmp(argv[1], "-version") == 0) {
    std::fputs(manager::kVersion, stdout);
    std::fflush(stdout);
    return 0;
  }

  manager::servicemanager registry;
  registry.Init();
  // Services register here: the metrics service under "jovService".
  registry.Register("jovService", std::make_shared<jov::JovService>());
  registry.InitService();
  registry.StartService();

  std::fputs("Agent starts successfully.\n", stdout);
  std::fflush(stdout);
  logs::logger().info("This is agent main");
  waitForever();
}
