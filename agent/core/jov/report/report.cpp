#include "jov/report/report.h"

#include "logs/logs.h"
#include "utils/signer.h"

namespace report {
namespace {

std::shared_ptr<const utils::GeneralConfig> general(const Context& c) {
  return c.general ? c.general : utils::GetConfig();
}

}  // namespace

platform::Error generateAuthHeader(platform::HttpRequest& req) { return generateAuthHeader(req, Context{}); }

platform::Error generateAuthHeader(platform::HttpRequest& req, const Context& context) {
  platform::TimeSource& clock = context.time ? *context.time : platform::systemTime();
  std::string date = utils::formatSdkDate(clock.now());
  req.header.set("Content-Type", std::string(kContentType));
  req.header.set(utils::kDateHeader, std::move(date));
  platform::Error err;
  std::string authorization;
  {
    utils::Signer signer = utils::NewSigner(std::string(kSignService), *general(context));
    auto auth = signer.GetAuthorization(&req);
    if (auth) {
      authorization = std::move(*auth);
    } else {
      err = auth.error();
      logs::jovLogger().errorf("Get authorization header error, error is %v", err);
    }
  }
  req.header.set("Authorization", std::move(authorization));
  return err;
}

Outcome SendMetricData(platform::HttpTransport& client, const std::string& url, const model::InputMetric& data,
                       bool isAggregate) {
  return SendMetricData(client, url, data, isAggregate, Context{});
}

Outcome SendMetricData(platform::HttpTransport& client, const std::string& url, const model::InputMetric& data,
                       bool isAggregate, const Context& context) {
  auto config = general(context);
  const model::MetricCatalogue& catalogue = context.catalogue ? *context.catalogue : model::defaultCatalogue();
  auto records = model::BuildJovMetricData(data, isAggregate, catalogue, config->InstanceId);
  // An empty list would go out as the body null, which the service
  // refuses with a 400 that says nothing about why.
  if (records.empty()) return Outcome::empty;
  auto body = model::MarshalJovMetricDataArr(records);
  if (!body) {
    logs::jovLogger().info("Failed marshall jov metric data.\n");
    return Outcome::notSent;
  }
  auto req = platform::newRequest("POST", url, std::move(*body));
  if (!req) {
    logs::jovLogger().error("Create request Error:" + req.error().message());
    return Outcome::notSent;
  }
  Context withConfig = context;
  withConfig.general = config;
  // A signing failure is logged inside; the request still goes out.
  (void)generateAuthHeader(*req, withConfig);
  auto resp = client.send(*req);
  if (!resp) {
    logs::jovLogger().errorf("request error %s", resp.error());
    return Outcome::failed;
  }
  if (resp->status == 201) {
    logs::jovLogger().info("Send metric success");
    return Outcome::sent;
  }
  logs::jovLogger().infof("Failed to send metric and the response code:%d", resp->status);
  return Outcome::refused;
}

}  // namespace report
