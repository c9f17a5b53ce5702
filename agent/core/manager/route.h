#pragma once
// Where the reporter's next upload goes and how it is signed, from the
// configurations loaded at the moment of that upload: a hangup signal may
// have replaced either since the one before.

#include <memory>
#include <optional>

#include "jov/config/config.h"
#include "jov/model/upload.h"
#include "jov/report/report.h"
#include "jov/service/reporter.h"
#include "manager/agent.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/time.h"
#include "utils/config.h"

namespace manager {

class UploadRoute {
 public:
  UploadRoute(TransportFactory newTransport, platform::TimeSource& time, const model::MetricCatalogue& catalogue,
              platform::Logger& log)
      : newTransport_(std::move(newTransport)), time_(time), catalogue_(catalogue), log_(log) {}

  // The reporter for these two records: the same one as long as neither
  // changed; otherwise one with the new address and keys. The client (its
  // open connection) is kept unless the proxy changed.
  service::Reporter& reporterFor(const std::shared_ptr<const utils::GeneralConfig>& general,
                                 const std::shared_ptr<const jov::config::JOVConfig>& jov);

 private:
  TransportFactory newTransport_;
  platform::TimeSource& time_;
  const model::MetricCatalogue& catalogue_;
  platform::Logger& log_;
  std::shared_ptr<const utils::GeneralConfig> general_;
  std::shared_ptr<const jov::config::JOVConfig> jov_;
  std::unique_ptr<platform::HttpTransport> client_;
  std::optional<platform::HttpProxy> proxy_;
  std::unique_ptr<report::Uploader> uploader_;
  std::unique_ptr<service::Reporter> reporter_;
};

// Whether two proxy settings send requests the same way (address and
// credentials).
bool sameProxy(const std::optional<platform::HttpProxy>& a, const std::optional<platform::HttpProxy>& b);

}  // namespace manager
