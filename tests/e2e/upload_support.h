#pragma once
// Shared pieces of the upload end-to-end tests: a run directory with the
// example configuration pointed at a local receiver, the receiver and
// agent processes, and reading back what the receiver accepted.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace e2e {

using namespace std::chrono_literals;

inline std::string sourceFile(const std::string& rel) { return testsupport::slurp(AGENT_SOURCE_DIR "/" + rel); }

// 127.0.0.1 at `port` (0: any free one).
inline sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port that was free a moment ago.
inline int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(s);
  return port;
}

// The test CA and server certificate, made once per test program.
inline const testsupport::TempDir& tlsDir() {
  static testsupport::TempDir dir;
  static bool made = [] {
    std::string cmd = "bash " AGENT_SOURCE_DIR "/scripts/make-cert.sh " + dir.path() + " >/dev/null";
    return std::system(cmd.c_str()) == 0;  // NOLINT(cert-env33-c): our own fixed script
  }();
  (void)made;
  return dir;
}

struct Upload {
  int upload = 0;
  int status = 0;
  std::string reason;
  int records = 0;
  std::int64_t collectTime = 0;
  std::int64_t receivedMs = 0;
  std::string accessKey;  // the key that signed it, once accepted
};

class Receiver {
 public:
  Receiver(const std::string& confPath, bool tls, int port, std::vector<std::string> extra = {}) : tls_(tls) {
    testsupport::ProcessOptions o;
    o.program = RECEIVER_BINARY;
    o.args = {"--port", std::to_string(port), "--conf", confPath};
    if (tls) {
      o.args.insert(o.args.end(), {"--cert", tlsDir().file("server.crt"), "--key", tlsDir().file("server.key")});
    }
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<testsupport::Process>(o);
    std::string marker = "listening on ";
    if (proc_->waitForOut([&](const std::string& s) { return s.find(marker) != std::string::npos; }, 20s)) {
      std::string out = proc_->out();
      auto at = out.find("127.0.0.1:", out.find(marker));
      port_ = static_cast<int>(std::strtol(out.c_str() + at + 10, nullptr, 10));
    }
    // With "--control-port", its port is printed once it listens.
    if (std::find(o.args.begin(), o.args.end(), "--control-port") != o.args.end()) {
      std::string control = "control on http://127.0.0.1:";
      if (proc_->waitForOut([&](const std::string& s) { return s.find(control) != std::string::npos; }, 20s)) {
        std::string out = proc_->out();
        controlPort_ = static_cast<int>(std::strtol(out.c_str() + out.find(control) + control.size(), nullptr, 10));
      }
    }
  }
  int controlPort() const { return controlPort_; }
  // Switches the outage mode (off, refuse, 503, 400, hang) through the
  // control port; true once the receiver has switched.
  bool outage(const std::string& mode) const {
    httplib::Client c("127.0.0.1", controlPort_);
    c.set_connection_timeout(2s);
    c.set_read_timeout(30s);
    auto res = c.Post("/outage?mode=" + mode, "", "text/plain");
    return res && res->status == 200;
  }
  int port() const { return port_; }
  std::string endpoint() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  testsupport::Process& process() { return *proc_; }

  std::vector<Upload> uploads() const {
    return fetch<Upload>("/uploads", [](const nlohmann::json& j) {
      Upload u;
      u.upload = j.value("upload", 0);
      u.status = j.value("status", 0);
      u.reason = j.value("reason", "");
      u.records = j.value("records", 0);
      u.collectTime = j.value("collect_time", std::int64_t{0});
      u.receivedMs = j.value("received_ms", std::int64_t{0});
      u.accessKey = j.value("access_key", "");
      return u;
    });
  }
  std::vector<nlohmann::json> records() const {
    return fetch<nlohmann::json>("/records", [](const nlohmann::json& j) { return j; });
  }

 private:
  template <class T, class F>
  std::vector<T> fetch(const std::string& path, F convert) const {
    std::vector<T> out;
    // The control port, when there is one, answers during outages too.
    std::unique_ptr<httplib::Client> c;
    if (controlPort_ > 0) {
      c = std::make_unique<httplib::Client>("127.0.0.1", controlPort_);
    } else {
      c = std::make_unique<httplib::Client>(endpoint());
      if (tls_) c->set_ca_cert_path(tlsDir().file("ca.crt"));
    }
    c->set_connection_timeout(2s);
    c->set_read_timeout(5s);
    auto res = c->Get(path);
    if (!res || res->status != 200) return out;
    std::size_t pos = 0;
    const std::string& body = res->body;
    while (pos < body.size()) {
      auto nl = body.find('\n', pos);
      auto j = nlohmann::json::parse(body.substr(pos, nl - pos), nullptr, false);
      if (!j.is_discarded()) out.push_back(convert(j));
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return out;
  }
  bool tls_;
  int port_ = 0;
  int controlPort_ = 0;
  std::unique_ptr<testsupport::Process> proc_;
};

// A directory with the example configuration files, the endpoint replaced.
class RunDir {
 public:
  explicit RunDir(const std::string& endpoint) {
    dir_.write("conf.json", sourceFile("conf/conf.json"));
    dir_.write("conf_wub.json", sourceFile("conf/conf_wub.json"));
    dir_.write("logs_config.xml", sourceFile("conf/logs_config.xml"));
    setEndpoint(endpoint);
  }
  // `proxy` empty: no "Proxy" key, direct connections.
  void setEndpoint(const std::string& endpoint, const std::string& proxy = "") {
    std::string proxyLine = proxy.empty() ? "" : ",\n  \"Proxy\": \"" + proxy + "\"";
    dir_.write("conf_jov.json", "{\n  \"Endpoint\": \"" + endpoint + "\"" + proxyLine + "\n}\n");
  }
  // Replaces one file at once (a reader sees the old or the new one).
  void write(const std::string& name, const std::string& content) const { dir_.write(name, content); }
  void remove(const std::string& name) const { std::remove(dir_.file(name).c_str()); }
  std::string path() const { return dir_.path(); }
  std::string conf() const { return dir_.file("conf.json"); }
  std::string log() const { return testsupport::slurp(dir_.file("logs/agent.log")); }

 private:
  testsupport::TempDir dir_;
};

inline std::unique_ptr<testsupport::Process> startAgent(const RunDir& run, std::map<std::string, std::string> env = {},
                                                        std::vector<std::string> unset = {}) {
  testsupport::ProcessOptions o;
  o.program = AGENT_BINARY;
  o.cwd = run.path();
  o.setEnv = std::move(env);
  o.unsetEnv = std::move(unset);
  o.unsetEnv.insert(o.unsetEnv.end(), {"SSL_CERT_FILE", "SSL_CERT_DIR"});
  for (auto& [k, v] : o.setEnv) {
    (void)v;
    o.unsetEnv.erase(std::remove(o.unsetEnv.begin(), o.unsetEnv.end(), k), o.unsetEnv.end());
  }
  return std::make_unique<testsupport::Process>(o);
}

// Successful uploads grouped by collection time.
inline std::map<std::int64_t, int> acceptedRuns(const std::vector<Upload>& uploads) {
  std::map<std::int64_t, int> runs;
  for (const auto& u : uploads) {
    if (u.status == 201) ++runs[u.collectTime];
  }
  return runs;
}

// One scenario of a test that runs several agents side by side.
struct Case {
  std::string name;
  std::function<bool()> done;    // the case has seen everything it waits for
  std::function<void()> verify;  // assertions once done (or at the deadline)
  std::function<void()> poll;    // optional step on every poll
};

// Polls every case once a second until all are done or `budget` has
// passed, then verifies each.
inline void runCases(std::vector<Case>& cases, std::chrono::seconds budget) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    for (auto& c : cases) {
      if (c.poll) c.poll();
      all = c.done() && all;
    }
    if (all) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.verify();
  }
}

}  // namespace e2e
