// receiver: a local stand-in for the monitoring service on 127.0.0.1.
//
//   receiver [--port N] [--conf conf.json] [--cert server.crt --key server.key]
//            [--records FILE] [--keep N] [--fail-first N] [--hang-first N]
//            [--hang-seconds S] [--dribble-first N] [--max-skew S]
//            [--control-port N] [--outage MODE] [--also-conf conf.json]
//            [--threads N] [--relay] [--close-idle S] [--reset-idle S]
//
// Checks every POST /V1.0/<project>/metric-data against the keys of the
// given conf.json ("SDK-HMAC-SHA256" signature, then the body form) and
// answers 201, or 401 / 400 with the reason as the body. Prints one line
// per accepted record. Recent records are served as JSON lines on
// GET /records (and appended to --records FILE); GET /uploads lists each
// upload's status. --port 0 picks a free port; the chosen one is printed.
// --fail-first / --hang-first make the first N uploads answer 500 / never
// answer (for failure tests); --dribble-first accepts the first N with a
// 201 whose body then comes one byte a second. --also-conf accepts uploads
// signed with that file's keys too (a key rotation, or several agents
// with keys of their own; it may be given many times); each upload's
// entry names the access key that signed it ("access_key"). Every answer
// carries a "Date" header. SIGINT or SIGTERM stop it.
//
// Outages, for the spool tests: --control-port opens a second plain HTTP
// port (0 picks a free one, printed) that stays up whatever the main port
// does. POST /outage?mode=M there switches the main port at once to
//   refuse  the listening socket is closed: connections are refused (the
//           port stays bound meanwhile, so that no other program takes it);
//   503     every upload is answered 503 (after it has been checked);
//   400     every upload is answered 400 (likewise);
//   hang    every upload is held without an answer until the mode changes
//           (or --hang-seconds pass), then answered 503;
//   off     back to normal (the port is opened again when it was closed).
// --outage M starts in that mode. Every answered upload, outages included,
// is listed on GET /uploads of either port with the collection time its
// body carries; /records lists only accepted records.
//
// Connection cuts, for the tests of kept-open connections: --relay serves
// the main port through a TCP relay that prints a line as each connection
// opens and ends; --close-idle S makes it close (FIN) a connection idle
// for S seconds, as load balancers do; --reset-idle S makes it reset (RST)
// a connection idle for S seconds when the next request comes on it, as a
// NAT gateway that forgot the connection does. Either implies --relay;
// none goes with --control-port.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "front.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json.h"
#include "utils/json_fields.h"
#include "verify.h"

namespace {

struct Options {
  int port = 18080;
  std::string conf = "conf.json";
  std::string cert, key, recordsFile;
  std::size_t keep = 1000;
  int failFirst = 0, hangFirst = 0, dribbleFirst = 0;
  int hangSeconds = 45;
  int maxSkew = 900;
  int controlPort = -1;  // none
  std::string outage = "off";
  std::vector<std::string> alsoConfs;
  int threads = 0;  // 0: the HTTP library's default
  bool relay = false;
  receiver::CutRules cuts;
};

bool knownOutage(const std::string& mode) {
  return mode == "off" || mode == "refuse" || mode == "503" || mode == "400" || mode == "hang";
}

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "receiver: " << why
            << "\nusage: receiver [--port N] [--conf FILE] [--cert FILE --key FILE] [--records FILE] [--keep N]"
               " [--fail-first N] [--hang-first N] [--hang-seconds S] [--dribble-first N] [--max-skew S]"
               " [--control-port N] [--outage off|refuse|503|400|hang] [--also-conf FILE] [--threads N]"
               " [--relay] [--close-idle S] [--reset-idle S]\n";
  std::exit(2);  // NOLINT(concurrency-mt-unsafe): while reading the arguments, before any thread
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    auto number = [&]() {
      std::string v = next();
      try {
        std::size_t used = 0;
        long n = std::stol(v, &used);
        if (used != v.size() || n < 0) throw std::invalid_argument(v);
        return n;
      } catch (const std::exception&) {
        // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once, on the way out
        usage(a + " needs a non-negative number, not \"" + v + "\"");
      }
    };
    if (a == "--port") o.port = static_cast<int>(number());
    else if (a == "--conf") o.conf = next();
    else if (a == "--cert") o.cert = next();
    else if (a == "--key") o.key = next();
    else if (a == "--records") o.recordsFile = next();
    else if (a == "--keep") o.keep = static_cast<std::size_t>(number());
    else if (a == "--fail-first") o.failFirst = static_cast<int>(number());
    else if (a == "--hang-first") o.hangFirst = static_cast<int>(number());
    else if (a == "--hang-seconds") o.hangSeconds = static_cast<int>(number());
    else if (a == "--dribble-first") o.dribbleFirst = static_cast<int>(number());
    else if (a == "--max-skew") o.maxSkew = static_cast<int>(number());
    else if (a == "--control-port") o.controlPort = static_cast<int>(number());
    else if (a == "--outage") o.outage = next();
    else if (a == "--also-conf") o.alsoConfs.push_back(next());
    else if (a == "--threads") o.threads = static_cast<int>(number());
    else if (a == "--relay") o.relay = true;
    else if (a == "--close-idle") o.cuts.closeIdle = std::chrono::seconds(number());
    else if (a == "--reset-idle") o.cuts.resetIdle = std::chrono::seconds(number());
    else usage("unknown argument " + a);
  }
  if (o.port > 65535) usage("--port out of range");
  if (o.cert.empty() != o.key.empty()) usage("--cert and --key go together");
  if (o.controlPort > 65535) usage("--control-port out of range");
  if (!knownOutage(o.outage)) usage("--outage is one of off, refuse, 503, 400, hang");
  if (o.cuts.closeIdle.count() > 0 || o.cuts.resetIdle.count() > 0) o.relay = true;
  if (o.relay && o.controlPort >= 0) usage("--relay and the cuts do not go with --control-port");
  return o;
}

utils::GeneralConfig loadKeys(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) usage("cannot read " + path + ": " + text.error().message());
  auto cfg = utils::JsonFields<utils::GeneralConfig>("GeneralConfig")
                 .text("InstanceId", &utils::GeneralConfig::InstanceId)
                 .text("ProjectId", &utils::GeneralConfig::ProjectId)
                 .text("AccessKey", &utils::GeneralConfig::AccessKey)
                 .secret("SecretKey", &utils::GeneralConfig::SecretKey)
                 .text("RegionId", &utils::GeneralConfig::RegionId)
                 .decode(*text);
  if (!cfg) usage("cannot decode " + path + ": " + cfg.error().message());
  return *cfg;
}

std::string localTime(std::int64_t millis) {
  std::time_t secs = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Store {
 public:
  Store(std::size_t keep, const std::string& file) : keep_(keep) {
    if (!file.empty()) out_.open(file, std::ios::app);
  }
  // Numbers each upload attempt that reached the handler.
  int nextUpload() {
    std::lock_guard lock(mutex_);
    return ++uploads_;
  }
  // `collectTime` is that of the body when no record is kept (an upload
  // answered with an outage status); 0 when unknown.
  void add(int upload, int status, const std::string& reason, const std::vector<receiver::Record>& records,
           std::int64_t collectTime = 0, const std::string& accessKey = "") {
    std::lock_guard lock(mutex_);
    nlohmann::json u{{"upload", upload},
                     {"status", status},
                     {"reason", reason},
                     {"records", records.size()},
                     {"received_ms", nowMillis()}};
    if (!accessKey.empty()) u["access_key"] = accessKey;
    if (!records.empty()) u["collect_time"] = records.front().collectTime;
    else if (collectTime != 0) u["collect_time"] = collectTime;
    push(uploadLines_, u.dump());
    for (const auto& r : records) {
      nlohmann::json j{{"upload", upload},
                       {"received_ms", nowMillis()},
                       {"collect_time", r.collectTime},
                       {"instance", r.instance},
                       {"metric", r.metric},
                       {"value", r.value},
                       {"unit", r.unit},
                       {"type", r.type},
                       {"ttl", r.ttl}};
      std::string line = j.dump();
      push(recordLines_, line);
      if (out_) out_ << line << '\n' << std::flush;
      std::printf("%s  %-24s %-32s %14s %s\n", localTime(r.collectTime).c_str(), r.instance.c_str(), r.metric.c_str(),
                  nlohmann::json(r.value).dump().c_str(), r.unit.c_str());
    }
    if (status != 201) std::printf("receiver: upload %d answered %d: %s\n", upload, status, reason.c_str());
    std::fflush(stdout);
  }
  std::string records() const { return joined(recordLines_); }
  std::string uploads() const { return joined(uploadLines_); }

 private:
  void push(std::deque<std::string>& q, std::string line) const {
    q.push_back(std::move(line));
    while (q.size() > keep_) q.pop_front();
  }
  std::string joined(const std::deque<std::string>& q) const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : q) out += l + "\n";
    return out;
  }
  std::size_t keep_;
  mutable std::mutex mutex_;
  int uploads_ = 0;
  std::deque<std::string> recordLines_, uploadLines_;
  std::ofstream out_;
};

std::mutex stopMutex;
std::condition_variable stopCv;
bool stopping = false;

// The main port. Each opening makes a new server with the same routes on
// the same port, so an outage can close the socket (connections are then
// refused) and a recovery open it again.
class MainPort {
 public:
  using Routes = std::function<void(httplib::Server&)>;
  MainPort(const Options& opt, Routes routes) : opt_(opt), routes_(std::move(routes)), port_(opt.port) {}
  ~MainPort() {
    close();
    release();
  }
  MainPort(const MainPort&) = delete;
  MainPort& operator=(const MainPort&) = delete;

  // False when the port cannot be bound.
  bool open() {
    std::lock_guard lock(mutex_);
    if (server_) return true;
    auto server = make();
    int port = port_;
    // Bound beside the holder (both share the port), which then goes.
    if (port == 0) port = server->bind_to_any_port("127.0.0.1");
    else if (!server->bind_to_port("127.0.0.1", port)) port = -1;
    release();
    if (port <= 0) return false;
    port_ = port;
    server_ = std::move(server);
    thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
    return true;
  }
  // Connections are refused from now on. The port stays bound by a socket
  // that does not listen: one let go would be free for any program to
  // take (another server asking for any free port) before it opens again.
  void close() {
    std::lock_guard lock(mutex_);
    if (!server_) return;
    // A stop before the server thread has begun to listen is a no-op, and
    // the join would then wait for ever (an outage from the start).
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
    thread_.join();
    server_.reset();
    hold();
  }
  int port() const {
    std::lock_guard lock(mutex_);
    return port_;
  }
  bool tls() const { return !opt_.cert.empty(); }

 private:
  std::unique_ptr<httplib::Server> make() const {
    std::unique_ptr<httplib::Server> server;
    if (tls()) {
      auto s = std::make_unique<httplib::SSLServer>(opt_.cert.c_str(), opt_.key.c_str());
      if (!s->is_valid()) usage("cannot load certificate " + opt_.cert + " / key " + opt_.key);
      server = std::move(s);
    } else {
      server = std::make_unique<httplib::Server>();
    }
    // Keep idle connections about as long as a hosted service would, so an
    // agent uploading once a minute is not forced into a new handshake each time.
    // With outages switched from outside, an idle connection is kept one
    // second only: closing the port waits for the idle ones, and an upload
    // must not slip in through an old connection after it.
    server->set_keep_alive_max_count(100000);
    server->set_keep_alive_timeout(opt_.controlPort >= 0 ? 1 : 120);
    // Each kept connection holds a thread: many agents at once need more
    // than the default.
    if (opt_.threads > 0) {
      server->new_task_queue = [n = static_cast<std::size_t>(opt_.threads)] { return new httplib::ThreadPool(n); };
    }
    routes_(*server);
    return server;
  }

  // A bound socket that does not listen: a connection to it is refused.
  // Shares the port the way the server's own socket does.
  void hold() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return;
    }
    holder_ = fd;
  }
  void release() {
    if (holder_ >= 0) ::close(holder_);
    holder_ = -1;
  }

  const Options& opt_;
  Routes routes_;
  mutable std::mutex mutex_;
  int holder_ = -1;
  int port_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // The hashing library's lazily made parts, made before the server's
  // threads: see prepareCrypto.
  platform::prepareCrypto();
  Options opt = parseArgs(argc, argv);
  const utils::GeneralConfig keys = loadKeys(opt.conf);
  std::vector<utils::GeneralConfig> alsoKeys;
  for (const auto& path : opt.alsoConfs) alsoKeys.push_back(loadKeys(path));
  Store store(opt.keep, opt.recordsFile);

  // Signals are taken by one thread with sigwait, so the server threads
  // never run a handler.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  const bool tls = !opt.cert.empty();
  std::atomic<int> failed{0}, hung{0}, dribbled{0};
  std::mutex switchMutex;  // one switch at a time; held while the main port closes
  std::mutex modeMutex;    // the mode alone, which uploads read
  std::string outage = opt.outage;
  auto currentOutage = [&] {
    std::lock_guard lock(modeMutex);
    return outage;
  };

  auto lists = [&store](httplib::Server& server) {
    server.Get("/records", [&store](const httplib::Request&, httplib::Response& res) {
      res.set_content(store.records(), "application/x-ndjson");
    });
    server.Get("/uploads", [&store](const httplib::Request&, httplib::Response& res) {
      res.set_content(store.uploads(), "application/x-ndjson");
    });
  };
  auto routes = [&](httplib::Server& server) {
    server.Post(R"(/V1\.0/([^/]+)/metric-data)", [&](const httplib::Request& req, httplib::Response& res) {
      int upload = store.nextUpload();
      std::string signedBy;
      auto answer = [&](int status, const std::string& reason, const std::vector<receiver::Record>& records,
                        std::int64_t collectTime = 0) {
        res.status = status;
        if (!reason.empty()) res.set_content(reason + "\n", "text/plain");
        store.add(upload, status, reason, records, collectTime, signedBy);
      };
      if (req.matches[1] != keys.ProjectId) return answer(400, "unknown project " + std::string(req.matches[1]), {});
      std::string url = std::string(tls ? "https" : "http") + "://" + req.get_header_value("Host") + req.target;
      auto parsed = platform::newRequest(req.method, url, req.body);
      if (!parsed) return answer(400, "bad request target: " + parsed.error().message(), {});
      for (const auto& [name, value] : req.headers) {
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        parsed->header.add(name, value);
      }
      auto verdict =
          receiver::checkUpload(*parsed, keys, std::chrono::system_clock::now(), std::chrono::seconds(opt.maxSkew));
      if (verdict.status == 201) signedBy = keys.AccessKey;
      for (const auto& also : alsoKeys) {
        if (verdict.status != 401) break;
        auto other =
            receiver::checkUpload(*parsed, also, std::chrono::system_clock::now(), std::chrono::seconds(opt.maxSkew));
        if (other.status != 401) verdict = std::move(other);
        if (verdict.status == 201) signedBy = also.AccessKey;
      }
      if (verdict.status == 201 && currentOutage() == "hang") {
        std::printf("receiver: holding upload %d without an answer\n", upload);
        std::fflush(stdout);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(opt.hangSeconds);
        std::unique_lock lock(stopMutex);
        while (!stopping && currentOutage() == "hang" && std::chrono::steady_clock::now() < until)
          stopCv.wait_for(lock, std::chrono::milliseconds(200));
        lock.unlock();
        std::int64_t collectTime = verdict.records.empty() ? 0 : verdict.records.front().collectTime;
        return answer(503, "held without an answer", {}, collectTime);
      }
      if (std::string mode = currentOutage(); verdict.status == 201 && (mode == "503" || mode == "400")) {
        std::int64_t collectTime = verdict.records.empty() ? 0 : verdict.records.front().collectTime;
        return answer(std::stoi(mode), "outage on purpose", {}, collectTime);
      }
      if (verdict.status == 201 && hung.fetch_add(1) < opt.hangFirst) {
        std::printf("receiver: holding upload %d without an answer\n", upload);
        std::fflush(stdout);
        std::unique_lock lock(stopMutex);
        stopCv.wait_for(lock, std::chrono::seconds(opt.hangSeconds), [] { return stopping; });
        return answer(500, "held without an answer", {});
      }
      if (verdict.status == 201 && failed.fetch_add(1) < opt.failFirst) return answer(500, "failing on purpose", {});
      answer(verdict.status, verdict.reason, verdict.records);
      if (verdict.status == 201 && dribbled.fetch_add(1) < opt.dribbleFirst) {
        // The status and headers go out at once; the body crawls.
        res.set_content_provider(60, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(stopMutex);
          if (stopCv.wait_for(lock, std::chrono::seconds(1), [] { return stopping; })) return false;
          lock.unlock();
          return sink.write("x", 1);
        });
      }
    });
    // As a hosted service's answers do: a client may tell its clock's offset.
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      gmtime_r(&now, &tm);
      char date[64];
      std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      res.set_header("Date", date);
    });
    lists(server);
  };

  // Behind the relay, the server takes any free port and the relay the
  // one asked for.
  Options serverOpt = opt;
  if (opt.relay) serverOpt.port = 0;
  MainPort main(serverOpt, routes);
  // Bound even when starting refused, so that the port is known and kept.
  if (!main.open()) {
    std::fprintf(stderr, "receiver: cannot listen on 127.0.0.1:%d\n", serverOpt.port);
    return 1;
  }
  receiver::Front front(opt.cuts, main.port());
  if (opt.relay && !front.open(opt.port)) {
    std::fprintf(stderr, "receiver: cannot listen on 127.0.0.1:%d\n", opt.port);
    return 1;
  }
  std::printf("receiver: listening on %s://127.0.0.1:%d (project %s, access key %s)\n", tls ? "https" : "http",
              opt.relay ? front.port() : main.port(), keys.ProjectId.c_str(), keys.AccessKey.c_str());
  if (opt.outage == "refuse") main.close();
  if (opt.outage != "off") std::printf("receiver: outage %s\n", opt.outage.c_str());
  std::fflush(stdout);

  httplib::Server control;
  std::thread controlThread;
  if (opt.controlPort >= 0) {
    control.Post("/outage", [&](const httplib::Request& req, httplib::Response& res) {
      std::string mode = req.get_param_value("mode");
      if (!knownOutage(mode)) {
        res.status = 400;
        res.set_content("mode is one of off, refuse, 503, 400, hang\n", "text/plain");
        return;
      }
      std::lock_guard lock(switchMutex);
      bool opened = true;
      if (mode == "refuse") main.close();
      else opened = main.open();
      if (!opened) {
        res.status = 500;
        res.set_content("cannot listen on the main port again\n", "text/plain");
        return;
      }
      {
        std::lock_guard modeLock(modeMutex);
        outage = mode;
      }
      std::printf("receiver: outage %s\n", mode.c_str());
      std::fflush(stdout);
      res.set_content("outage " + mode + "\n", "text/plain");
    });
    lists(control);
    int port = opt.controlPort;
    if (port == 0) port = control.bind_to_any_port("127.0.0.1");
    else if (!control.bind_to_port("127.0.0.1", port)) port = -1;
    if (port <= 0) {
      std::fprintf(stderr, "receiver: cannot listen on 127.0.0.1:%d for control\n", opt.controlPort);
      return 1;
    }
    std::printf("receiver: control on http://127.0.0.1:%d\n", port);
    std::fflush(stdout);
    controlThread = std::thread([&control] { control.listen_after_bind(); });
  }

  int sig = 0;
  sigwait(&sigs, &sig);
  {
    std::lock_guard lock(stopMutex);
    stopping = true;
  }
  stopCv.notify_all();
  if (controlThread.joinable()) {
    control.stop();
    controlThread.join();
  }
  front.stop();
  main.close();
  std::printf("receiver: stopped\n");
  return 0;
}
