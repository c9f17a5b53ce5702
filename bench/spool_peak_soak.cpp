// Peak memory of a store holding a full spool against an empty one: the
// growth of resident memory (VmHWM over VmRSS) while a fresh store opens
// the directory (the start-up scan), appends one sample (dropping the
// oldest to stay within the bound) and then replays the whole spool entry
// by entry, oldest first, removing each. Each case runs in a child process
// of its own, so that neither the allocator's state nor an earlier peak
// colours the figure.
//
//   spool_peak_soak [MiB]     (default 16, the default bound)
//
// The full spool is laid down directly in the store's own file format
// (quicker than thousands of synced appends); the store then finds it as
// it would find a previous run's.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench_fakes.h"
#include "jov/spool/format.h"
#include "jov/spool/spool.h"
#include "platform/log.h"
#include "support/fake_time.h"

namespace {

struct Result {
  long growthKiB = -1;
  std::uint64_t entriesFound = 0, bytesFound = 0, replayed = 0;
  double openMs = 0, replayMs = 0;
};

Result runChild(const std::function<Result()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    Result r = body();
    if (::write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
    _exit(0);
  }
  ::close(fds[1]);
  Result r;
  if (::read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = Result{};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return r;
}

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16;
  const std::uint64_t maxBytes = mib << 20;
  const platform::WallTime now = testsupport::utcTime(2026, 12, 15, 12, 0, 0);
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const auto base = std::filesystem::temp_directory_path() / ("spool-peak-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  const std::string empty = (base / "empty").string(), full = (base / "full").string();
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(full);
  std::filesystem::permissions(empty, std::filesystem::perms::owner_all);
  std::filesystem::permissions(full, std::filesystem::perms::owner_all);

  // About 2 KiB, like a processor sample's body; each file takes one 4 KiB
  // block, as the store charges it.
  const std::string body(2000, 'b');
  std::uint64_t written = 0;
  for (std::uint64_t id = 1; written + 4096 <= maxBytes; ++id) {
    spool::Entry e{id, nowMs - 30000 * static_cast<std::int64_t>(maxBytes / 4096 - id), body};
    std::ofstream(full + "/" + spool::entryFileName(id), std::ios::binary) << spool::encodeEntry(e);
    written += 4096;
  }

  auto measure = [&](const std::string& dir) {
    return runChild([&] {
      Result r;
      testsupport::FakeTime clock(now);
      spool::Limits limits;
      limits.maxBytes = maxBytes;
      long before = benchfakes::statusKiB("VmRSS");
      auto t0 = std::chrono::steady_clock::now();
      spool::DiskStore store(dir, limits, clock, *platform::disabledLogger());
      r.openMs = msSince(t0);
      r.entriesFound = store.holding().entries;
      r.bytesFound = store.holding().bytes;
      (void)store.append(nowMs, body);
      auto t1 = std::chrono::steady_clock::now();
      while (auto e = store.oldest()) {
        if (!store.remove(*e)) break;
        ++r.replayed;
      }
      r.replayMs = msSince(t1);
      r.growthKiB = benchfakes::statusKiB("VmHWM") - before;
      return r;
    });
  };
  Result e = measure(empty);
  Result f = measure(full);
  std::filesystem::remove_all(base);

  std::printf("%-6s %10s %12s %10s %12s %12s %12s\n", "spool", "entries", "bytes", "replayed", "open ms", "replay ms",
              "peak KiB");
  for (auto [name, r] : {std::pair{"empty", e}, std::pair{"full", f}})
    std::printf("%-6s %10llu %12llu %10llu %12.1f %12.1f %12ld\n", name,
                static_cast<unsigned long long>(r.entriesFound), static_cast<unsigned long long>(r.bytesFound),
                static_cast<unsigned long long>(r.replayed), r.openMs, r.replayMs, r.growthKiB);
  std::printf("full over empty: %+ld KiB of peak memory for %llu MiB of spool\n", f.growthKiB - e.growthKiB,
              static_cast<unsigned long long>(mib));
  return e.growthKiB >= 0 && f.growthKiB >= 0 ? 0 : 1;
}
