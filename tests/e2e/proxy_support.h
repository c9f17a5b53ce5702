#pragma once
// A real tinyproxy on 127.0.0.1 for the proxy tests: its own configuration
// and log in a temporary directory, started by the constructor and stopped
// by stop() or the destructor.

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"
#include "upload_support.h"

namespace e2e {

class Tinyproxy {
 public:
  struct Options {
    std::string user;  // with `password`: tinyproxy's BasicAuth
    std::string password;
    int idleTimeout = 30;  // seconds a connection or tunnel may sit idle before tinyproxy drops it
  };

  Tinyproxy() : Tinyproxy(Options{}) {}
  explicit Tinyproxy(const Options& options) {
    // tinyproxy cannot be told to pick a port itself: take one that was
    // free a moment ago, and another if someone took it meanwhile.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = freePort();
      dir_.write("tinyproxy.conf", config(port, options));
      testsupport::ProcessOptions o;
      o.program = kBinary;
      o.args = {"-d", "-c", dir_.file("tinyproxy.conf")};
      proc_ = std::make_unique<testsupport::Process>(o);
      bool up = testsupport::waitForFile(
          log(), [](const std::string& s) { return s.find("Accepting connections") != std::string::npos; },
          std::chrono::seconds(10));
      if (up && proc_->running()) port_ = port;
      else proc_.reset();
    }
  }
  ~Tinyproxy() { stop(); }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  static constexpr const char* kBinary = "/usr/bin/tinyproxy";

  int port() const { return port_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "http://user:password@127.0.0.1:port"
  std::string addressWith(const std::string& userinfo) const {
    return "http://" + userinfo + "@127.0.0.1:" + std::to_string(port_);
  }
  std::string log() const { return dir_.file("tinyproxy.log"); }
  std::string logText() const { return testsupport::slurp(log()); }
  std::string stderrText() const { return proc_ ? proc_->err() : std::string(); }

  void stop() {
    if (!proc_) return;
    proc_->signal(SIGTERM);
    if (!proc_->waitFor(std::chrono::seconds(5))) proc_->signal(SIGKILL);
    proc_.reset();
  }

 private:
  std::string config(int port, const Options& options) const {
    std::string c = "Port " + std::to_string(port) +
                    "\n"
                    "Listen 127.0.0.1\n"
                    "Timeout " +
                    std::to_string(options.idleTimeout) +
                    "\n"
                    "MaxClients 20\n"
                    "Allow 127.0.0.1\n"
                    "LogLevel Info\n"
                    "LogFile \"" +
                    log() + "\"\n";
    if (!options.user.empty()) c += "BasicAuth " + options.user + " " + options.password + "\n";
    return c;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Process> proc_;
  int port_ = 0;
};

}  // namespace e2e
