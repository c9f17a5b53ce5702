/*
 * Starts a program with its output sent to two temporary files, then lets the test poll those
 * files, send signals and collect the exit. Files instead of pipes mean the child does not block
 * on a slow reader, and its output stays readable after it ends, until the Process is destroyed.
 * The wait status is stored once the child is reaped, and later calls look at it before they touch
 * the pid.
 */
#include "support/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// mkstemp fills in the X's in place, hence the writable, zero-terminated buffer. Only the path is
// kept; the constructor opens the file again by name.
std::string tempFile(const char* tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string("agent-proc-") + tag + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  return buf.data();
}

// The predicate is tried before the deadline is checked, so a zero timeout still gets one look.
// Each round passes the whole text again, not just what is new.
bool poll(const std::function<std::string()>& read, const std::function<bool(const std::string&)>& pred,
          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(read())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

// A file that cannot be opened reads as empty, which lets waitForFile() wait for one that does not
// exist yet.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t countOf(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  // Matches do not overlap: "aa" is found twice in "aaaa", not three times.
  for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + needle.size())) ++n;
  return n;
}

bool waitForFile(const std::string& path, const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds timeout) {
  return poll([&] { return slurp(path); }, pred, timeout);
}

Process::Process(const ProcessOptions& o) {
  outPath_ = tempFile("out");
  errPath_ = tempFile("err");

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes first, so a name in both lists ends up set.
  for (const auto& k : o.unsetEnv) env.erase(k);
  for (const auto& [k, v] : o.setEnv) env[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after envStrings has its final size; another push_back could move the
  // strings and leave them dangling. The same holds for argStrings below.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings;
  // argv0 changes only the name the program sees; execve is still given o.program.
  argStrings.push_back(o.argv0.empty() ? o.program : o.argv0);
  for (const auto& a : o.args) argStrings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Close-on-exec keeps these descriptors out of the new program, while the copies dup2 makes on
  // 0, 1 and 2 lack the flag and survive.
  int outFd = ::open(outPath_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  int errFd = ::open(errPath_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Closed by a successful exec, written to by a failed one: either way
  // the constructor returns once the exec is over, so a test may time the
  // program from that moment.
  int execPipe[2] = {-1, -1};
  if (::pipe2(execPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(nullFd, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    // Signals blocked or ignored by the test runner must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    // 126 tells a bad working directory from a failed exec, which exits with 127.
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) _exit(126);
    if (o.niceness != 0 && ::nice(o.niceness) == -1) {
      // Not permitted (or the new value is -1): run as it stands.
    }
    ::execve(o.program.c_str(), argv.data(), envp.data());
    const char failed = 1;
    if (::write(execPipe[1], &failed, 1) < 0) {
    }
    _exit(127);
  }
  ::close(outFd);
  ::close(errFd);
  ::close(nullFd);
  ::close(execPipe[1]);
  if (pid_ < 0) {
    ::close(execPipe[0]);
    throw std::runtime_error("fork failed");
  }
  // A failed exec leaves a child that exits with 127, as before.
  char failed = 0;
  // Returns when a byte arrives or the last write end closes. That is why the parent closes its
  // own copy first: with it open, a successful exec would leave this read waiting forever. A read
  // interrupted by a signal is tried again.
  while (::read(execPipe[0], &failed, 1) < 0 && errno == EINTR) {
  }
  ::close(execPipe[0]);
}

// SIGKILL cannot be caught or ignored, so the wait that follows ends, and it leaves no zombie
// behind.
Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // The error_code overloads report failure without throwing, as a destructor must not throw.
  std::error_code ec;
  std::filesystem::remove(outPath_, ec);
  std::filesystem::remove(errPath_, ec);
}

// Refused once the child is reaped, because the system may by then have given its pid to another
// process.
bool Process::signal(int sig) { return !status_ && ::kill(pid_, sig) == 0; }

// Yields the raw wait status, to be read with WIFEXITED and WEXITSTATUS: on Linux exit code 3
// arrives as 768. It is kept because a child can be reaped only once.
std::optional<int> Process::waitFor(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A zero timeout makes a single non-blocking check, which also reaps a finished child and stores
// its status.
bool Process::running() { return !waitFor(std::chrono::milliseconds(0)); }

std::string Process::out() const { return slurp(outPath_); }
std::string Process::err() const { return slurp(errPath_); }

bool Process::waitForOut(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) const {
  return poll([&] { return out(); }, pred, timeout);
}
bool Process::waitForErr(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) const {
  return poll([&] { return err(); }, pred, timeout);
}

}  // namespace testsupport
