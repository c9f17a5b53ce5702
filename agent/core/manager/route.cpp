#include "manager/route.h"

#include <string>
#include <utility>

namespace manager {

bool sameProxy(const std::optional<platform::HttpProxy>& a, const std::optional<platform::HttpProxy>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->address != b->address) return false;
  if (!a->credentials || !b->credentials) return a->credentials == b->credentials;
  return a->credentials->basic() == b->credentials->basic();
}

service::Reporter& UploadRoute::reporterFor(const std::shared_ptr<const utils::GeneralConfig>& general,
                                            const std::shared_ptr<const jov::config::JOVConfig>& jov) {
  if (reporter_ && general == general_ && jov == jov_) return *reporter_;
  // One client for as long as the proxy stays, so connections and the
  // loaded trust store are reused from upload to upload.
  std::unique_ptr<platform::HttpTransport> client;
  if (!client_ || !sameProxy(proxy_, jov->Proxy)) {
    platform::HttpClientOptions options;
    options.proxy = jov->Proxy;
    if (options.proxy) log_.infof("Uploads go through the proxy %s", options.proxy->address);
    else if (client_) log_.info("Uploads go directly to the service, through no proxy");
    client = newTransport_(options);
  }
  auto uploader = std::make_unique<report::Uploader>(time_, catalogue_, general, log_);
  std::string url = service::UrlBuilder(jov->Endpoint, general->ProjectId).build("/metric-data");
  platform::HttpTransport& useClient = client ? *client : *client_;
  auto reporter = std::make_unique<service::Reporter>(useClient, std::move(url), *uploader, log_);
  // The old reporter refers to the old client and uploader: it goes first.
  reporter_ = std::move(reporter);
  uploader_ = std::move(uploader);
  if (client) {
    client_ = std::move(client);
    proxy_ = jov->Proxy;
  }
  general_ = general;
  jov_ = jov;
  return *reporter_;
}

}  // namespace manager
