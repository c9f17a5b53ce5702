#include "jov/model/catalogue.h"
#include "jov/model/upload.h"

namespace model {
namespace {

// Upload records take units and types from the process-wide catalogue.
class ProcessCatalogue final : public MetricCatalogue {
 public:
  std::string_view unitOf(std::string_view name) const override { return MetricUnitOf(name); }
  std::string_view typeOf(std::string_view name) const override { return MetricTypeOf(name); }
};

}  // namespace

const MetricCatalogue& defaultCatalogue() {
  static const ProcessCatalogue catalogue;
  return catalogue;
}

}  // namespace model
