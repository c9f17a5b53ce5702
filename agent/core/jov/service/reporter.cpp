#include "jov/service/reporter.h"

#include "jov/config/config.h"
#include "logs/logs.h"
#include "utils/config.h"

namespace service {

std::string joinUrl(std::string_view endpoint, std::string_view projectId, std::string_view destUri) {
  // "https://host/" would otherwise give "//V1.0/...", a path the service
  // does not know.
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string out(endpoint);
  out += "/V1.0/";
  out += projectId;
  out += destUri;
  return out;
}

std::string BuildUrl(std::string_view destUri) {
  auto jov = jov::config::GetConfig();
  auto general = utils::GetConfig();
  return joinUrl(jov->Endpoint, general->ProjectId, destUri);
}

void SendMetricTask(std::shared_ptr<model::SampleQueue> data, std::shared_ptr<model::SampleQueue> agRes) {
  SendMetricTask(std::move(data), std::move(agRes), ReporterOptions{});
}

void SendMetricTask(std::shared_ptr<model::SampleQueue> data, std::shared_ptr<model::SampleQueue> /*agRes*/,
                    const ReporterOptions& options) {
  // One client for the whole task, so connections and the loaded trust
  // store are reused from upload to upload.
  std::unique_ptr<platform::HttpTransport> owned;
  platform::HttpTransport* client = options.transport;
  if (client == nullptr) {
    owned = platform::newHttpClient();
    client = owned.get();
  }
  // Said once per run of empty samples: a host whose collectors all come
  // back empty would otherwise write the same line every minute.
  bool emptyRun = false;
  for (std::size_t done = 0; !options.samples || done < *options.samples; ++done) {
    model::InputMetricPtr sample = data->take();
    if (!sample) continue;
    logs::jovLogger().debugf("origin data is: %v", *sample);
    std::string url = options.url ? options.url() : BuildUrl("/metric-data");
    report::Outcome outcome = report::SendMetricData(*client, url, *sample, false, options.context);
    if (outcome != report::Outcome::empty) {
      emptyRun = false;
    } else if (!emptyRun) {
      emptyRun = true;
      logs::jovLogger().infof(
          "Sample collected at %d has no metrics and is not uploaded; later empty samples are not logged "
          "until one with metrics arrives",
          sample->CollectTime);
    }
  }
}

}  // namespace service
