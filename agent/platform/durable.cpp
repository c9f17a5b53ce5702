/*
 * Keeps files in one directory that belongs to the process's user and that no one else may write
 * to. PrivateDirectory::open() checks the directory once and holds its descriptor; the other
 * methods work relative to that descriptor, so a later change of the path cannot redirect them.
 * Writing to disk is left to the caller: syncFile() flushes a file's content, and sync() the
 * directory's names after a create, rename or remove.
 */
#include "platform/durable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/text.h"

namespace platform {

namespace {

FileFacts factsOf(const struct stat& st) {
  FileFacts f;
  f.regular = S_ISREG(st.st_mode);
  f.symlink = S_ISLNK(st.st_mode);
  f.owner = st.st_uid;
  f.ownedBySelf = st.st_uid == ::geteuid();
  f.mode = st.st_mode;
  f.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes, even for a file of one byte.
  f.allocated = st.st_blocks > 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
  return f;
}

// Repeats an open that a signal interrupted. The call must leave errno as the open set it.
int retryOpen(const std::function<int()>& call) {
  int fd;
  do {
    fd = call();
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

tl::expected<PrivateDirectory, Error> PrivateDirectory::open(const std::string& path, bool create) {
  if (path.empty()) return fail("open spool directory: empty path");
  bool made = false;
  if (create) {
    // Makes only the last part of the path; the parent must exist. A directory already there is
    // accepted if it passes the checks below.
    made = ::mkdir(path.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return fail("mkdir " + path + ": " + errnoText(errno));
  }
  // O_NOFOLLOW: a symbolic link put in place of the directory must not lead
  // the agent's files elsewhere.
  int raw = retryOpen([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (raw < 0) {
    // Saved because lstat() may overwrite errno. lstat() serves the wording of the message alone;
    // the open has already been refused.
    int e = errno;
    struct stat st;
    if ((e == ELOOP || e == ENOTDIR) && ::lstat(path.c_str(), &st) == 0)
      return fail("open " + path + ": " + (S_ISLNK(st.st_mode) ? "is a symbolic link" : "is not a directory"));
    return fail("open " + path + ": " + errnoText(e), e == ENOENT ? ErrorKind::notOpened : ErrorKind::other);
  }
  UniqueFd fd(raw);
  struct stat st;
  // Asks the descriptor, not the path, so the checks apply to the very directory that was opened.
  if (::fstat(fd.get(), &st) != 0) return fail("stat " + path + ": " + errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return fail("open " + path + ": is not a directory");
  if (st.st_uid != ::geteuid())
    return fail("open " + path + ": owned by user " + std::to_string(st.st_uid) + ", not by this process's user " +
                std::to_string(::geteuid()));
  // Anyone who may write here could plant files or swap names; such a
  // directory is someone else's too, so it is not changed either.
  if (!made && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail("open " + path + ": " + ((st.st_mode & S_IWOTH) != 0 ? "others" : "its group") +
                " may write to it (mode " + mode +
                "); the agent keeps its files only in a directory no one else "
                "may write to");
  }
  // mkdir's mode passed through the umask.
  if (made && (st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return fail("chmod " + path + ": " + errnoText(errno));
  return PrivateDirectory(std::move(fd), path, st.st_dev, st.st_ino);
}

// A symbolic link is described itself, not its target.
tl::expected<FileFacts, Error> PrivateDirectory::stat(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    return fail("stat " + pathOf(name) + ": " + errnoText(e), e == ENOENT ? ErrorKind::notOpened : ErrorKind::other);
  }
  return factsOf(st);
}

// O_EXCL makes this fail when the name exists in any form, so an existing file is never opened or
// cut short.
tl::expected<UniqueFd, Error> PrivateDirectory::createPrivate(const std::string& name) const {
  int raw = retryOpen([&] {
    return ::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  });
  if (raw < 0) return fail("create " + pathOf(name) + ": " + errnoText(errno));
  UniqueFd fd(raw);
  // The umask may have taken bits from 0600 (0400 under umask 0200); the
  // mode must be exactly the agent's read and write.
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod " + pathOf(name) + ": " + errnoText(errno));
  return fd;
}

// Returns the whole file or an error, never a part. `limit` must be below the largest std::size_t,
// because limit + 1 is computed.
tl::expected<std::string, Error> PrivateDirectory::read(const std::string& name, std::size_t limit,
                                                        FileFacts* facts) const {
  // O_NONBLOCK: a FIFO at the name is refused below, not waited on.
  int raw = retryOpen(
      [&] { return ::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); });
  if (raw < 0) {
    int e = errno;
    struct stat st;
    if (e == ELOOP && ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return fail("open " + pathOf(name) + ": " + fileKind(st.st_mode));
    return fail("open " + pathOf(name) + ": " + errnoText(e), ErrorKind::notOpened);
  }
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail("stat " + pathOf(name) + ": " + errnoText(errno));
  // Filled before the type and size checks, so the caller has the facts even when those refuse the
  // file.
  if (facts) *facts = factsOf(st);
  if (!S_ISREG(st.st_mode)) return fail("open " + pathOf(name) + ": " + fileKind(st.st_mode));
  auto tooLarge = [&] { return fail("read " + pathOf(name) + ": larger than " + std::to_string(limit) + " bytes"); };
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit) return tooLarge();
  std::string out;
  // The spare byte lets end of file show without growing the buffer: a file of 100 bytes gets 101,
  // the first read can fill 100 and the next returns 0.
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), limit) + 1);
  std::size_t used = 0;
  for (;;) {
    // Reached when the file holds more than fstat() reported. The buffer doubles up to limit + 1
    // bytes; with a limit of 4096, a 4097th byte proves the file too large.
    if (used == out.size()) {
      if (used > limit) return tooLarge();
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + pathOf(name) + ": " + errnoText(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return tooLarge();
  out.resize(used);
  return out;
}

// Never replaces an existing `to`; that is an error.
tl::expected<void, Error> PrivateDirectory::rename(const std::string& from, const std::string& to) const {
  if (::renameat2(fd_.get(), from.c_str(), fd_.get(), to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without the flag: a hard link fails on an existing name
    // just the same.
    if (::linkat(fd_.get(), from.c_str(), fd_.get(), to.c_str(), 0) == 0) {
      (void)::unlinkat(fd_.get(), from.c_str(), 0);
      return {};
    }
    // The link's failure is the one to report, not the missing support for the flag.
    e = errno;
  }
  return fail("rename " + pathOf(from) + " to " + to + ": " + errnoText(e));
}

tl::expected<void, Error> PrivateDirectory::remove(const std::string& name) const {
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) {
    int e = errno;
    // A name already gone gets its own kind, so a caller can tell it from a real failure.
    return fail("remove " + pathOf(name) + ": " + errnoText(e), e == ENOENT ? ErrorKind::notOpened : ErrorKind::other);
  }
  return {};
}

tl::expected<void, Error> PrivateDirectory::sync() const {
  if (::fsync(fd_.get()) != 0) return fail("sync " + path_ + ": " + errnoText(errno));
  return {};
}

// The order is whatever the file system gives. The name passed to `visit` lies in the stream's
// buffer, so a visitor that keeps it must copy it.
tl::expected<void, Error> PrivateDirectory::forEachName(const std::function<void(std::string_view)>& visit) const {
  // A descriptor of its own: the stream closes it, and its position is not
  // shared with this object's.
  int raw = retryOpen([&] { return ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (raw < 0) return fail("open " + path_ + ": " + errnoText(errno));
  // On success the stream owns the descriptor; on failure it is still ours to close.
  DIR* dir = ::fdopendir(raw);
  if (!dir) {
    int e = errno;
    ::close(raw);
    return fail("list " + path_ + ": " + errnoText(e));
  }
  // Closes the stream on every return, and also when `visit` throws.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  for (;;) {
    // readdir() returns null both at the end and on an error, and only errno tells them apart. It
    // is cleared on each turn because `visit` may have set it.
    errno = 0;
    const struct dirent* ent = ::readdir(dir);  // NOLINT(concurrency-mt-unsafe): this stream is ours alone
    if (!ent) {
      if (errno != 0) return fail("list " + path_ + ": " + errnoText(errno));
      return {};
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    visit(name);
  }
}

// Borrows the descriptor and leaves it open; `what` only names the file in the message.
tl::expected<void, Error> syncFile(int fd, const std::string& what) {
  if (::fsync(fd) != 0) return fail("sync " + what + ": " + errnoText(errno));
  return {};
}

}  // namespace platform
