#pragma once
// A TCP relay in front of the receiver's main port that cuts kept-open
// connections the way load balancers and NAT gateways do: closed (FIN)
// once idle for a while, or forgotten once idle and reset (RST) when the
// client next sends on them. TLS passes through it untouched.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace receiver {

struct CutRules {
  std::chrono::seconds closeIdle{0};  // a connection idle this long is closed; 0: never
  std::chrono::seconds resetIdle{0};  // one idle this long is reset at its next bytes; 0: never
};

class Front {
 public:
  // Relays to 127.0.0.1:backendPort.
  Front(CutRules rules, int backendPort) : rules_(rules), backendPort_(backendPort) {}
  ~Front() { stop(); }
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Listens on 127.0.0.1:port (0: any free port); false when it cannot.
  bool open(int port);
  int port() const { return port_; }
  // Closes the listening socket and every relayed connection.
  void stop();

 private:
  void acceptLoop();
  void relay(int client, int id);

  CutRules rules_;
  int backendPort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> relays_;
};

}  // namespace receiver
