#pragma once
// Runs one of the project's binaries as a child process for end-to-end
// tests. Its standard output and error go to files, read back at will.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessOptions {
  std::string program;
  std::vector<std::string> args;  // without argv[0]
  std::string argv0;              // argv[0]; the program path when empty
  std::string cwd;
  std::map<std::string, std::string> setEnv;
  std::vector<std::string> unsetEnv;
  // Added to the child's nice value before the exec. Raising the priority
  // (a negative value) needs root or CAP_SYS_NICE; without them the child
  // keeps the runner's priority.
  int niceness = 0;
};

class Process {
 public:
  // Returns once the child has executed the program (or failed to: it
  // then exits with 127).
  explicit Process(const ProcessOptions& options);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool signal(int sig);
  // Raw wait status once the child has ended within `timeout`.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  bool running();

  std::string out() const;
  std::string err() const;
  // Polls until `pred` holds on the standard output (or error) text.
  bool waitForOut(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) const;
  bool waitForErr(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

std::size_t countOf(const std::string& haystack, const std::string& needle);
// Contents of a file, empty when it cannot be read.
std::string slurp(const std::string& path);
// Polls a file until `pred` holds on its content.
bool waitForFile(const std::string& path, const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds timeout);

}  // namespace testsupport
