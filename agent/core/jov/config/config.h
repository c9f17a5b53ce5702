#pragma once
// The metrics-service configuration (conf_jov.json): where the monitoring
// service is, the proxy to reach it through, if any, and the spool that
// keeps what it did not take, if one is wanted. `Enable` is never
// read from the file; only the configuration-update listener changes it.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/proxy.h"
#include "utils/config_file.h"

namespace jov::config {

// Key "Spool": where samples the service did not take wait for a later
// upload, and how much of them is kept.
struct SpoolConfig {
  double MaxMB = 16;        // the whole spool on disk, in MiB
  double MaxAgeHours = 48;  // by collection time
  std::string Dir;          // empty: "spool" in the agent's temporary directory
};

// Bounds a spool setting may take: beyond them a byte count or an age would
// no longer fit the counters the store keeps.
inline constexpr double kMaxSpoolMB = 1024.0 * 1024.0;  // 1 TiB
inline constexpr double kMaxSpoolAgeHours = 24.0 * 365 * 100;
// Below these the spool could keep nothing: 64 KiB holds one upload of
// any collector with room to spare (an entry takes whole 4 KiB blocks),
// and samples come a minute apart.
inline constexpr double kMinSpoolMB = 1.0 / 16;
inline constexpr double kMinSpoolAgeHours = 1.0 / 60;

// Key "UploadOffset": the second of its minute at which a minute's
// samples are uploaded, so that a fleet's uploads do not all arrive at
// second 0. "off" (or no key): as soon as each is collected; "auto": a
// second in [4, 54) that stays the same for one host; a whole number from
// 0 to kMaxUploadOffset: that second.
struct UploadOffset {
  enum class Mode { off, automatic, fixed };
  Mode mode = Mode::off;
  int seconds = 0;  // for `fixed` only

  bool operator==(const UploadOffset&) const = default;
};

inline constexpr int kMaxUploadOffset = 50;

// The setting's text as written in conf_jov.json ("off", "auto", "17").
std::string describe(const UploadOffset& offset);

struct JOVConfig {
  JOVConfig() = default;
  JOVConfig(const JOVConfig& o)
      : Enable(o.Enable.load()), Endpoint(o.Endpoint), Proxy(o.Proxy), Spool(o.Spool), Offset(o.Offset) {}
  JOVConfig& operator=(const JOVConfig& o) {
    if (this == &o) return *this;
    Enable.store(o.Enable.load());
    Endpoint = o.Endpoint;
    Proxy = o.Proxy;
    Spool = o.Spool;
    Offset = o.Offset;
    return *this;
  }

  std::atomic<bool> Enable{false};
  std::string Endpoint;
  // Key "Proxy": absent or "" for direct connections, whatever the
  // environment says. Copies share the one credentials object.
  std::optional<platform::HttpProxy> Proxy;
  // Absent or null: no spool, a sample the service did not take is lost.
  std::optional<SpoolConfig> Spool;
  UploadOffset Offset;
};

// Through the running agent's loader of conf_jov.json. One attempt at reading it:
tl::expected<std::shared_ptr<JOVConfig>, platform::Error> ReadConfig();
// Loads conf_jov.json, retrying every 10 s, unless it is loaded already.
void InitConfig();
// The loaded record; loads it first when needed.
std::shared_ptr<JOVConfig> GetConfig();

// Whether an upload address can be made from `endpoint`: it must parse
// as an absolute URL by itself, before "/V1.0/<project>/metric-data" is
// added. The loader refuses a file whose Endpoint fails this, and -check
// says the same words, so that a typo is caught at start or reload rather
// than by every upload failing. A scheme the transport cannot speak still
// parses; the upload then fails as a counted transport failure.
tl::expected<void, platform::Error> checkEndpoint(std::string_view endpoint);

// The file's text decoded by the JSON reading rules (Enable is never read
// from it), without any logging. An Endpoint checkEndpoint refuses, or
// none at all, fails the file.
tl::expected<JOVConfig, platform::Error> decodeJovConfig(std::string_view text);

// The loader of conf_jov.json in `directory`, logging on `channel` and
// retrying every 10 s on `time`.
class JovConfigFile final : public utils::ConfigFile<JOVConfig> {
 public:
  JovConfigFile(std::string directory, platform::Logger& channel, platform::TimeSource& time);

 private:
  tl::expected<JOVConfig, platform::Error> decode(std::string_view text) const override {
    return decodeJovConfig(text);
  }
};

}  // namespace jov::config
