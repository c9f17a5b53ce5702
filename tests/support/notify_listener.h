#pragma once
// A datagram socket bound to a name, as a service manager listens for its
// services' notifications ('@' starts an abstract name).

#include <chrono>
#include <string>

namespace testsupport {

class NotifyListener {
 public:
  explicit NotifyListener(const std::string& name);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool bound() const { return bound_; }
  // The next datagram; "<nothing>" when none came within `timeout`.
  std::string receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  int fd_;
  bool bound_ = false;
};

}  // namespace testsupport
