// The proc file parsers. The first byte picks the parser, the rest is the
// file's text.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/escape.h"
#include "platform/proc_parsers.h"
#include "platform/text.h"

namespace {

// Tab to carriage return covers the five control characters that count as white space. The test
// ignores the locale, and a byte from 0x80 up never matches, whether char is signed or not.
bool hasSpace(std::string_view s) {
  for (char c : s)
    if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  return false;
}

// Nothing the escaper gives would be escaped again: no control character,
// no byte outside valid UTF-8.
bool shownSafely(const std::string& s) { return platform::escapeLogText(s, s.size() + 1) == s; }

// A reason quotes fields of the file: it must show them escaped and short.
template <class R>
void checkReason(const R& r) {
  // A successful parse carries no reason, so only refusals are examined.
  if (r) return;
  const std::string& m = r.error().message();
  FUZZ_CHECK(shownSafely(m), "reason with raw bytes: " + m);
  FUZZ_CHECK(m.size() <= 400, "reason of " + std::to_string(m.size()) + " bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte, and reading data[0] would run past its end.
  if (size == 0) return 0;
  std::string_view text = fuzzText(data + 1, size - 1);
  {
    // Both escapers run on every input, whichever parser the first byte selects.
    std::string q = platform::quoteText(text);
    FUZZ_CHECK(shownSafely(q) && q.size() <= platform::kQuotedFieldLimit + 5, "quoted: " + q);
    std::string l = platform::escapeLogText(text, 256);
    FUZZ_CHECK(shownSafely(l) && l.size() <= 256 + 3, "escaped: " + l);
  }
  // The remainder spreads all byte values over the seven cases: a first byte of 9 selects case 2.
  switch (data[0] % 7) {
    case 0: checkReason(platform::parseCpuTimes(text)); break;
    case 1:
      // The comma expression runs checkReason on either outcome, then lets m decide whether the
      // body runs. A plain test of m would leave the refusals unchecked.
      if (auto m = platform::parseMemInfo(text); (checkReason(m), m)) {
        // A NaN share fails this too, since it compares false with both bounds.
        FUZZ_CHECK(m->usedPercent >= 0 && m->usedPercent <= 100, "a memory share outside 0..100");
        FUZZ_CHECK(m->used <= m->total, "more memory used than there is");
      }
      break;
    case 2:
      if (auto l = platform::parseLoadAvg(text); (checkReason(l), l)) {
        FUZZ_CHECK(std::isfinite(l->load1) && std::isfinite(l->load5) && std::isfinite(l->load15),
                   "a load average that is not finite");
      }
      break;
    case 3:
      if (auto n = platform::parseNetDev(text); (checkReason(n), n)) {
        FUZZ_CHECK(!n->empty(), "a reading without an interface");
        for (const auto& i : *n) FUZZ_CHECK(!i.name.empty(), "an interface without a name");
      }
      break;
    case 4:
      for (const auto& type : platform::parseFilesystems(text)) FUZZ_CHECK(!type.empty(), "empty file-system type");
      break;
    case 5: {
      // A mounts text, and the same text read as the file-system list.
      std::size_t lines = 0, mounts = 0;
      std::string_view rest = text;
      while (!rest.empty()) {
        std::string_view line = platform::nextLine(rest);
        ++lines;
        // Lines that are not mounts are skipped but still counted, which gives the two bounds used
        // below.
        if (auto m = platform::parseMountLine(line)) {
          ++mounts;
          for (std::string_view f : {m->device, m->mountPoint, m->fsType, m->options})
            FUZZ_CHECK(!f.empty() && !hasSpace(f), "mount field \"" + std::string(f) + "\"");
        }
      }
      // One text plays both roles, so a line can name a file-system type for one parser and be a
      // mount for the other.
      auto picked = platform::selectPartitions(text, platform::parseFilesystems(text));
      // The one accepted ground for refusal is more mounts than kMaxPartitions; a text with
      // exactly that many must still give a result.
      FUZZ_CHECK(picked.has_value() || mounts > platform::kMaxPartitions, "a short mounts text refused");
      if (picked) {
        FUZZ_CHECK(picked->size() <= mounts && mounts <= lines, "more partitions than mounts");
        for (const auto& p : *picked) FUZZ_CHECK(p.device != "none", "a partition on device none");
      }
      break;
    }
    case 6:
      for (const auto& [name, counters] : platform::parseDiskStats(text))
        FUZZ_CHECK(!name.empty() && !hasSpace(name), "device name \"" + name + "\"");
      break;
  }
  return 0;
}
