// The agent's entry point.

#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "jov/jov.h"
#include "jov/model/catalogue.h"
#include "manager/agent.h"
#include "manager/check.h"
#include "manager/once.h"
#include "manager/servicemanager.h"
#include "manager/status_command.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/time.h"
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

constexpr const char* kUsage =
    "Usage: hostagent [option]\n"
    "Without an option the agent starts. It reads conf.json, conf_jov.json,\n"
    "conf_wub.json and logs_config.xml in the working directory.\n"
    "\n"
    "Options (the only argument, spelt exactly):\n"
    "  -version  print the version\n"
    "  -check    load the four files once, print the upload address, try the\n"
    "            endpoint (name, connection, TLS, clock) without uploading;\n"
    "            exit status 0 when everything passed\n"
    "  -once     collect once now and print each upload body, one JSON array\n"
    "            a line, on standard output; uploads nothing\n"
    "  -status   print the running agent's state (ok, degraded, failing,\n"
    "            starting, not running), its last success and failure, the\n"
    "            spool and the last hour's counts; exit status 0 ok, 1\n"
    "            degraded or starting, 2 failing, 3 not running; run it as the\n"
    "            agent's user, by the path the agent runs from\n"
    "  -help     print this text\n"
    "\n"
    "Signals: SIGHUP re-reads conf.json and conf_jov.json and reopens the log\n"
    "files; SIGINT and SIGTERM stop the agent.\n";

// Standard output as it is, for bodies that must reach a pipe unchanged.
void rawLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A hangup (a closing terminal, a reflex "reload") or a reader of
  // standard output that went away must not end the agent at any moment.
  platform::ignoreHangupAndPipe();
  // A handful of mostly idle threads: one malloc arena keeps private
  // memory small, and allocation is far too rare to contend.
  mallopt(M_ARENA_MAX, 1);  // NOLINT(concurrency-mt-unsafe): no other thread exists yet
  platform::unbufferStdStreams();
  const std::string_view option = argc == 2 ? argv[1] : "";
  // OpenSSL, then libcurl and the thirty-odd libraries it needs, are
  // mapped now, with hangups already ignored and before any thread starts;
  // the first that is missing is told once, here (-check tells it among
  // its findings). -help, -version and -status make no requests and do
  // without libcurl.
  const bool requests = option != "-help" && option != "-version" && option != "-status";
  auto loaded = platform::loadCryptoLibraries();
  if (loaded && requests) loaded = platform::loadHttpLibrary();
  if (!loaded && option != "-check") platform::stderrLine(loaded.error().message());
  platform::prepareCrypto();
  // Before anything creates a file: log files, log directories and .tmp.
  platform::forbidWorldWritable();

  // The operator's options leave no trace: no log file, no .tmp.
  if (option == "-help") {
    std::fputs(kUsage, stdout);
    std::fflush(stdout);
    return 0;
  }
  if (option == "-check" || option == "-status") {
    const char* pathEnv = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): no other thread exists
    const std::string tmpHome = upgrade::locateHome(argc, argv, pathEnv ? pathEnv : "").agentTmpHome;
    if (option == "-check") return manager::runCheck(manager::systemOutside(), tmpHome, platform::stdoutLine);
    manager::StatusProbe probe{tmpHome, platform::wholeSecondMillis(platform::systemTime().now()),
                               platform::processExists};
    return manager::runStatus(probe, platform::stdoutLine);
  }

  // The one agent, over the real working directory, proc root, clock,
  // statfs and HTTPS client.
  manager::Agent& agent = manager::startAgent(manager::systemOutside());

  if (option == "-once") {
    manager::logToStandardError(agent.channels());
    model::InitCatalogue();
    int status = manager::runOnce(agent.generalConfig(), *agent.metrics(), rawLine, platform::stderrLine);
    platform::flushAllLoggers();
    return status;
  }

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
  agent.startRecord();

  // conf.json, then the shutdown set-up.
  manager::servicemanager registry;
  registry.Init();
  // Services register here: the metrics service under "jovService".
  registry.Register("jovService", agent.metrics());
  // conf_jov.json and the pipeline queues; then the pipeline's tasks.
  registry.InitService();
  registry.StartService();
  agent.startReloading();

  std::fputs("Agent starts successfully.\n", stdout);
  std::fflush(stdout);
  agent.health().announceReady();
  agent.channels().logger().info("This is agent main");
  waitForever();
}
