#include "jov/model/upload.h"

#if __has_include("jov/model/catalogue.h")
#include "jov/model/catalogue.h"
#define HOSTAGENT_HAS_CATALOGUE 1
#endif

namespace model {
namespace {

// Upload records take units and types from the process-wide catalogue
// tables. Until the catalogue module is part of the build, no name is
// known and both texts come out empty, as for an unknown metric.
class ProcessCatalogue final : public MetricCatalogue {
 public:
#ifdef HOSTAGENT_HAS_CATALOGUE
  std::string_view unitOf(std::string_view name) const override { return MetricUnit(name); }
  std::string_view typeOf(std::string_view name) const override { return MetricType(name); }
#else
  std::string_view unitOf(std::string_view) const override { return {}; }
  std::string_view typeOf(std::string_view) const override { return {}; }
#endif
};

}  // namespace

const MetricCatalogue& defaultCatalogue() {
  static const ProcessCatalogue catalogue;
  return catalogue;
}

}  // namespace model
