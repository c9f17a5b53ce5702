#pragma once
// For tests of the reporter task: a reporter over conf.json and
// conf_jov.json in a temporary directory, a fake clock, a scripted
// transport and capturing channels, with or without an in-memory spool
// that can be told to fail.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jov/config/config.h"
#include "jov/service/reporter.h"
#include "jov/spool/spool.h"
#include "support/capture_logger.h"
#include "support/fake_time.h"
#include "support/fake_transport.h"
#include "support/temp_dir.h"
#include "utils/config.h"

namespace testsupport {

// An in-memory spool store that can be told to fail.
class MemoryStore : public spool::Store {
 public:
  tl::expected<std::uint64_t, platform::Error> append(std::int64_t collectTime, std::string_view body) override;
  std::optional<spool::Entry> oldest() override;
  tl::expected<void, platform::Error> remove(const spool::Entry& entry) override;
  spool::Holding holding() const override;
  spool::Dropped takeDropped() override;
  // The collection times of the entries, oldest first.
  std::vector<std::int64_t> times() const;
  std::vector<spool::Entry> entries() const;

  bool failAppends = false;  // "disk full"
  bool failRemoves = false;  // "read-only file system"
  spool::Dropped dropped;    // what takeDropped hands out next

 private:
  mutable std::mutex mutex_;
  std::deque<spool::Entry> entries_;
  std::uint64_t nextId_ = 1;
};

// conf.json for the project "proj" signed with `accessKey`.
std::string generalJson(const std::string& accessKey = "AK");
// conf_jov.json for `endpoint`, through `proxy` when one is given.
std::string jovJson(const std::string& endpoint, const std::string& proxy = "");

// A sample holding cpu_util, collected at `t` (milliseconds).
model::InputMetricPtr sampleAt(std::int64_t t);

// Makes clients that all send through `to`.
platform::TransportFactory clientsThrough(platform::HttpTransport& to);

struct ReporterRig {
  // The spool is named kSpoolName in log lines.
  static constexpr const char* kSpoolName = "/var/spool/test";

  // With an in-memory spool, or with none.
  explicit ReporterRig(bool withSpool = true);

  // The reporter, made on first use so that a test can fill the spool
  // before it starts.
  service::Reporter& reporter();
  // Makes clients that send through `transport`, noting each one's options.
  platform::TransportFactory transports();
  // One step of the reporter with sampleAt(t) waiting and the service
  // answering `answer`.
  void step(std::int64_t t, tl::expected<platform::HttpResponse, platform::Error> answer);
  // The lines of the metrics channel but the debug ones.
  std::vector<LogLine> jovLinesButDebug() const;
  // The body an upload of sampleAt(t) posts.
  std::string bodyOf(std::int64_t t);
  // The collection times of the bodies posted so far.
  std::vector<std::int64_t> postedTimes();
  // Reloads conf_jov.json with `value` (JSON) as its "UploadOffset".
  void setUploadOffset(const std::string& value);

  TempDir dir;
  FakeTime clock{utcTime(2026, 12, 15, 10, 0, 0)};
  CapturedChannels logs;
  StaticCatalogue catalogue;
  FakeTransport transport;
  std::mutex clientsMutex;
  std::vector<platform::HttpClientOptions> clients;
  utils::GeneralConfigFile general;
  jov::config::JovConfigFile jov;
  MemoryStore* store = nullptr;  // the spool's, when there is one
  model::SampleQueue queue{100};
  // How the reporter places its uploads; set before its first use.
  service::UploadPacing pacing;

 private:
  std::unique_ptr<MemoryStore> ownedStore_;
  std::unique_ptr<service::Reporter> reporter_;
};

}  // namespace testsupport
