// The private functions of control.shaper that the Python package uses to
// validate weights, blend and measure joint paths.

#include <utility>

#include "control_bindings.h"
#include "docs/control_docs.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/shaper/blending.h"
#include "vantrel/control/shaper/vibration_weight_checks.h"
#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"

namespace vantrel::bindings {
namespace {

using control::shaper::ShapingWeight;

// One weight for every sample (a scalar), or one per sample of `raw`.
ShapingWeight BlendWeightFromObject(py::handle weight, const BlendOperand& raw) {
  const DoubleArray values = DoubleArray::From(weight);
  // Only an array without dimensions counts as a scalar; a list holding one number has one
  // dimension and falls under the rule below.
  if (values.ndim() == 0) return values.ToVector()(0);
  // The order of the tests matters: the lengths are compared once both arrays are known to have a
  // first dimension. For 100 samples, weights of shape (100,) pass, while (1,) and (100, 1) are
  // refused.
  if (values.ndim() != 1 || raw.shape.empty() || values.shape(0) != raw.shape[0]) {
    throw native::InvalidArgumentError("per-sample shaping weights must match the sample count");
  }
  return values.ToVector();
}

py::array_t<double> BlendArrays(py::object raw, py::object shaped, py::object shaping_weight) {
  BlendOperand raw_operand = BlendOperandFromObject(RequireNotNone(raw, "raw"));
  const BlendOperand shaped_operand = BlendOperandFromObject(RequireNotNone(shaped, "shaped"));
  // The whole shapes, not only rows and columns: [2, 3, 4] is no [2, 12].
  if (raw_operand.shape != shaped_operand.shape) {
    // Nothing is broadcast: shapes (3,) and (1, 3) are refused although they hold the same number
    // of values.
    throw native::InvalidArgumentError("raw and shaped arrays must have the same shape");
  }
  // Read after the shapes have been compared, so the sample count taken from raw holds for shaped
  // too.
  const ShapingWeight weight = BlendWeightFromObject(RequireNotNone(shaping_weight, "shaping_weight"), raw_operand);
  // The blend works on two-dimensional matrices, and the original shape is put back on the result:
  // operands of shape [2, 3, 4] give an array of shape [2, 3, 4].
  return MoveToArray(control::shaper::BlendArrays(raw_operand.matrix, shaped_operand.matrix, weight),
                     raw_operand.shape);
}

native::ShapedTrajectory BlendTailWithHeldRawEndpoint(py::object raw_position, const native::ShapedTrajectory& tail,
                                                      py::object shaping_weight) {
  // One number for the whole tail, unlike BlendArrays, which also takes one per sample. It is
  // converted first, so a bad weight is reported before a bad position.
  const double weight = ScalarFromObject(shaping_weight);
  const DoubleArray position = DoubleArray::From(raw_position);
  if (position.ndim() != 1) {
    throw native::InvalidArgumentError(
        native::ShapeRefusal("raw_position must be one-dimensional", "(n,)", position.shape()), "raw_position");
  }
  return control::shaper::BlendTailWithHeldRawEndpoint(position.ToVector(), tail, weight);
}

py::array_t<double> JointPathCoordinate(py::object positions) {
  const DoubleArray values = DoubleArray::From(positions);
  // A single configuration has to be passed as shape (1, n), not (n,). The test also guards the
  // read of shape(1) below.
  if (values.ndim() != 2) {
    throw native::InvalidArgumentError(
        native::ShapeRefusal("positions must be two-dimensional", "(m, n)", values.shape()), "positions");
  }
  return MoveToArray(control::shaper::JointPathCoordinate(values.ToMatrix(values.shape(0), values.shape(1))));
}

}  // namespace

void BindBlendingFunctions(py::module_& shaper) {
  namespace doc = docs::blending;
  shaper.def(
      "_validate_vibration_shaping_weight",
      [](py::object weight) {
        // A bool is refused before it could pass as 0.0 or 1.0.
        if (PyBool_Check(weight.ptr())) {
          throw native::InvalidArgumentError("vibration_shaping_weight must be in [0.0, 1.0]");
        }
        return control::shaper::ValidateVibrationShapingWeight(ScalarFromObject(weight));
      },
      py::arg("weight"), doc::kValidateWeight);
  // This binding and the next just turn the argument into a double; the accepted range is decided
  // in control::shaper.
  shaper.def(
      "_validate_vibration_weight_transition_s",
      [](py::object transition_s) {
        return control::shaper::ValidateVibrationWeightTransitionS(ScalarFromObject(transition_s));
      },
      py::arg("transition_s"), doc::kValidateTransition);
  shaper.def(
      "_validate_vibration_weight_rate_per_s",
      [](py::object rate_per_s) {
        return control::shaper::ValidateVibrationWeightRatePerS(ScalarFromObject(rate_per_s));
      },
      py::arg("rate_per_s"), doc::kValidateRate);
  shaper.def("_blend_arrays", &BlendArrays, py::arg("raw"), py::arg("shaped"), py::arg("shaping_weight"),
             doc::kBlendArrays);
  // The tail is taken by reference, so none(false) makes pybind11 refuse None before the call. The
  // other two arguments are plain objects, and their conversion happens inside the function.
  shaper.def("_blend_tail_with_held_raw_endpoint", &BlendTailWithHeldRawEndpoint, py::arg("raw_position"),
             py::arg("shaped_tail").none(false), py::arg("shaping_weight"), doc::kBlendTail);
  shaper.def("_joint_path_coordinate", &JointPathCoordinate, py::arg("positions"), doc::kJointPathCoordinate);
}

}  // namespace vantrel::bindings
