#include "manager/check.h"

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "jov/config/config.h"
#include "jov/report/report.h"
#include "jov/service/offset.h"
#include "jov/service/reporter.h"
#include "jov/service/spooling.h"
#include "logs/logs.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/http.h"
#include "utils/config.h"
#include "wub/config/config.h"

namespace manager {
namespace {

using std::chrono::milliseconds;

// Keeps the first error a loader reports: the reason its file did not
// load, in the words the agent's own log would use.
class FirstError final : public platform::Logger {
 public:
  bool shouldLog(platform::LogLevel level) const override { return level >= platform::LogLevel::error; }
  void write(platform::LogLevel level, std::string_view message) override {
    if (level >= platform::LogLevel::error && first_.empty()) first_ = std::string(message);
  }
  void flush() override {}
  const std::string& first() const { return first_; }

 private:
  std::string first_;
};

// One attempt at a JSON configuration file: its line, and the record.
template <class File>
auto checkFile(File& file, const FirstError& errors, const std::function<void(std::string_view)>& print, bool& passed) {
  auto r = file.read();
  if (r) {
    print(file.fileName() + ": ok");
    return *r;
  }
  passed = false;
  print(file.fileName() + ": " + (errors.first().empty() ? r.error().message() : errors.first()));
  return typename File::Record{};
}

// logs_config.xml as the agent reads it and builds its channels from it,
// without opening any log file.
bool checkLogsConfig(const std::string& directory, const std::function<void(std::string_view)>& print) {
  const std::string name = "logs_config.xml";
  auto content = platform::readFile(directory + "/" + name);
  if (!content) {
    print(name + ": " + content.error().message() + " (the agent would run without its log)");
    return false;
  }
  logs::LogsConfig config;
  if (auto ok = logs::decodeLogsConfig(*content, config); !ok) {
    print(name + ": " + ok.error().message() + " (the agent would run without its log)");
    return false;
  }
  const std::pair<const char*, const std::string*> channels[] = {
      {"common", &config.CommonConfig}, {"jov", &config.JovConfig}, {"wub", &config.WubConfig}};
  for (const auto& [channel, text] : channels) {
    if (auto ok = platform::checkLoggerConfig(*text); !ok) {
      print(name + ": the " + channel + " channel: " + ok.error().message());
      return false;
    }
  }
  print(name + ": ok");
  return true;
}

// The spool's directory as the agent would take it at start; false when
// the agent would run with its spool off.
bool checkSpool(const jov::config::JOVConfig& jov, const std::string& tmpHome, const std::string& workingDirectory,
                const std::function<void(std::string_view)>& print) {
  if (!jov.Spool) return true;
  auto place = service::spoolPlace(*jov.Spool, tmpHome, workingDirectory);
  if (!place) {
    print("Spool: off: " + place.error().message());
    return false;
  }
  print("Spool: ok (" + *place + ")");
  return true;
}

std::string seconds(milliseconds ms) { return platform::formatRuntime("%v", static_cast<double>(ms.count()) / 1000); }

// The connection and the clock; false when either failed.
bool checkEndpoint(const Outside& outside, const std::string& url, const jov::config::JOVConfig& jov,
                   const std::function<void(std::string_view)>& print) {
  // A GET on the upload address: the service answers it without taking
  // anything in, and the answer carries its clock.
  auto req = platform::newRequest("GET", url, std::nullopt);
  if (!req) {
    print("Connection: failed: the upload address does not parse: " + req.error().message());
    return false;
  }
  platform::HttpClientOptions options;
  options.proxy = jov.Proxy;
  std::unique_ptr<platform::HttpTransport> client = outside.newTransport(options);
  platform::WallTime sent = outside.time.now();
  auto resp = client->send(*req);
  platform::WallTime answered = outside.time.now();
  if (!resp) {
    print("Connection: failed: " + resp.error().message());
    return false;
  }
  std::string how = req->url.scheme == "https" ? "name resolved, connected, TLS certificate verified"
                                               : "name resolved, connected (plain HTTP: no TLS)";
  if (jov.Proxy) how += ", through the proxy";
  print(platform::formatRuntime("Connection: ok (%s; the service answered with status %d)", how, resp->status));

  if (resp->date.empty()) {
    print("Clock: not checked: the service's answer carries no Date header");
    return true;
  }
  const int thisYear =
      static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(answered)).year());
  auto date = platform::parseHttpDate(resp->date, thisYear);
  if (!date) {
    print("Clock: not checked: the service's Date header: " + date.error().message());
    return true;
  }
  // A date read right but centuries off is a clock that is wrong, not one
  // that cannot be judged.
  auto serverDate = platform::instantOf(*date);
  if (!serverDate) {
    print("Clock: warning: the service's Date header: " + serverDate.error().message() +
          "; the service or this host has its clock far off");
    return false;
  }
  ClockOffset c = clockOffset(*serverDate, sent, answered);
  milliseconds off = c.offset < milliseconds(0) ? -c.offset : c.offset;
  std::string where = c.offset < milliseconds(0) ? "ahead of" : "behind";
  std::string reading = platform::formatRuntime("this host's clock is %v s %s the service's (give or take %v s)",
                                                seconds(off), where, seconds(c.uncertainty));
  if (off + c.uncertainty >= kServiceClockWindow) {
    print(platform::formatRuntime(
        "Clock: warning: %s; the service refuses signatures made more than %d minutes off its clock", reading,
        static_cast<long long>(kServiceClockWindow.count() / 60)));
    return false;
  }
  if (off > kClockNotice) {
    print(platform::formatRuntime("Clock: ok, but %s; is time synchronisation running? Uploads fail past %d minutes",
                                  reading, static_cast<long long>(kServiceClockWindow.count() / 60)));
    return true;
  }
  print("Clock: ok (" + reading + ")");
  return true;
}

}  // namespace

ClockOffset clockOffset(platform::WallTime serverDate, platform::WallTime sent, platform::WallTime answered) {
  using std::chrono::duration_cast;
  if (answered < sent) answered = sent;  // our clock was stepped back meanwhile
  // The server stamped its Date somewhere between our two readings, with
  // its clock in [date, date + 1 s).
  auto flight = duration_cast<milliseconds>(answered - sent);
  platform::WallTime ours = sent + flight / 2;
  platform::WallTime theirs = serverDate + milliseconds(500);
  return ClockOffset{duration_cast<milliseconds>(theirs - ours), flight / 2 + milliseconds(500)};
}

int runCheck(const Outside& outside, const std::string& tmpHome,
             const std::function<void(std::string_view line)>& print) {
  bool passed = checkLogsConfig(outside.workingDirectory, print);

  FirstError generalErrors, jovErrors, wubErrors;
  utils::GeneralConfigFile generalFile(outside.workingDirectory, generalErrors, outside.time);
  jov::config::JovConfigFile jovFile(outside.workingDirectory, jovErrors, outside.time);
  wub::config::WubConfigFile wubFile(outside.workingDirectory, wubErrors, outside.time);
  auto general = checkFile(generalFile, generalErrors, print, passed);
  auto jov = checkFile(jovFile, jovErrors, print, passed);
  (void)checkFile(wubFile, wubErrors, print, passed);
  // What the figures would describe: in a container, the host's trees
  // mounted below these.
  print("Host roots: proc " + outside.procRoot + ", sysfs " + outside.sysRoot + ", file systems " + outside.hostRoot);

  if (!general || !jov) {
    print("Upload address: unknown: it needs conf.json and conf_jov.json");
    print("Connection: not tried");
    return 1;
  }
  std::string url = report::uploadUrl(jov->Endpoint, general->ProjectId);
  print("Upload address: " + url);
  for (const auto& line : utils::keySourceLines(general->KeysFrom, generalFile.credentials())) print(line);
  if (jov->Proxy) print("Proxy: " + jov->Proxy->address);
  print("Upload offset: " + service::describeOffsetInUse(jov->Offset, outside.host, general->AccessKey));
  if (!checkSpool(*jov, tmpHome, outside.workingDirectory, print)) passed = false;
  if (!checkEndpoint(outside, url, *jov, print)) passed = false;
  return passed ? 0 : 1;
}

}  // namespace manager
