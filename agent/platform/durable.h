#pragma once
// Files that must survive a crash: a private directory of the agent's own,
// files created in it exclusively with mode 0600, synced to disk, renamed
// into place and removed. Every operation works on names inside the opened
// directory (never on a path put together from outside input), does not
// follow symbolic links and reports the operating system's reason.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/files.h"

namespace platform {

// What a name in a directory is, as lstat tells it.
struct FileFacts {
  bool regular = false;
  bool symlink = false;
  std::uint64_t size = 0;       // length in bytes
  std::uint64_t allocated = 0;  // space taken on disk, in bytes
  std::uint32_t owner = 0;      // user id
  bool ownedBySelf = false;     // by this process's effective user
  std::uint32_t mode = 0;       // type and permission bits, as st_mode
};

class PrivateDirectory {
 public:
  // Opens `path` as a directory of this user's that no one else may write
  // to, creating it (0700, whatever the umask) when missing and `create` is
  // set. Refused, and left exactly as it is: a symbolic link at `path`
  // ("open /x: is a symbolic link"), anything but a directory ("open /x:
  // is not a directory"), a directory owned by another user, and one that
  // group or others may write to (a shared directory such as /tmp is never
  // taken over). A missing directory without `create` fails with
  // ErrorKind::notOpened.
  static tl::expected<PrivateDirectory, Error> open(const std::string& path, bool create);

  const std::string& path() const { return path_; }
  // The directory's identity: changes when it is removed and made again.
  dev_t device() const { return dev_; }
  ino_t inode() const { return ino_; }

  // lstat of `name`; a missing name fails with ErrorKind::notOpened.
  tl::expected<FileFacts, Error> stat(const std::string& name) const;

  // Creates `name` for writing, exclusively (an existing name, a symbolic
  // link included, is refused), with mode 0600 whatever the umask.
  tl::expected<UniqueFd, Error> createPrivate(const std::string& name) const;

  // The content of the regular file `name`, opened without following a
  // symbolic link and without blocking. A file longer than `limit` is an
  // error "read /x/name: larger than N bytes" and costs no more than
  // `limit` bytes of memory. `facts` receives what fstat says of the file.
  // A name that cannot be opened at all (missing, no permission, no
  // descriptor left) fails with ErrorKind::notOpened; a symbolic link or
  // anything but a regular file is refused ("open /x/name: is a FIFO").
  tl::expected<std::string, Error> read(const std::string& name, std::size_t limit, FileFacts* facts = nullptr) const;

  // Renames `from` to `to` within the directory; fails, replacing nothing,
  // when `to` exists.
  tl::expected<void, Error> rename(const std::string& from, const std::string& to) const;
  // unlink(2) of `name`; a missing name fails with ErrorKind::notOpened.
  tl::expected<void, Error> remove(const std::string& name) const;
  // Makes the directory's entries (creations, renames) durable.
  tl::expected<void, Error> sync() const;

  // Calls `visit` with every name in the directory but "." and "..", one
  // at a time: nothing is collected.
  tl::expected<void, Error> forEachName(const std::function<void(std::string_view)>& visit) const;

  std::string pathOf(const std::string& name) const { return path_ + "/" + name; }

 private:
  PrivateDirectory(UniqueFd fd, std::string path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}

  UniqueFd fd_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// fsync(2): the file's data and length are on disk when it returns.
tl::expected<void, Error> syncFile(int fd, const std::string& what);

}  // namespace platform
