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

namespace {

const char* fileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISCHR(mode)) return "is a character device";
  if (S_ISBLK(mode)) return "is a block device";
  if (S_ISSOCK(mode)) return "is a socket";
  return "is not a regular file";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

tl::expected<std::string, Error> readFile(const std::string& path, ReadExtent extent, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for ever.
  // It changes nothing for regular files, the only kind read below.
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail("open " + path + ": " + errnoText(errno), ErrorKind::notOpened);
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail("open " + path + ": " + errnoText(errno), ErrorKind::notOpened);
  // It exists and opened, but is not something to read: not an open failure.
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": " + fileKind(st.st_mode));

  // Sized up front from the file's length, so that a configuration file
  // (secret key and all) is not left behind in buffers dropped while the
  // text grows; the chunk buffer is zeroed on the way out for the same
  // reason.
  std::string out;
  if (st.st_size > 0) out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  char buf[8192];
  struct ZeroOnExit {
    char* p;
    std::size_t n;
    ~ZeroOnExit() { secureZero(p, n); }
  } zero{buf, sizeof buf};
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + path + ": " + errnoText(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    std::size_t nl = extent == ReadExtent::firstLine ? chunk.find('\n') : std::string_view::npos;
    chunk = chunk.substr(0, nl);
    if (chunk.size() > limit - out.size())
      return fail("read " + path + ": larger than " + std::to_string(limit) + " bytes");
    out.append(chunk);
    if (nl != std::string_view::npos) break;
  }
  return out;
}

std::string workingDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::string();
    buf.resize(buf.size() * 2);
  }
}

mode_t forbidWorldWritable() {
  // umask() can only be read by setting it; the old mask comes back at once.
  mode_t mask = ::umask(S_IWOTH) | S_IWOTH;
  ::umask(mask);
  return mask;
}

}  // namespace platform
