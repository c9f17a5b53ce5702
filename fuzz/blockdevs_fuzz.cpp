// The block-device parsers: "self/mountinfo", device numbers, the names of
// "diskstats" by number, mount-table escapes, and the mount that holds a
// loop device's backing file. The first byte picks the parser, the rest is
// the file's text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/blockdevs.h"
#include "platform/proc_parsers.h"
#include "platform/text.h"

namespace {

bool hasSpace(std::string_view s) {
  for (char c : s)
    if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  return false;
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzzText(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto info = platform::parseMountInfo(text);
      for (const auto& i : info) {
        for (std::string_view f : {i.mountPoint, i.fsType, i.source}) {
          FUZZ_CHECK(!f.empty() && !hasSpace(f), "mountinfo field \"" + std::string(f) + "\"");
          FUZZ_CHECK(inside(f, text), "a mountinfo field outside the text");
        }
      }
      // The same text read as a mounts file, matched against itself.
      std::vector<platform::MountedDevice> mounted;
      for (std::string_view line : platform::splitPieces(text, "\n"))
        if (auto m = platform::parseMountLine(line)) mounted.push_back({m->device, m->mountPoint});
      FUZZ_CHECK(platform::matchDeviceNumbers(mounted, info).size() == mounted.size(), "one number per mount");
      break;
    }
    case 1:
      if (auto n = platform::parseDeviceNumber(text)) {
        std::string back = std::to_string(n->major) + ":" + std::to_string(n->minor);
        FUZZ_CHECK(platform::parseDeviceNumber(back) == n, "device number " + back + " does not read back");
      }
      break;
    case 2:
      for (const auto& [number, name] : platform::parseDiskNames(text))
        FUZZ_CHECK(!name.empty() && !hasSpace(name), "device name \"" + name + "\"");
      break;
    case 3: {
      std::string path = platform::unescapeMountPath(text);
      FUZZ_CHECK(path.size() <= text.size(), "unescaping made the text longer");
      if (text.find('\\') == std::string_view::npos) FUZZ_CHECK(path == text, "a text without escapes changed");
      break;
    }
    case 4: {
      // A "backing_file" on the first line, a mount table after it.
      std::string_view rest = text;
      std::string_view first = platform::nextLine(rest);
      auto file = platform::parseBackingFile(first);
      if (!file) break;
      FUZZ_CHECK(file->front() == '/' && inside(*file, text), "a backing file that is not an absolute path");
      auto info = platform::parseMountInfo(rest);
      if (const platform::MountInfoLine* m = platform::mountHolding(*file, info)) {
        std::string mountPoint = platform::unescapeMountPath(m->mountPoint);
        bool holds = mountPoint == "/" || (file->substr(0, mountPoint.size()) == mountPoint &&
                                           (file->size() == mountPoint.size() || (*file)[mountPoint.size()] == '/'));
        FUZZ_CHECK(holds, "mount point " + mountPoint + " does not hold " + std::string(*file));
      }
      // The index answers as the pass does over tables of real mount
      // points: no empty component, no trailing slash.
      bool real = std::all_of(info.begin(), info.end(), [](const platform::MountInfoLine& l) {
        std::string p = platform::unescapeMountPath(l.mountPoint);
        return p == "/" || (p.find("//") == std::string::npos && !p.empty() && p.back() != '/');
      });
      if (real)
        FUZZ_CHECK(platform::MountIndex(info).holding(*file) == platform::mountHolding(*file, info),
                   "the index and the pass disagree on " + std::string(*file));
      break;
    }
  }
  return 0;
}
