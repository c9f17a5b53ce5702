// The spool entry decoder, which reads files that a crash, a full disk or
// a hand may have damaged. Properties: it never reads past its input; what
// it accepts encodes back to exactly the input; and no proper prefix of an
// accepted input is accepted (a torn write is always seen).

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "jov/spool/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzzText(data, size);
  // A copy of exactly `size` bytes: AddressSanitizer sees any read past it.
  const std::string exact(in);
  auto entry = spool::decodeEntry(exact);
  if (!entry) {
    FUZZ_CHECK(!entry.error().message().empty(), "an error without a reason");
    return 0;
  }
  FUZZ_CHECK(entry->body.size() <= spool::kMaxBody, "body over the cap");
  FUZZ_CHECK(spool::encodeEntry(*entry) == exact, "accepted input does not encode back to itself");
  for (std::size_t cut : {std::size_t{0}, spool::kHeaderSize - 1, size / 2, size - 1}) {
    if (cut >= size) continue;
    FUZZ_CHECK(!spool::decodeEntry(exact.substr(0, cut)), "a prefix of " + std::to_string(cut) + " bytes was accepted");
  }
  return 0;
}
