#include "runtime_bindings.h"
#include "vantrel/control/runtime/modal_inference_service.h"
#include "vantrel/control/runtime/zvd_impulse.h"

namespace vantrel::bindings {

void RequireShapeableModes(const std::vector<control::runtime::ModalParameterMatrix>& matrices,
                           double sample_time_s) {
  using control::runtime::ModalInferenceService;
  const control::runtime::ModalParameterMatrix* previous = nullptr;
  for (const auto& matrix : matrices) {
    if (previous != nullptr && matrix.rows() == previous->rows() && matrix.cols() == previous->cols() &&
        matrix == *previous) {
      continue;
    }
    previous = &matrix;
    // The validity test is the exact condition under which building the
    // impulse refuses the values; the build then raises the shaper's own
    // message for it.
    if (!ModalInferenceService::ModalParamsAreValid(matrix)) {
      control::runtime::BuildZvdImpulse(matrix, "params_array", sample_time_s);
    }
  }
}

}  // namespace vantrel::bindings
