#pragma once
// The reporter task: takes each raw sample off its queue and uploads it.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "jov/model/metric.h"
#include "jov/report/report.h"
#include "jov/service/spooling.h"
#include "platform/http.h"

namespace service {

// The service's address for one endpoint and one project.
class UrlBuilder {
 public:
  UrlBuilder(std::string endpoint, std::string projectId)
      : endpoint_(std::move(endpoint)), projectId_(std::move(projectId)) {}

  // Endpoint (trailing slashes dropped) + "/V1.0/" + project id + destUri.
  std::string build(std::string_view destUri) const;

 private:
  std::string endpoint_;
  std::string projectId_;
};

// The address from the running agent's configurations.
std::string BuildUrl(std::string_view destUri);

// Uploads raw samples one after another through one client.
class Reporter {
 public:
  // Every upload goes to `url`; `log` hears of each sample and of runs of
  // empty ones.
  Reporter(platform::HttpTransport& client, std::string url, const report::Uploader& uploader, platform::Logger& log)
      : client_(client), url_(std::move(url)), uploader_(uploader), log_(log) {}

  // From now on failed uploads go through `spooling`, which also decides
  // when spooled samples are uploaded again.
  void attach(Spooling& spooling) { spooling_ = &spooling; }

  // Takes the next sample off `data`, waiting while there is none, and
  // uploads it; a sample without metrics is skipped. With spooling
  // attached, a replayed upload may go out instead, and the wait is short.
  void sendNext(model::SampleQueue& data);
  // Uploads one fresh sample (through the spooling, when attached).
  void upload(const model::InputMetricPtr& sample);
  // Posts a spooled body, signed now.
  report::Delivery post(std::string body) const { return uploader_.post(client_, url_, std::move(body)); }

 private:
  platform::HttpTransport& client_;
  std::string url_;
  const report::Uploader& uploader_;
  platform::Logger& log_;
  // Whether the samples since the last one with metrics were all empty.
  bool emptyRun_ = false;
  Spooling* spooling_ = nullptr;
};

// The running agent's reporter task: for the life of the process takes
// every raw sample from `data` through a client of its own (over the
// configured proxy, if any). `agRes` is not read here.
void SendMetricTask(std::shared_ptr<model::SampleQueue> data, std::shared_ptr<model::SampleQueue> agRes);

}  // namespace service
