#include "jov/report/report.h"

#include "utils/signer.h"

namespace report {

std::string uploadUrl(std::string_view endpoint, std::string_view projectId, std::string_view destUri) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string out(endpoint);
  out += "/V1.0/";
  out += projectId;
  out += destUri;
  return out;
}

tl::expected<void, platform::Error> generateAuthHeader(platform::HttpRequest& req) { return AgentUploader().sign(req); }

Outcome SendMetricData(platform::HttpTransport& client, const std::string& url, const model::InputMetric& data,
                       bool isAggregate) {
  return AgentUploader().send(client, url, data, isAggregate);
}

tl::expected<void, platform::Error> Uploader::sign(platform::HttpRequest& req) const {
  setContentHeaders(req);
  return authorize(req, *general_);
}

void Uploader::setContentHeaders(platform::HttpRequest& req) const {
  std::string date = utils::formatSdkDate(time_.now());
  req.header.set("Content-Type", std::string(kContentType));
  req.header.set(utils::kDateHeader, std::move(date));
}

tl::expected<void, platform::Error> Uploader::authorize(platform::HttpRequest& req,
                                                        const utils::GeneralConfig& general) const {
  tl::expected<void, platform::Error> result;
  std::string authorization;
  {
    utils::Signer signer = utils::NewSigner(std::string(kSignService), general);
    auto auth = signer.GetAuthorization(&req);
    if (auth) {
      authorization = std::move(*auth);
    } else {
      log_.errorf("Get authorization header error, error is %v", auth.error());
      result = tl::unexpected(auth.error());
    }
  }
  req.header.set("Authorization", std::move(authorization));
  return result;
}

Delivery Uploader::deliver(platform::HttpTransport& client, const std::string& url, const model::InputMetric& data,
                           bool isAggregate) const {
  auto body = model::uploadBody(catalogue_, general_->InstanceId, data, isAggregate);
  if (!body) {
    log_.info("Failed marshall jov metric data.\n");
    return Delivery{Outcome::notSent, 0, {}, {}, {}};
  }
  // An empty list would go out as the body null, which the service
  // refuses with a 400 that says nothing about why.
  if (!*body) return Delivery{Outcome::empty, 0, {}, {}, {}};
  return post(client, url, std::move(**body));
}

Delivery Uploader::post(platform::HttpTransport& client, const std::string& url, std::string body) const {
  auto req = platform::newRequest("POST", url, body);
  if (!req) {
    // A failure like any without a response (class "transport"): counted,
    // and spooled with a spool, so that an address that cannot be used
    // shows in -status and loses nothing, rather than ending in silence.
    log_.error("Create request Error:" + req.error().message());
    return Delivery{Outcome::failed, 0, std::move(body), req.error(), {}};
  }
  // A signing failure is logged inside; the request still goes out.
  setContentHeaders(*req);
  (void)authorize(*req, *general_);
  auto resp = client.send(*req);
  if (!resp) {
    log_.errorf("request error %s", resp.error());
    return Delivery{Outcome::failed, 0, std::move(body), resp.error(), {}};
  }
  if (resp->status == 201) {
    log_.info("Send metric success");
    return Delivery{Outcome::sent, resp->status, std::move(body), {}, resp->date};
  }
  log_.infof("Failed to send metric and the response code:%d", resp->status);
  return Delivery{Outcome::refused, resp->status, std::move(body), {}, resp->date};
}

std::optional<std::string> Uploader::encode(const model::InputMetric& data, bool isAggregate) const {
  auto body = model::uploadBody(catalogue_, general_->InstanceId, data, isAggregate);
  return body ? std::move(*body) : std::nullopt;
}

}  // namespace report
