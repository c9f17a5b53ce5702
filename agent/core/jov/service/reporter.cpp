#include "jov/service/reporter.h"

#include <string>
#include <utility>

namespace service {

std::string UrlBuilder::build(std::string_view destUri) const {
  // "https://host/" would otherwise give "//V1.0/...", a path the service
  // does not know.
  std::string_view endpoint = endpoint_;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string out(endpoint);
  out += "/V1.0/";
  out += projectId_;
  out += destUri;
  return out;
}

void Reporter::sendNext(model::SampleQueue& data) {
  model::InputMetricPtr sample =
      spooling_ ? spooling_->next(data, [this](std::string body) { return post(std::move(body)); }) : data.take();
  if (sample) upload(sample);
}

void Reporter::upload(const model::InputMetricPtr& sample) {
  log_.debugf("origin data is: %v", *sample);
  report::Delivery delivery = uploader_.deliver(client_, url_, *sample, false);
  if (spooling_) spooling_->afterFresh(sample, delivery);
  report::Outcome outcome = delivery.outcome;
  // Said once per run of empty samples: a host whose collectors all come
  // back empty would otherwise write the same line every minute.
  if (outcome != report::Outcome::empty) {
    emptyRun_ = false;
  } else if (!emptyRun_) {
    emptyRun_ = true;
    log_.infof(
        "Sample collected at %d has no metrics and is not uploaded; later empty samples are not logged "
        "until one with metrics arrives",
        sample->CollectTime);
  }
}

}  // namespace service
