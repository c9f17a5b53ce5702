#pragma once
// Block devices by number: which device a mounted file system lives on
// ("self/mountinfo"), the name "diskstats" gives each device number, and
// the disks that hold a device, from the kernel's block-device tree in
// sysfs (a partition is held by its disk; a device-mapper or md device by
// the devices listed in its "slaves" directory, down to the disks).
//
// Names alone cannot tell: /dev/mapper/vg-root, /dev/root or /dev/md0 have
// no line of that name in "diskstats", while their numbers always do.

#include <cstddef>
#include <cstdint>
#include <functional>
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

}  // namespace platform
