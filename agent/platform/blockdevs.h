#pragma once
// Block devices by number: which device a mounted file system lives on
// ("self/mountinfo"), the name "diskstats" gives each device number, and
// the disks that hold a device, from the kernel's block-device tree in
// sysfs (a partition is held by its disk; a device-mapper or md device by
// the devices listed in its "slaves" directory, down to the disks).
//
// Names alone cannot tell: /dev/mapper/vg-root, /dev/root or /dev/md0 have
// no line of that name in "diskstats", while their numbers always do.
//
// Two kinds of device need more than the tree. A btrfs file system has no
// device number of its own (its mounts carry an anonymous 0:N); its member
// devices are listed under <sysfs>/fs/btrfs/<fsid>/devices/. A loop device
// is a whole disk in the tree, yet its traffic goes on to the file behind
// it, named in <sysfs>/block/loopN/loop/backing_file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.h"

namespace platform {

// A kernel device number, "major:minor".
struct DeviceNumber {
  std::uint32_t major = 0, minor = 0;
  friend bool operator==(const DeviceNumber&, const DeviceNumber&) = default;
};

struct DeviceNumberHash {
  std::size_t operator()(DeviceNumber d) const noexcept {
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(d.major) << 32) | d.minor);
  }
};

// "8:1", as in a sysfs "dev" file (a trailing line break is allowed) or the
// third field of "self/mountinfo".
std::optional<DeviceNumber> parseDeviceNumber(std::string_view text);

// One line of "self/mountinfo". The texts are views into the parsed text
// and stay escaped the way the kernel writes them (\040 for a space), the
// same as in "self/mounts".
struct MountInfoLine {
  DeviceNumber device;
  std::string_view mountPoint, fsType, source;
};

// Lines without a device number, a mount point or the "-" separator
// followed by type and source are skipped.
std::vector<MountInfoLine> parseMountInfo(std::string_view text);

// "self/mountinfo" parsed, owning its text: the lines' views stay valid
// when the table is moved.
class MountTable {
 public:
  explicit MountTable(std::string text)
      : text_(std::make_unique<const std::string>(std::move(text))), lines_(parseMountInfo(*text_)) {}
  const std::vector<MountInfoLine>& lines() const { return lines_; }

 private:
  std::unique_ptr<const std::string> text_;
  std::vector<MountInfoLine> lines_;
};

// A mount table's path with the kernel's escapes undone: a backslash and
// three octal digits is that byte (\040 a space, \134 a backslash); any
// other text stays as it is.
std::string unescapeMountPath(std::string_view text);

// The line of the mount that holds the absolute `path`: the longest mount
// point that is the path or a directory above it, and of equal ones the
// last, which hides those before it. nullptr when no mount holds it (a
// relative path, a table without "/").
const MountInfoLine* mountHolding(std::string_view path, const std::vector<MountInfoLine>& info);

// The mounts of a table by mount point (escapes undone), for finding the
// mount that holds each of many paths: mountHolding's answer, at one
// look-up per directory level of the path instead of a pass over the
// table. The table's lines must outlive the index.
class MountIndex {
 public:
  explicit MountIndex(const std::vector<MountInfoLine>& info);
  const MountInfoLine* holding(std::string_view path) const;

 private:
  // The last line of each mount point: it hides those before it.
  std::unordered_map<std::string, const MountInfoLine*> byPoint_;
};

// The path in a loop device's "loop/backing_file": the text without its
// final line break. nullopt when that is not an absolute path.
std::optional<std::string_view> parseBackingFile(std::string_view text);

// Whether a mount's device text (escaped as in the mount tables) names the
// block device `name`: "/dev/<name>", or "/dev/mapper/<dmName>" when the
// device is a device-mapper device of that name.
bool sourceNames(std::string_view source, std::string_view name, std::string_view dmName);

// For each (device text, mount point) pair, in order, the device number of
// the matching "self/mountinfo" line, or nullopt when none matches. A pair
// mounted several times takes the matching lines in order.
struct MountedDevice {
  std::string_view device, mountPoint;
};
std::vector<std::optional<DeviceNumber>> matchDeviceNumbers(const std::vector<MountedDevice>& mounts,
                                                            const std::vector<MountInfoLine>& info);

// The device names of "diskstats" by their own major and minor columns,
// zero lines included. Lines with fewer than three fields or numbers that
// do not parse are skipped; a later line replaces an earlier one.
using DiskNames = std::unordered_map<DeviceNumber, std::string, DeviceNumberHash>;
DiskNames parseDiskNames(std::string_view text);

// Walks the block-device tree under `sysRoot` from `device` down to the
// disks that hold it: itself when it is a whole disk with nothing under
// it. Each disk is listed once, in the order met. Fails, with the path and
// reason, when a file it needs cannot be read: no sysfs, no entry for the
// device, a "dev" file that is not a device number, a tree deeper or wider
// than any real stack of devices.
tl::expected<std::vector<DeviceNumber>, Error> disksHolding(const std::string& sysRoot, DeviceNumber device);

// The member devices, in name order, of the btrfs file system mounted from
// the device text `source`: the one under <sysRoot>/fs/btrfs/ that lists
// the device `source` names among its members, or whose fsid is the UUID
// of a "/dev/disk/by-uuid/" source. Empty when none does (no btrfs in
// sysfs, a source by another name). Fails, with the path and reason, when
// a file it needs cannot be read or there are more entries than any host
// has.
tl::expected<std::vector<DeviceNumber>, Error> btrfsDevices(const std::string& sysRoot, std::string_view source);

// The path of the file behind a loop device, from
// <sysRoot>/dev/block/M:m/loop/backing_file; nullopt when the device has
// none (not a loop device, or one without a file). Fails when the file is
// there but cannot be read, or does not hold an absolute path.
tl::expected<std::optional<std::string>, Error> loopBackingFile(const std::string& sysRoot, DeviceNumber device);

}  // namespace platform
