/*
 * Works out which disks or backing file stand behind a mounted file system. Mount text is parsed
 * into views over the caller's buffer, from which a path finds its mount and a mount its device
 * number. That number becomes the sysfs path from which a recursive walk goes down to the disks,
 * or which leads to a loop device's backing file; btrfs members are looked up by the mount's
 * source text instead. Sysfs failures travel back to the caller as errors, while malformed table
 * lines are passed over.
 */
#include "platform/blockdevs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "platform/files.h"
#include "platform/text.h"

namespace platform {
namespace {

// Real stacks are a few layers (partition, crypt, LVM, RAID, multipath)
// over at most a few dozen disks; anything beyond these is not a tree the
// kernel made, and the walk stops rather than run on.
constexpr int kMaxDepth = 16;
// Bounds both one directory listing and one whole walk, where partitions and stacked layers count
// as well as disks.
constexpr std::size_t kMaxDevices = 1024;
// A "dev" file holds "major:minor\n".
constexpr std::size_t kDevFileLimit = 64;
// A device-mapper name is at most 127 bytes.
constexpr std::size_t kDmNameLimit = 256;
// "backing_file" is a path of at most PATH_MAX (4096) bytes and a line
// break, written into one page.
constexpr std::size_t kBackingFileLimit = 8192;

// unique_ptr skips the deleter for a null pointer, so a failed opendir never reaches closedir.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

tl::expected<DeviceNumber, Error> readNumber(const std::string& path) {
  auto text = readFile(path, ReadExtent::wholeFile, kDevFileLimit);
  if (!text) return tl::unexpected(text.error());
  auto n = parseDeviceNumber(*text);
  if (!n) return fail(path + ": not a device number");
  return *n;
}

// Only ENOENT counts as absent; a denied or failing stat is an error, so a partition is not
// mistaken for a disk because its marker could not be checked. stat follows symbolic links.
tl::expected<bool, Error> exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail("stat " + path + ": " + errnoText(errno));
}

// The names in a directory, sorted; none when it does not exist.
tl::expected<std::vector<std::string>, Error> entries(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(path.c_str()));
  std::vector<std::string> out;
  if (!d) {
    if (errno == ENOENT) return out;
    return fail("open " + path + ": " + errnoText(errno));
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so a
    // value left by an earlier call must be cleared before each read.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return fail("read " + path + ": " + errnoText(errno));
      break;
    }
    std::string_view name = e->d_name;
    // No device name or fsid begins with a dot: ".", ".." and nothing else.
    if (name.empty() || name.front() == '.') continue;
    // Tested before adding: 1024 names are accepted and the next one fails the listing instead of
    // cutting it short.
    if (out.size() >= kMaxDevices)
      return fail("read " + path + ": more than " + std::to_string(kMaxDevices) + " entries");
    out.emplace_back(name);
  }
  // readdir promises no order; sorting makes the order of disks and btrfs members repeatable. It
  // goes by bytes, so sda10 comes before sda2.
  std::sort(out.begin(), out.end());
  return out;
}

// A small file that may be missing: nullopt then.
tl::expected<std::optional<std::string>, Error> readIfPresent(const std::string& path, std::size_t limit) {
  auto there = exists(path);
  if (!there) return tl::unexpected(there.error());
  if (!*there) return std::optional<std::string>();
  auto text = readFile(path, ReadExtent::wholeFile, limit);
  if (!text) return tl::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Lets callers append "/dev/..." directly: "/sys/" becomes "/sys", and "/" becomes empty so that
// no double slash results.
std::string withoutTrailingSlashes(const std::string& sysRoot) {
  std::string root = sysRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();
  return root;
}

std::string blockEntry(const std::string& sysRoot, DeviceNumber device) {
  return withoutTrailingSlashes(sysRoot) + "/dev/block/" + std::to_string(device.major) + ":" +
         std::to_string(device.minor);
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// One walk's state: seen_ holds each number reached, disks_ only those with nothing beneath them.
// Use a fresh object per starting device, as seen_ is never cleared.
class Walk {
 public:
  // Depth-first, and the first failure ends the whole walk, so no partial list gets out. For a
  // volume 253:0 on partition 8:2, it goes from the volume to slaves/sda2, then through ".." to
  // the disk 8:0, which alone is recorded.
  tl::expected<void, Error> visit(const std::string& dir, int depth) {
    // Depths 0 to 16 pass. The step from a partition to its disk uses up a level too.
    if (depth > kMaxDepth) return fail(dir + ": devices stacked more than " + std::to_string(kMaxDepth) + " deep");
    auto number = readNumber(dir + "/dev");
    if (!number) return tl::unexpected(number.error());
    // Reached before: a disk holding two members of one array counts once,
    // and a loop in a broken tree ends here.
    if (!seen_.insert(*number).second) return {};
    if (seen_.size() > kMaxDevices) return fail(dir + ": more than " + std::to_string(kMaxDevices) + " devices");

    // Must come before the slaves test, since a partition without slaves would otherwise be
    // recorded as a disk. The ".." has to be resolved by the file system: dev/block/8:1 is a
    // symbolic link, so shortening the path as text would lead to dev/block instead of the disk.
    auto partition = exists(dir + "/partition");
    if (!partition) return tl::unexpected(partition.error());
    // A partition's directory sits inside its disk's.
    if (*partition) return visit(dir + "/..", depth + 1);

    // A missing slaves directory reads as an empty one, so such a device counts as a disk.
    auto slaves = entries(dir + "/slaves");
    if (!slaves) return tl::unexpected(slaves.error());
    if (slaves->empty()) {
      disks_.push_back(*number);
      return {};
    }
    for (const auto& s : *slaves) {
      std::string held = dir;
      held += "/slaves/";
      held += s;
      auto r = visit(held, depth + 1);
      if (!r) return r;
    }
    return {};
  }

  std::vector<DeviceNumber> take() { return std::move(disks_); }

 private:
  std::unordered_set<DeviceNumber, DeviceNumberHash> seen_;
  std::vector<DeviceNumber> disks_;
};

}  // namespace

std::optional<DeviceNumber> parseDeviceNumber(std::string_view text) {
  text = trimAsciiSpace(text);
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto major = parseUnsigned<std::uint32_t>(text.substr(0, colon));
  auto minor = parseUnsigned<std::uint32_t>(text.substr(colon + 1));
  if (!major || !minor) return std::nullopt;
  return DeviceNumber{*major, *minor};
}

// The views point into the caller's text, which must outlive the result. From "29 1 8:2 / /home rw
// shared:5 - ext4 /dev/sda2 rw" come 8:2, /home, ext4 and /dev/sda2.
std::vector<MountInfoLine> parseMountInfo(std::string_view text) {
  std::vector<MountInfoLine> out;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    // id, parent id, major:minor, root, mount point, options, optional
    // fields ending in "-", then type, source and super-block options.
    nextField(line);
    nextField(line);
    auto number = parseDeviceNumber(nextField(line));
    nextField(line);
    std::string_view mountPoint = nextField(line);
    if (!number || mountPoint.empty()) continue;
    std::string_view f = nextField(line);  // options
    // The number of optional fields varies and may be zero. An empty field means the line ran out
    // before "-", which ends the loop and gets the line skipped below.
    do f = nextField(line);
    while (!f.empty() && f != "-");
    std::string_view fsType = nextField(line), source = nextField(line);
    if (f.empty() || source.empty()) continue;
    out.push_back(MountInfoLine{*number, mountPoint, fsType, source});
  }
  return out;
}

// Texts are compared as they stand, so both lists must have the same escaping. The map's views
// last only for this call.
std::vector<std::optional<DeviceNumber>> matchDeviceNumbers(const std::vector<MountedDevice>& mounts,
                                                            const std::vector<MountInfoLine>& info) {
  struct Key {
    std::string_view device, mountPoint;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      std::hash<std::string_view> h;
      return h(k.device) * 31 + h(k.mountPoint);
    }
  };
  struct Found {
    std::vector<DeviceNumber> numbers;
    std::size_t used = 0;
  };
  std::unordered_map<Key, Found, KeyHash> byMount;
  for (const auto& i : info) byMount[Key{i.source, i.mountPoint}].numbers.push_back(i.device);
  std::vector<std::optional<DeviceNumber>> out;
  out.reserve(mounts.size());
  for (const auto& m : mounts) {
    auto it = byMount.find(Key{m.device, m.mountPoint});
    if (it == byMount.end()) {
      out.emplace_back();
      continue;
    }
    Found& f = it->second;
    // An entry is created only together with its first number, so size() - 1 cannot wrap. With
    // numbers 8:1 and 8:17 for one pair, the first mount gets 8:1, the second 8:17 and further
    // ones 8:17 again.
    out.emplace_back(f.numbers[std::min(f.used, f.numbers.size() - 1)]);
    ++f.used;
  }
  return out;
}

// Names are copied, so the result may outlive the text.
DiskNames parseDiskNames(std::string_view text) {
  DiskNames out;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    auto major = parseUnsigned<std::uint32_t>(nextField(line));
    auto minor = parseUnsigned<std::uint32_t>(nextField(line));
    std::string_view name = nextField(line);
    if (!major || !minor || name.empty()) continue;
    out.insert_or_assign(DeviceNumber{*major, *minor}, std::string(name));
  }
  return out;
}

tl::expected<std::vector<DeviceNumber>, Error> disksHolding(const std::string& sysRoot, DeviceNumber device) {
  Walk walk;
  auto r = walk.visit(blockEntry(sysRoot, device), 0);
  if (!r) return tl::unexpected(r.error());
  return walk.take();
}

std::string unescapeMountPath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound ensures three characters follow the backslash. In "a\040b" the digits give 0*64 +
    // 4*8 + 0 = 32, a space, and reading resumes at "b". Output is not scanned again, so "\134040"
    // yields the text "\040", not a space.
    if (text[i] == '\\' && i + 3 < text.size() && isOctal(text[i + 1]) && isOctal(text[i + 2]) &&
        isOctal(text[i + 3])) {
      int v = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      // \400 and above are no byte; the kernel never writes them.
      if (v < 256) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

const MountInfoLine* mountHolding(std::string_view path, const std::vector<MountInfoLine>& info) {
  if (path.empty() || path.front() != '/') return nullptr;
  const MountInfoLine* best = nullptr;
  std::size_t bestLength = 0;
  // Declared outside the loop because mountPoint may view it until the iteration ends.
  std::string unescaped;
  for (const auto& line : info) {
    std::string_view mountPoint = line.mountPoint;
    // Most mount points have no escapes; those are compared in place.
    if (mountPoint.find('\\') != std::string_view::npos) {
      unescaped = unescapeMountPath(mountPoint);
      mountPoint = unescaped;
    }
    if (mountPoint.empty() || mountPoint.front() != '/') continue;
    // "/" needs its own case, as the character after it in "/data" is not a slash. For the others
    // that slash test keeps /data from holding /data2.
    bool holds = mountPoint == "/" || (path.substr(0, mountPoint.size()) == mountPoint &&
                                       (path.size() == mountPoint.size() || path[mountPoint.size()] == '/'));
    // Using >= rather than > lets a later mount on the same point replace the earlier one.
    if (holds && (!best || mountPoint.size() >= bestLength)) {
      best = &line;
      bestLength = mountPoint.size();
    }
  }
  return best;
}

// Stores pointers to the vector's elements, so growing or reassigning the vector afterwards would
// leave them dangling.
MountIndex::MountIndex(const std::vector<MountInfoLine>& info) {
  byPoint_.reserve(info.size());
  for (const auto& line : info) {
    std::string point = unescapeMountPath(line.mountPoint);
    if (point.empty() || point.front() != '/') continue;
    byPoint_.insert_or_assign(std::move(point), &line);
  }
}

const MountInfoLine* MountIndex::holding(std::string_view path) const {
  if (path.empty() || path.front() != '/') return nullptr;
  std::string candidate(path);
  // The path itself, then each directory above it up to "/": the first
  // found is the longest mount point holding the path.
  for (;;) {
    if (auto it = byPoint_.find(candidate); it != byPoint_.end()) return it->second;
    // "/" is tried before giving up. Without this exit the resize below would keep "/" for ever.
    if (candidate == "/") return nullptr;
    std::size_t slash = candidate.rfind('/');
    candidate.resize(slash == 0 ? 1 : slash);
  }
}

// Removes one line break and no other white space, which could belong to the file name. The result
// views the caller's text.
std::optional<std::string_view> parseBackingFile(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.front() != '/') return std::nullopt;
  return text;
}

// The mapper prefix is tested first because it also begins with "/dev/". "/dev/mapper/vg-root"
// matches name dm-0 with dmName vg-root; "/dev/dm-0" matches by name alone.
bool sourceNames(std::string_view source, std::string_view name, std::string_view dmName) {
  constexpr std::string_view dev = "/dev/", mapper = "/dev/mapper/";
  if (name.empty()) return false;
  std::string s = unescapeMountPath(source);
  std::string_view v = s;
  if (v.substr(0, mapper.size()) == mapper) return !dmName.empty() && v.substr(mapper.size()) == dmName;
  return v.substr(0, dev.size()) == dev && v.substr(dev.size()) == name;
}

tl::expected<std::vector<DeviceNumber>, Error> btrfsDevices(const std::string& sysRoot, std::string_view source) {
  constexpr std::string_view byUuid = "/dev/disk/by-uuid/";
  const std::string root = withoutTrailingSlashes(sysRoot) + "/fs/btrfs/";
  auto fsids = entries(root);
  if (!fsids) return tl::unexpected(fsids.error());
  // Beside the fsids sits the "features" directory, which lists no
  // devices and so matches nothing.
  for (const auto& fsid : *fsids) {
    const std::string devices = root + fsid + "/devices/";
    auto members = entries(devices);
    if (!members) return tl::unexpected(members.error());
    // A UUID match settles it without reading member names, as the loop below runs only while
    // named is false.
    bool named = source.substr(0, byUuid.size()) == byUuid && source.substr(byUuid.size()) == fsid;
    for (std::size_t i = 0; i < members->size() && !named; ++i) {
      const std::string& name = (*members)[i];
      std::optional<std::string> dmName;
      if (name.rfind("dm-", 0) == 0) {
        auto n = readIfPresent(devices + name + "/dm/name", kDmNameLimit);
        if (!n) return tl::unexpected(n.error());
        dmName = std::move(*n);
      }
      // The kernel ends dm/name with a line break, which would spoil the comparison if left in.
      // Without a mapper name the empty view can match no mapper source.
      named = sourceNames(source, name, dmName ? trimAsciiSpace(*dmName) : std::string_view());
    }
    if (!named) continue;
    std::vector<DeviceNumber> out;
    // Returns all members, not just the one named in the mount, since the file system may span
    // several devices.
    for (const auto& name : *members) {
      auto n = readNumber(devices + name + "/dev");
      if (!n) return tl::unexpected(n.error());
      out.push_back(*n);
    }
    return out;
  }
  return std::vector<DeviceNumber>();
}

tl::expected<std::optional<std::string>, Error> loopBackingFile(const std::string& sysRoot, DeviceNumber device) {
  const std::string path = blockEntry(sysRoot, device) + "/loop/backing_file";
  auto text = readIfPresent(path, kBackingFileLimit);
  if (!text) return tl::unexpected(text.error());
  // The outer layer carries a read failure, the inner one a missing file, which is a normal
  // answer.
  if (!*text) return std::optional<std::string>();
  auto file = parseBackingFile(**text);
  if (!file) return fail(path + ": not an absolute path");
  return std::optional<std::string>(std::string(*file));
}

}  // namespace platform
