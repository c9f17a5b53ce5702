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
constexpr std::size_t kMaxDevices = 1024;
// A "dev" file holds "major:minor\n".
constexpr std::size_t kDevFileLimit = 64;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

class Walk {
 public:
  tl::expected<void, Error> visit(const std::string& dir, int depth) {
    if (depth > kMaxDepth) return fail(dir + ": devices stacked more than " + std::to_string(kMaxDepth) + " deep");
    auto number = readNumber(dir + "/dev");
    if (!number) return tl::unexpected(number.error());
    // Reached before: a disk holding two members of one array counts once,
    // and a loop in a broken tree ends here.
    if (!seen_.insert(*number).second) return {};
    if (seen_.size() > kMaxDevices) return fail(dir + ": more than " + std::to_string(kMaxDevices) + " devices");

    auto partition = exists(dir + "/partition");
    if (!partition) return tl::unexpected(partition.error());
    // A partition's directory sits inside its disk's.
    if (*partition) return visit(dir + "/..", depth + 1);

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
  static tl::expected<DeviceNumber, Error> readNumber(const std::string& path) {
    auto text = readFile(path, ReadExtent::wholeFile, kDevFileLimit);
    if (!text) return tl::unexpected(text.error());
    auto n = parseDeviceNumber(*text);
    if (!n) return fail(path + ": not a device number");
    return *n;
  }

  static tl::expected<bool, Error> exists(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return fail("stat " + path + ": " + errnoText(errno));
  }

  // The names in a directory, sorted; none when it does not exist.
  static tl::expected<std::vector<std::string>, Error> entries(const std::string& path) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(path.c_str()));
    std::vector<std::string> out;
    if (!d) {
      if (errno == ENOENT) return out;
      return fail("open " + path + ": " + errnoText(errno));
    }
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d.get());
      if (!e) {
        if (errno != 0) return fail("read " + path + ": " + errnoText(errno));
        break;
      }
      std::string_view name = e->d_name;
      // No device name begins with a dot: ".", ".." and nothing else.
      if (name.empty() || name.front() == '.') continue;
      if (out.size() >= kMaxDevices)
        return fail("read " + path + ": more than " + std::to_string(kMaxDevices) + " entries");
      out.emplace_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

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
    do f = nextField(line);
    while (!f.empty() && f != "-");
    std::string_view fsType = nextField(line), source = nextField(line);
    if (f.empty() || source.empty()) continue;
    out.push_back(MountInfoLine{*number, mountPoint, fsType, source});
  }
  return out;
}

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
    out.emplace_back(f.numbers[std::min(f.used, f.numbers.size() - 1)]);
    ++f.used;
  }
  return out;
}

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
  std::string root = sysRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();
  Walk walk;
  auto r = walk.visit(root + "/dev/block/" + std::to_string(device.major) + ":" + std::to_string(device.minor), 0);
  if (!r) return tl::unexpected(r.error());
  return walk.take();
}

}  // namespace platform
