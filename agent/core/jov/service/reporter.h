#pragma once
// The reporter task: takes each raw sample off its queue and uploads it.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "jov/model/metric.h"
#include "jov/report/report.h"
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

// The address from the current configurations.
std::string BuildUrl(std::string_view destUri);

// Uploads raw samples one after another through one client.
class Reporter {
 public:
  // Every upload goes to `url`.
  Reporter(platform::HttpTransport& client, std::string url, const report::Uploader& uploader)
      : client_(client), url_(std::move(url)), uploader_(uploader) {}

  // Takes the next sample off `data`, waiting while there is none, and
  // uploads it; a sample without metrics is skipped.
  void sendNext(model::SampleQueue& data);

 private:
  platform::HttpTransport& client_;
  std::string url_;
  const report::Uploader& uploader_;
  // Whether the samples since the last one with metrics were all empty.
  bool emptyRun_ = false;
};

// Runs for the life of the process: a Reporter over a client made for the
// task, BuildUrl("/metric-data") and the agent's uploader takes every raw
// sample from `data`. `agRes` is not read here.
void SendMetricTask(std::shared_ptr<model::SampleQueue> data, std::shared_ptr<model::SampleQueue> agRes);

}  // namespace service
