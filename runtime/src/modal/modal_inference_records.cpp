/*
 * Reports the single set of axis modes that every sample of a result shares, or nothing when the
 * samples differ or the result carries order probabilities.
 */
#include "vantrel/control/runtime/modal_inference_records.h"

namespace vantrel::control::runtime {
namespace {

bool SameModes(const AxisModalParams& a, const AxisModalParams& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t axis = 0; axis < a.size(); ++axis) {
    if (a[axis].rows() != b[axis].rows() || a[axis].cols() != b[axis].cols()) return false;
    // Equality is exact, so a NaN entry makes a matrix differ even from itself.
    if (!(a[axis].array() == b[axis].array()).all()) return false;
  }
  return true;
}

}  // namespace

std::optional<AxisModalParams> ModalInferenceResult::fixed_axis_params() const {
  if (axis_params.empty() || order_probabilities) return std::nullopt;
  for (const AxisModalParams& sample : axis_params) {
    if (!SameModes(sample, axis_params.front())) return std::nullopt;
  }
  return axis_params.front();
}

}  // namespace vantrel::control::runtime
