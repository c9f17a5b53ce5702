#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "platform/wipe.h"

namespace platform {

const char* fileKind(mode_t mode) {
  if (S_ISLNK(mode)) return "is a symbolic link";
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISCHR(mode)) return "is a character device";
  if (S_ISBLK(mode)) return "is a block device";
  if (S_ISSOCK(mode)) return "is a socket";
  return "is not a regular file";
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

tl::expected<UniqueFd, Error> openForAppend(const std::string& path, bool truncate) {
  // O_NONBLOCK: a FIFO is refused below, not waited on (with no reader the
  // open fails at once with ENXIO, with one it succeeds and fstat tells).
  // O_NOFOLLOW: a link put at the name would send the lines, with the
  // agent's rights, into whatever file it points at.
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  int raw;
  do {
    raw = ::open(path.c_str(), flags, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    int e = errno;
    struct stat st;
    // A FIFO without a reader answers ENXIO, a directory EISDIR, a link
    // ELOOP: say what is there, as the readers do.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return fail("open " + path + ": " + fileKind(st.st_mode));
    return fail("open " + path + ": " + errnoText(e), ErrorKind::notOpened);
  }
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail("open " + path + ": " + errnoText(errno), ErrorKind::notOpened);
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": " + fileKind(st.st_mode));
  // Only now, with a regular file in hand, may it be emptied.
  if (truncate && ::ftruncate(fd.get(), 0) != 0) return fail("truncate " + path + ": " + errnoText(errno));
  // Writes to a regular file ignore the flag; cleared all the same so that
  // the descriptor behaves like any other.
  ::fcntl(fd.get(), F_SETFL, O_APPEND);
  return fd;
}

tl::expected<void, Error> writeAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write " + what + ": " + errnoText(errno));
    if (n == 0) return fail("write " + what + ": nothing written");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

tl::expected<void, Error> replaceFile(const std::string& directory, const std::string& name, std::string_view content,
                                      mode_t mode) {
  // The process id keeps two processes (an old agent still ending and its
  // successor) off each other's temporary file.
  const std::string temp = directory + "/." + name + "." + std::to_string(::getpid());
  const std::string path = directory + "/" + name;
  (void)::unlink(temp.c_str());  // left by a crash of an earlier process with this id
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return fail("open " + temp + ": " + errnoText(errno));
  auto cleanUp = [&temp](Error e) {
    (void)::unlink(temp.c_str());
    return tl::unexpected(std::move(e));
  };
  if (::fchmod(fd.get(), mode) != 0) return cleanUp(Error::make("chmod " + temp + ": " + errnoText(errno)));
  if (auto written = writeAll(fd.get(), content, temp); !written) return cleanUp(written.error());
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return cleanUp(Error::make("rename " + temp + " to " + path + ": " + errnoText(errno)));
  }
  return {};
}

namespace {

struct OpenedForReading {
  UniqueFd fd;
  off_t size;
};

// `follow` false: a symbolic link at the last component is refused, and
// only a missing file is ErrorKind::notOpened.
tl::expected<OpenedForReading, Error> openRegularForReading(const std::string& path, bool follow = true) {
  // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for ever.
  // It changes nothing for regular files, the only kind read.
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
  } while (raw < 0 && errno == EINTR);
  if (raw < 0 && !follow) {
    if (errno == ELOOP) return fail("open " + path + ": is a symbolic link");
    return fail("open " + path + ": " + errnoText(errno), errno == ENOENT ? ErrorKind::notOpened : ErrorKind::other);
  }
  if (raw < 0) return fail("open " + path + ": " + errnoText(errno), ErrorKind::notOpened);
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail("open " + path + ": " + errnoText(errno), ErrorKind::notOpened);
  // It exists and opened, but is not something to read: not an open failure.
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": " + fileKind(st.st_mode));
  return OpenedForReading{std::move(fd), st.st_size};
}

Error tooLarge(const std::string& path, std::size_t limit) {
  return Error::make("read " + path + ": larger than " + std::to_string(limit) + " bytes");
}

}  // namespace

tl::expected<SecretText, Error> readSecretFile(const std::string& path, std::size_t limit) {
  auto opened = openRegularForReading(path);
  if (!opened) return tl::unexpected(opened.error());
  // Room for the whole file and one byte more, to see the end without
  // growing; a file that grows meanwhile moves to larger pages.
  std::size_t expect = std::min(static_cast<std::size_t>(std::max<off_t>(opened->size, 0)), limit);
  SecretText out = SecretText::withCapacity(expect + 1);
  for (;;) {
    if (out.size() == out.capacity()) out.reserve(2 * out.capacity());
    std::size_t used = out.size();
    std::size_t room = std::min(out.capacity() - used, limit + 1 - used);
    out.resize(used + room);
    ssize_t n = ::read(opened->fd.get(), out.data() + used, room);
    out.resize(used + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + path + ": " + errnoText(errno));
    }
    if (n == 0) break;
    if (out.size() > limit) return tl::unexpected(tooLarge(path, limit));
  }
  return out;
}

tl::expected<FileStamp, Error> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    return fail("stat " + path + ": " + errnoText(e),
                e == ENOENT || e == ENOTDIR ? ErrorKind::notOpened : ErrorKind::other);
  }
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

namespace {

// readFile's work on an opened file; with `truncated`, a file past the
// limit gives the bytes up to it (and sets `*truncated`) instead of an error.

tl::expected<std::string, Error> readOpened(const UniqueFd& fd, off_t size, const std::string& path, ReadExtent extent,
                                            std::size_t limit, bool* truncated) {
  // Sized up front from the file's length, so that a configuration file
  // (secret key and all) is not left behind in buffers dropped while the
  // text grows; the part of the chunk buffer that reads filled is zeroed
  // on the way out for the same reason (all of it would cost more than a
  // small proc file's whole read).
  std::string out;
  if (size > 0) out.reserve(std::min(static_cast<std::size_t>(size), limit));
  char buf[8192];
  struct ZeroOnExit {
    char* p;
    std::size_t n = 0;
    ~ZeroOnExit() { secureZero(p, n); }
  } zero{buf};
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + path + ": " + errnoText(errno));
    }
    if (n == 0) break;
    zero.n = std::max(zero.n, static_cast<std::size_t>(n));
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    std::size_t nl = extent == ReadExtent::firstLine ? chunk.find('\n') : std::string_view::npos;
    chunk = chunk.substr(0, nl);
    if (chunk.size() > limit - out.size()) {
      if (!truncated) return tl::unexpected(tooLarge(path, limit));
      out.append(chunk.substr(0, limit - out.size()));
      *truncated = true;
      break;
    }
    out.append(chunk);
    if (nl != std::string_view::npos) break;
  }
  return out;
}

}  // namespace

tl::expected<std::string, Error> readFile(const std::string& path, ReadExtent extent, std::size_t limit) {
  auto opened = openRegularForReading(path);
  if (!opened) return tl::unexpected(opened.error());
  return readOpened(opened->fd, opened->size, path, extent, limit, nullptr);
}

tl::expected<FilePrefix, Error> readFilePrefix(const std::string& path, std::size_t limit) {
  auto opened = openRegularForReading(path);
  if (!opened) return tl::unexpected(opened.error());
  FilePrefix out;
  auto text = readOpened(opened->fd, opened->size, path, ReadExtent::wholeFile, limit, &out.truncated);
  if (!text) return tl::unexpected(text.error());
  out.text = std::move(*text);
  return out;
}

tl::expected<std::string, Error> readFileNoFollow(const std::string& path, std::size_t limit) {
  auto opened = openRegularForReading(path, false);
  if (!opened) return tl::unexpected(opened.error());
  return readOpened(opened->fd, opened->size, path, ReadExtent::wholeFile, limit, nullptr);
}

std::string workingDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::string();
    buf.resize(buf.size() * 2);
  }
}

std::string hostName() {
  // Linux names are at most 64 bytes; the buffer leaves room for the end.
  std::vector<char> buf(256, '\0');
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::string();
  return std::string(buf.data());
}

mode_t forbidWorldWritable() {
  // umask() can only be read by setting it; the old mask comes back at once.
  mode_t mask = ::umask(S_IWOTH) | S_IWOTH;
  ::umask(mask);
  return mask;
}

}  // namespace platform
