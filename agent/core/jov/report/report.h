#pragma once
// One upload of one sample: records, body, signed headers, the exchange,
// and the log line that is its only trace.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "jov/model/metric.h"
#include "jov/model/upload.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/time.h"
#include "utils/config.h"

namespace report {

inline constexpr std::string_view kMetricDataPath = "/metric-data";

inline constexpr std::string_view kContentType = "application/json; charset=UTF-8";
inline constexpr std::string_view kSignService = "JOV";

// How one upload ended. Every outcome but `empty` has been logged.
enum class Outcome {
  sent,     // the service answered 201
  refused,  // any other status
  failed,   // no response, or the request could not be made of the address
  notSent,  // the body could not be made
  empty,    // the sample holds no metrics: nothing to upload
};

// One upload's end in more detail, for the callers that act on it.
struct Delivery {
  Outcome outcome = Outcome::notSent;
  long status = 0;        // the response's status; 0 when none came
  std::string body;       // what was posted; empty when nothing was
  platform::Error error;  // why no response came (outcome failed)
  std::string date;       // the response's "Date", "" when none
};

// Uploads over one clock, one catalogue and the loaded general
// configuration (its instance and keys), logging on one channel.
class Uploader {
 public:
  Uploader(platform::TimeSource& time, const model::MetricCatalogue& catalogue,
           std::shared_ptr<const utils::GeneralConfig> general, platform::Logger& log)
      : time_(time), catalogue_(catalogue), general_(std::move(general)), log_(log) {}

  // Builds, signs and posts the sample's records to `url`; reports through
  // the log. A sample without metrics is not sent, and its caller decides
  // how often to say so. Nothing is retried.
  Outcome send(platform::HttpTransport& client, const std::string& url, const model::InputMetric& data,
               bool isAggregate) const {
    return deliver(client, url, data, isAggregate).outcome;
  }
  // The same, telling the status and the body that went out.
  Delivery deliver(platform::HttpTransport& client, const std::string& url, const model::InputMetric& data,
                   bool isAggregate) const;
  // Posts a body made earlier, signed now, and logs its outcome as `send`.
  Delivery post(platform::HttpTransport& client, const std::string& url, std::string body) const;
  // The upload body of a sample without sending it; none when the sample
  // holds no metrics or cannot be encoded. Logs nothing.
  std::optional<std::string> encode(const model::InputMetric& data, bool isAggregate) const;

  // Sets "Content-Type", "x-sdk-date" (now, UTC) and "Authorization" on the
  // request; fails with the signer's error (then "Authorization" is empty).
  tl::expected<void, platform::Error> sign(platform::HttpRequest& req) const;

 private:
  void setContentHeaders(platform::HttpRequest& req) const;
  // Sets "Authorization" as signed with `general`'s keys.
  tl::expected<void, platform::Error> authorize(platform::HttpRequest& req, const utils::GeneralConfig& general) const;

  platform::TimeSource& time_;
  const model::MetricCatalogue& catalogue_;
  std::shared_ptr<const utils::GeneralConfig> general_;
  platform::Logger& log_;
};

// Where uploads of one project go: the endpoint (trailing slashes
// dropped, or "https://host/" would give "//V1.0/...", a path the service
// does not know) + "/V1.0/" + project + destUri.
std::string uploadUrl(std::string_view endpoint, std::string_view projectId,
                      std::string_view destUri = kMetricDataPath);

// An uploader of the running agent, over conf.json as loaded now.
Uploader AgentUploader();

// One upload by the agent's uploader.
Outcome SendMetricData(platform::HttpTransport& client, const std::string& url, const model::InputMetric& data,
                       bool isAggregate);

// Sets the three headers by the agent's uploader.
tl::expected<void, platform::Error> generateAuthHeader(platform::HttpRequest& req);

}  // namespace report
