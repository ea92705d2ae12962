// control.shaper.ModalInferenceStrategy and its validator.

#include <string>
#include <string_view>

#include "control_bindings.h"
#include "docs/control_docs.h"
#include "vantrel/bindings/enum_members.h"
#include "vantrel/native/error_types.h"

namespace vantrel::bindings {

using control::shaper::ModalInferenceStrategy;

ModalInferenceStrategy ModalInferenceStrategyFromObject(py::handle strategy) {
  // Tested before any conversion: a string-valued member of another
  // enumeration is a str too.
  if (PyUnicode_Check(strategy.ptr())) {
    throw native::InvalidArgumentError("modal_inference_strategy must use ModalInferenceStrategy, not a string",
                                       "modal_inference_strategy");
  }
  const auto member = LoadEnumMember<ModalInferenceStrategy>(strategy);
  if (!member) {
    throw native::InvalidArgumentError("modal_inference_strategy must be a ModalInferenceStrategy",
                                       "modal_inference_strategy");
  }
  return *member;
}

void BindModalInferenceStrategy(py::module_& shaper) {
  namespace doc = docs::modal_inference_strategy;
  py::enum_<ModalInferenceStrategy> strategy(shaper, "ModalInferenceStrategy", doc::kClass, py::is_final());
  strategy.value("FIXED", ModalInferenceStrategy::FIXED, doc::kFixed)
      .value("ADAPTIVE", ModalInferenceStrategy::ADAPTIVE, doc::kAdaptive);
  // The text of the strategy replaces the integer `value` of the standard
  // enumeration.
  strategy.def_property_readonly(
      "value",
      [](ModalInferenceStrategy value) {
        const std::string_view text = control::shaper::ToString(value);
        return py::str(text.data(), text.size());
      },
      doc::kValue);
  // Set directly: defined through def() it would only be a second overload
  // behind the standard __str__, which accepts everything.
  py::setattr(strategy, "__str__",
              py::cpp_function(
                  [](ModalInferenceStrategy value) -> std::string {
                    switch (value) {
                      case ModalInferenceStrategy::FIXED:
                        return "ModalInferenceStrategy.FIXED";
                      case ModalInferenceStrategy::ADAPTIVE:
                        return "ModalInferenceStrategy.ADAPTIVE";
                    }
                    // Built from an integer that names no member.
                    return "ModalInferenceStrategy.???";
                  },
                  py::name("__str__"), py::is_method(strategy)));
  PublishEnumDocstring(strategy);

  shaper.def(
      "validate_modal_inference_strategy",
      [](py::object strategy) { return ModalInferenceStrategyFromObject(strategy); }, py::arg("strategy"),
      doc::kValidate);
}

}  // namespace vantrel::bindings
