#include "jov/model/catalogue.h"
#include "jov/model/upload.h"

namespace model {
namespace {

// Upload records take units and types from the process-wide catalogue.
class ProcessCatalogue final : public MetricCatalogue {
 public:
  std::string_view unitOf(std::string_view name) const override { return metricUnitOf(name); }
  std::string_view typeOf(std::string_view name) const override { return metricTypeOf(name); }
};

}  // namespace

const MetricCatalogue& DefaultCatalogue() {
  static const ProcessCatalogue catalogue;
  return catalogue;
}

}  // namespace model
