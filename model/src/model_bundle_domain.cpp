#include "vantrel/control/model/model_bundle_domain.h"

namespace vantrel::control::model {

bool ModelBundleDomain::ContainsPayloadKg(double mass_kg) const noexcept {
  // Written so that NaN, which compares false with everything, falls outside.
  return !payload_kg || (mass_kg >= payload_kg->first && mass_kg <= payload_kg->second);
}

}  // namespace vantrel::control::model
