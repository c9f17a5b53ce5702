#pragma once
// One upload of one sample: records, body, signed headers, the exchange,
// and the log line that is its only trace.

#include <memory>
#include <string>

#include "jov/model/metric.h"
#include "jov/model/upload.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/time.h"
#include "utils/config.h"

namespace report {

inline constexpr std::string_view kContentType = "application/json; charset=UTF-8";
inline constexpr std::string_view kSignService = "JOV";

// What an upload reads from outside; every member falls back to the real
// thing when left empty.
struct Context {
  platform::TimeSource* time = nullptr;               // the wall clock
  const model::MetricCatalogue* catalogue = nullptr;  // model::defaultCatalogue()
  std::shared_ptr<const utils::GeneralConfig> general;  // utils::GetConfig(), read per upload
};

// How one upload ended. Every outcome but `empty` has been logged.
enum class Outcome {
  sent,      // the service answered 201
  refused,   // any other status
  failed,    // no response
  notSent,   // the body or the request could not be made
  empty,     // the sample holds no metrics: nothing to upload
};

// Builds, signs and posts the sample's records to `url`; reports through
// the log. A sample without metrics is not sent, and its caller decides
// how often to say so. Nothing is retried.
Outcome SendMetricData(platform::HttpTransport& client, const std::string& url, const model::InputMetric& data,
                       bool isAggregate);
Outcome SendMetricData(platform::HttpTransport& client, const std::string& url, const model::InputMetric& data,
                       bool isAggregate, const Context& context);

// Sets "Content-Type", "x-sdk-date" (now, UTC) and "Authorization" on the
// request; returns the signer's error, if any (then "Authorization" is
// empty).
platform::Error generateAuthHeader(platform::HttpRequest& req);
platform::Error generateAuthHeader(platform::HttpRequest& req, const Context& context);

}  // namespace report
