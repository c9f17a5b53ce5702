#pragma once
// Small file-system helpers with the operating system's own reasons.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/secret.h"

namespace platform {

enum class ReadExtent { wholeFile, firstLine };

// Size limits for the two kinds of files the agent reads. Proc files are
// generous (tens of thousands of mounts or interfaces, long overlay mount
// options); configuration files are small.
inline constexpr std::size_t kProcFileLimit = 32u << 20;
inline constexpr std::size_t kConfigFileLimit = 1u << 20;

// What a file of this mode is, for a reason: "is a FIFO", "is a directory", ...
const char* fileKind(mode_t mode);

// The file's content; with firstLine, reading stops once a line break has
// been read and the result ends before it.
//
// A file that cannot be opened at all (missing, no permission) fails
// with ErrorKind::notOpened and a reason such as "open /x/conf.json: No
// such file or directory". Only regular files are read (proc files count as regular): the open never
// blocks, and a FIFO, device, socket or directory is refused with a reason
// such as "open /x: is a FIFO". Reading stops at `limit` bytes (of the line,
// with firstLine): a longer file is an error "read /x: larger than N bytes",
// so an endless file costs at most `limit` bytes of memory.
tl::expected<std::string, Error> readFile(const std::string& path, ReadExtent extent = ReadExtent::wholeFile,
                                          std::size_t limit = kConfigFileLimit);

// The first bytes of a file, for files whose head is worth having when
// the whole is too long (a mount table past its cap still names most
// mounts).
struct FilePrefix {
  std::string text;        // at most `limit` bytes
  bool truncated = false;  // the file went on past them
};

// As readFile with wholeFile, but a file longer than `limit` gives its
// first `limit` bytes, marked truncated, rather than an error.
tl::expected<FilePrefix, Error> readFilePrefix(const std::string& path, std::size_t limit);

// readFile of a whole file for a reader that must know what it read: a
// symbolic link at the path's last component is refused ("open /x: is a
// symbolic link"), not followed, and only a path where nothing is fails
// with ErrorKind::notOpened; every other failure (no permission, a
// directory, too large) is ErrorKind::other.
tl::expected<std::string, Error> readFileNoFollow(const std::string& path, std::size_t limit);

// An owned file descriptor, closed when the object goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Opens `path` for appending (emptied first with `truncate`), creating it
// when missing. Same rule as readFile: the open never blocks, and anything
// but a regular file is refused with a reason such as "open /x: is a FIFO"
// (of ErrorKind::other then), so a FIFO or device at a log file's path
// cannot stall the writer.
tl::expected<UniqueFd, Error> openForAppend(const std::string& path, bool truncate = false);

// Writes all of `data` to `fd`; `what` names the file in the error.
tl::expected<void, Error> writeAll(int fd, std::string_view data, const std::string& what);

// Replaces the file `name` in `directory` by one holding `content`, with
// mode `mode` whatever the umask: written to a temporary name beside it
// and renamed over it, so a reader sees the old file or the new one, never
// part of either. Not synced: a crash may lose the newest content.
tl::expected<void, Error> replaceFile(const std::string& directory, const std::string& name, std::string_view content,
                                      mode_t mode);

// readFile of a whole file, read straight into secret pages (see
// platform/secret.h): for files that hold credentials. No other buffer
// ever holds the content.
tl::expected<SecretText, Error> readSecretFile(const std::string& path, std::size_t limit = kConfigFileLimit);

// What tells one version of a file from the next: a new inode (another
// file renamed over it), another size or another modification time.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path`, symbolic links followed (a mounted
// Kubernetes Secret's files are links into a directory swapped whole).
// Fails with ErrorKind::notOpened when nothing is there.
tl::expected<FileStamp, Error> fileStamp(const std::string& path);

// The process's current directory, or the empty text when it cannot be had.
std::string workingDirectory();

// The host's name as the kernel has it (the process's UTS namespace), or
// the empty text when it cannot be had.
std::string hostName();

// Adds "others may not write" to the process's file-creation mask and
// returns the mask now in force. Whatever mask the agent inherits (000
// from a careless shell or service manager), nothing it creates afterwards
// -- its temporary directory, log files and their directories -- is
// writable by every user. Call while the process is still single-threaded.
mode_t forbidWorldWritable();

}  // namespace platform
