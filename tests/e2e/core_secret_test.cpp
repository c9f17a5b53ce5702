// The secret key never reaches a core file: a core of the running agent,
// taken with gdb's gcore (as a root debugger would) after a minute of
// uploads the receiver verified with that key, holds no copy of it, while
// it does hold the other texts of conf.json.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/sanitizer.h"
#include "upload_support.h"

namespace {

using namespace e2e;

std::string randomTag() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 24; ++i) out += "0123456789abcdefghijklmnopqrstuvwxyz"[rd() % 36];
  return out;
}

// The sanitizers reserve terabytes of shadow memory; ThreadSanitizer's is
// not left out of dumps, so a core of such a build runs to tens of
// gigabytes. The plain build's layout is the one users run.
constexpr bool kSanitized = platform::kAddressSanitizer || platform::kThreadSanitizer;

// Larger than any core of the plain agent (about 100 MB), so a core that
// is not of the expected kind fails the test instead of filling memory.
constexpr std::uintmax_t kMaxCoreBytes = 2ull << 30;

TEST(CoreSecret, AGcoreOfTheRunningAgentHoldsNoSecretKey) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build's core holds its shadow memory; the plain build runs this test";
  if (std::system("command -v gcore >/dev/null 2>&1") != 0)  // NOLINT(cert-env33-c): fixed command
    GTEST_FAIL() << "gcore (package gdb) is needed; scripts/setup.sh installs it";

  // Texts of this run only, so that no other process or file can supply them.
  const std::string secret = "core-probe-secret-" + randomTag();
  const std::string instance = "core-probe-instance-" + randomTag();
  RunDir run("http://127.0.0.1:1");
  testsupport::TempDir cores;
  std::string conf = R"({"InstanceId":")" + instance + R"(","ProjectId":"p","AccessKey":"core-probe-ak",)" +
                     R"("SecretKey":")" + secret + R"(","RegionId":"r"})";
  {
    std::ofstream f(run.conf(), std::ios::trunc);
    f << conf;
  }
  Receiver recv(run.conf(), false, 0);
  ASSERT_GT(recv.port(), 0) << recv.process().err();
  run.setEndpoint(recv.endpoint());
  auto agent = startAgent(run);

  // Two collection runs accepted: the key signed a minute of uploads.
  auto deadline = std::chrono::steady_clock::now() + 200s;
  while (acceptedRuns(recv.uploads()).size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1s);
  ASSERT_GE(acceptedRuns(recv.uploads()).size(), 2u) << agent->out() << agent->err();
  ASSERT_TRUE(agent->running());

  std::string prefix = cores.file("core");
  std::string cmd =
      "gcore -o " + prefix + " " + std::to_string(agent->pid()) + " >" + cores.file("gcore.out") + " 2>&1";
  int rc = std::system(cmd.c_str());  // NOLINT(cert-env33-c): our own fixed command
  std::string image = prefix + "." + std::to_string(agent->pid());
  ASSERT_TRUE(rc == 0 && std::filesystem::exists(image)) << testsupport::slurp(cores.file("gcore.out"));
  EXPECT_TRUE(agent->running());

  std::uintmax_t size = std::filesystem::file_size(image);
  if (size > kMaxCoreBytes) std::filesystem::remove(image);
  ASSERT_LE(size, kMaxCoreBytes) << "the core is larger than the agent can be";
  std::string core = testsupport::slurp(image);
  ASSERT_GT(core.size(), 1u << 20);
  // The check can find a text of conf.json that is kept on the ordinary heap...
  EXPECT_NE(core.find(instance), std::string::npos) << "the instance id is not in the core: the search is broken";
  // ...and finds no copy of the secret, whole or in part.
  EXPECT_EQ(core.find(secret), std::string::npos) << "the secret key is in the core";
  EXPECT_EQ(core.find(secret.substr(secret.size() - 12)), std::string::npos)
      << "a part of the secret key is in the core";
}

}  // namespace
