/*
 * Names strategies through string literals, so returned views never dangle.
 */
#include "vantrel/control/shaper/modal_inference_strategy.h"

namespace vantrel::control::shaper {

std::string_view ToString(ModalInferenceStrategy strategy) noexcept {
  switch (strategy) {
    case ModalInferenceStrategy::FIXED:
      return "fixed";
    case ModalInferenceStrategy::ADAPTIVE:
      return "adaptive";
  }
  // Without a default label, compilers can warn about unhandled enumerators.
  return {};
}

}  // namespace vantrel::control::shaper
