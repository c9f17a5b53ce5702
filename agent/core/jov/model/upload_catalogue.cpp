#include "jov/model/upload.h"

namespace model {
namespace {

// Bridges upload records to the metric catalogue. The catalogue tables
// live in their own module; until that module is part of the build this
// bridge knows no names, so every unit and type comes out empty.
class ProcessCatalogue final : public MetricCatalogue {
 public:
  std::string_view unitOf(std::string_view) const override { return {}; }
  std::string_view typeOf(std::string_view) const override { return {}; }
};

}  // namespace

const MetricCatalogue& defaultCatalogue() {
  static const ProcessCatalogue catalogue;
  return catalogue;
}

}  // namespace model
