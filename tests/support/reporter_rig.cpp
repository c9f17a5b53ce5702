/*
 * Provides the in-memory spool store and the wiring that lets a test drive one reporter step by
 * step. Store entries join a deque at the back under rising ids and are offered from the front,
 * with a mutex around each access. The rig first writes and loads both configuration files, then
 * builds the reporter on first use and moves the store into it. Clients made by the rig all
 * forward to one scripted transport, so the answers queued by step() and the bodies read by
 * postedTimes() meet there.
 */
#include "support/reporter_rig.h"

#include <gtest/gtest.h>

#include <utility>

#include "jov/report/report.h"

namespace testsupport {

tl::expected<std::uint64_t, platform::Error> MemoryStore::append(std::int64_t collectTime, std::string_view body) {
  std::lock_guard lock(mutex_);
  // Checked before anything changes, so a refused append stores no entry and uses up no id.
  if (failAppends) return platform::fail("disk full");
  entries_.push_back(spool::Entry{nextId_++, collectTime, std::string(body)});
  return entries_.back().id;
}

std::optional<spool::Entry> MemoryStore::oldest() {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  return entries_.front();
}

tl::expected<void, platform::Error> MemoryStore::remove(const spool::Entry& entry) {
  std::lock_guard lock(mutex_);
  if (failRemoves) return platform::fail("read-only file system");
  // Matches on the id alone, so a copy of an entry will do, and removing one that is already gone
  // still succeeds.
  std::erase_if(entries_, [&](const spool::Entry& e) { return e.id == entry.id; });
  return {};
}

spool::Holding MemoryStore::holding() const {
  std::lock_guard lock(mutex_);
  spool::Holding h;
  h.entries = entries_.size();
  for (const auto& e : entries_) h.bytes += e.body.size();
  return h;
}

spool::Dropped MemoryStore::takeDropped() {
  std::lock_guard lock(mutex_);
  // Hands the counts out and resets them in one step, so a loss set by a test is reported once.
  return std::exchange(dropped, spool::Dropped{});
}

std::vector<std::int64_t> MemoryStore::times() const {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> out;
  for (const auto& e : entries_) out.push_back(e.collectTime);
  return out;
}

std::vector<spool::Entry> MemoryStore::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::string generalJson(const std::string& accessKey) {
  // The key is pasted in as it stands, without JSON escaping, so it must not contain quotes or
  // backslashes.
  return R"({"InstanceId":"inst-1","ProjectId":"proj","AccessKey":")" + accessKey +
         R"(","SecretKey":"secret","RegionId":"region-1"})";
}

std::string jovJson(const std::string& endpoint, const std::string& proxy) {
  std::string out = R"({"Endpoint":")" + endpoint + '"';
  if (!proxy.empty()) out += R"(,"Proxy":")" + proxy + '"';
  return out + "}";
}

model::InputMetricPtr sampleAt(std::int64_t t) {
  auto s = std::make_shared<model::InputMetric>();
  s->CollectTime = t;
  s->Data["cpu_util"] = 1.5;
  return s;
}

namespace {

// A client that sends through another transport.
class Through final : public platform::HttpTransport {
 public:
  explicit Through(platform::HttpTransport& to) : to_(to) {}
  tl::expected<platform::HttpResponse, platform::Error> send(const platform::HttpRequest& req) override {
    return to_.send(req);
  }

 private:
  platform::HttpTransport& to_;
};

}  // namespace

platform::TransportFactory clientsThrough(platform::HttpTransport& to) {
  // The factory and its clients hold a reference, so `to` must outlive them all.
  return [&to](const platform::HttpClientOptions&) { return std::make_unique<Through>(to); };
}

// The directory, clock and channels are declared before the two configuration files in the struct,
// so they exist by the time these are built from them.
ReporterRig::ReporterRig(bool withSpool) : general(dir.path(), *logs.common, clock), jov(dir.path(), *logs.jov, clock) {
  dir.write("conf.json", generalJson());
  dir.write("conf_jov.json", jovJson("http://127.0.0.1:9"));
  general.load();
  jov.load();
  // Drops the lines written while loading, so a test sees just what comes after the set-up.
  logs.common->clear();
  logs.jov->clear();
  if (withSpool) {
    ownedStore_ = std::make_unique<MemoryStore>();
    // Taken while the rig still owns the store; once reporter() has moved the ownership on, this
    // pointer is the rig's way to it.
    store = ownedStore_.get();
  }
}

service::Reporter& ReporterRig::reporter() {
  if (!reporter_) {
    std::unique_ptr<service::Spooling> spooling;
    if (ownedStore_) spooling = std::make_unique<service::Spooling>(std::move(ownedStore_), kSpoolName, *logs.jov);
    reporter_ = std::make_unique<service::Reporter>(general, jov, transports(), clock, catalogue, *logs.jov,
                                                    std::move(spooling), pacing);
  }
  return *reporter_;
}

void ReporterRig::setUploadOffset(const std::string& value) {
  std::string text = jovJson("http://127.0.0.1:9");
  text.insert(text.size() - 1, R"(,"UploadOffset":)" + value);
  dir.write("conf_jov.json", text);
  if (auto r = jov.reload(); !r) ADD_FAILURE() << "conf_jov.json with UploadOffset " << value << " did not load";
  logs.jov->clear();
}

platform::TransportFactory ReporterRig::transports() {
  return [this, make = clientsThrough(transport)](const platform::HttpClientOptions& options) {
    std::lock_guard lock(clientsMutex);
    clients.push_back(options);
    return make(options);
  };
}

void ReporterRig::step(std::int64_t t, tl::expected<platform::HttpResponse, platform::Error> answer) {
  // Both the answer and the sample are in place before the step runs, because the step is what
  // consumes them.
  transport.answers.push_back(std::move(answer));
  queue.post(sampleAt(t));
  reporter().step(queue);
}

std::vector<LogLine> ReporterRig::jovLinesButDebug() const {
  std::vector<LogLine> out;
  for (auto& l : logs.jov->lines())
    if (l.level != platform::LogLevel::debug) out.push_back(std::move(l));
  return out;
}

std::string ReporterRig::bodyOf(std::int64_t t) {
  // Encodes under the general configuration loaded at the time of the call, with a disabled logger
  // so that the captured channels stay as they were. A failed encoding throws from value().
  return report::Uploader(clock, catalogue, general.get(), *platform::disabledLogger())
      .encode(*sampleAt(t), false)
      .value();
}

std::vector<std::int64_t> ReporterRig::postedTimes() {
  std::vector<std::int64_t> out;
  for (const auto& req : transport.sentRequests()) {
    const std::string& body = req.body.value_or("");
    constexpr std::string_view key = "\"collect_time\":";
    // Reads the number right after the first key in the body: "collect_time":1000, gives 1000, as
    // stoll stops at the comma. A body without the key counts as -1, which keeps one result per
    // request.
    auto at = body.find(key);
    out.push_back(at == std::string::npos ? -1 : std::stoll(body.substr(at + key.size())));
  }
  return out;
}

}  // namespace testsupport
