// Linked into the agent only with AGENT_STATIC_RUNTIME, which links
// libstdc++ in. libstdc++ 12, built on glibc 2.36, refers to arc4random
// (new in glibc 2.36) from std::random_device, which every program that
// throws pulls in (the exceptions' old-ABI strings bring it along). EL9's
// glibc is 2.34, and a binary that names GLIBC_2.36 does not start there:
// this definition takes the reference instead. The agent draws nothing
// through std::random_device, but this is a sound arc4random all the same:
// getrandom(2) (glibc 2.25) waits for the kernel's pool only early in
// boot, and like glibc's it never returns an error.
#include <stdlib.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

extern "C" std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  for (;;) {
    ssize_t n = ::getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    if (n < 0 && errno != EINTR) abort();
  }
}
