// control.shaper.ResidualAlignmentTarget, ResidualAlignmentPlan,
// find_alignment_advance and ResidualAlignmentOrchestrator. Every call keeps
// the interpreter lock: they are short, and the orchestrator holds only
// fixed settings.

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "docs/residual_alignment_docs.h"
#include "residual_bindings.h"
#include "vantrel/bindings/enum_members.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/shaper/residual_alignment_orchestrator.h"

namespace vantrel::bindings {
namespace {

using control::shaper::ResidualAlignmentOrchestrator;
using control::shaper::ResidualAlignmentPlan;
using control::shaper::ResidualAlignmentTarget;
using control::shaper::ResidualPathScope;
using control::shaper::ResidualSwitchLimits;
using native::RowMajorMatrixXd;
using util::timing::JointTrajectory;

// Exposes plain values, read-only. No constructor is bound, so Python cannot build a target
// itself; it receives one from native code and passes it on to make_window_plan.
void BindTarget(py::module_& shaper) {
  using T = ResidualAlignmentTarget;
  namespace doc = docs::alignment_target;
  py::class_<T>(shaper, "ResidualAlignmentTarget", doc::kClass, py::is_final())
      .def_readonly("target_index", &T::target_index, doc::kTargetIndex)
      .def_readonly("transition_start_index", &T::transition_start_index, doc::kTransitionStartIndex)
      .def_readonly("switch_earliest_start_index", &T::switch_earliest_start_index, doc::kSwitchEarliestStartIndex);
}

// Array properties return a new copy on each access: writing into one does not change the plan,
// and a loop that reads the property each time copies each time. Callers that need an array
// repeatedly should keep it in a variable. Like the target, the plan has no Python constructor.
void BindPlan(py::module_& shaper) {
  using P = ResidualAlignmentPlan;
  namespace doc = docs::alignment_plan;
  py::class_<P>(shaper, "ResidualAlignmentPlan", doc::kClass, py::is_final())
      .def_property_readonly(
          "raw_positions_rad", [](const P& p) { return CopyToArray(p.raw_positions_rad); }, doc::kRawPositionsRad)
      .def_property_readonly(
          "raw_path_rad", [](const P& p) { return CopyToArray(p.raw_path_rad); }, doc::kRawPathRad)
      .def_property_readonly(
          "raw_velocities_rad_s", [](const P& p) { return CopyToArray(p.raw_velocities_rad_s); },
          doc::kRawVelocitiesRadS)
      .def_property_readonly(
          "raw_accelerations_rad_s2", [](const P& p) { return CopyToArray(p.raw_accelerations_rad_s2); },
          doc::kRawAccelerationsRadS2)
      .def_property_readonly(
          "time_s", [](const P& p) { return CopyToArray(p.time_s); }, doc::kTimeS)
      .def_property_readonly(
          "weight_profile", [](const P& p) { return CopyToArray(p.weight_profile); }, doc::kWeightProfile)
      .def_readonly("target_index", &P::target_index, doc::kTargetIndex)
      .def_readonly("transition_start_index", &P::transition_start_index, doc::kTransitionStartIndex)
      .def_readonly("shaping_weight", &P::shaping_weight, doc::kShapingWeight)
      // The plan's own limits, no copy; they keep the plan alive.
      .def_property_readonly(
          "residual_switch_limits",
          [](const P& p) -> const ResidualSwitchLimits* {
            // Yields the address of the value inside the optional, which reference_internal then
            // wraps without a copy. A plan without limits gives a null pointer, which pybind11
            // turns into None.
            return p.residual_switch_limits ? &*p.residual_switch_limits : nullptr;
          },
          py::return_value_policy::reference_internal, doc::kResidualSwitchLimits)
      .def_readonly("switch_earliest_start_index", &P::switch_earliest_start_index, doc::kSwitchEarliestStartIndex)
      // Read-only views of the plan's matrices, each keeping the plan alive.
      .def_property_readonly(
          "modal_params_by_axis",
          [](py::object self) {
            // The getter takes the Python object instead of `const P&` because each view needs
            // that object as its owner. The list is new on every access, so changing the list does
            // not change the plan.
            py::list views;
            // Must stay a reference: a loop variable held by value would be destroyed after its
            // iteration, while the view made from it still pointed at its memory.
            for (const RowMajorMatrixXd& modes : self.cast<const P&>().modal_params_by_axis) {
              views.append(ReadOnlyView(modes, self));
            }
            return views;
          },
          doc::kModalParamsByAxis);
}

// The arrays arrive as py::object and are converted here, in the reverse of the parameter order.
// When several are bad, the error raised is therefore that of raw_time_s first and raw_path_rad
// last. An empty optional reaches Python as None.
std::optional<double> FindAdvance(py::object raw_path_rad, py::object shaped_path_rad, py::object shaped_time_s,
                                  py::object raw_time_s, std::size_t transition_start_index) {
  // The returned value is not used; the call matters only for the exception it may throw. It comes
  // before the conversions, so a bad index is reported ahead of a bad array. Negative integers do
  // not get this far, as pybind11 refuses them for std::size_t.
  CheckedCount(transition_start_index, "transition_start_index");
  // Flattening drops the shape: an array of shape (4, 1) is read as four values.
  const Eigen::VectorXd raw_time = FlattenedVectorFromObject(raw_time_s);
  const Eigen::VectorXd shaped_time = FlattenedVectorFromObject(shaped_time_s);
  const Eigen::VectorXd shaped_path = FlattenedVectorFromObject(shaped_path_rad);
  const Eigen::VectorXd raw_path = FlattenedVectorFromObject(raw_path_rad);
  // All four vectors have the same type, so the compiler would not notice a swap. The shaped time
  // comes before the raw time, while the raw path comes before the shaped one.
  return control::shaper::FindAlignmentAdvance(raw_path, shaped_path, shaped_time, raw_time, transition_start_index);
}

// make_window_plan is bound straight to the native method, and none(false) refuses None for its
// trajectory and target during argument matching. path_values and weight_profile are registered
// without py::arg, so Python can pass their arguments by position only.
void BindOrchestrator(py::module_& shaper) {
  using O = ResidualAlignmentOrchestrator;
  using Limits = std::optional<ResidualSwitchLimits>;
  namespace doc = docs::alignment;
  py::class_<O>(shaper, "ResidualAlignmentOrchestrator", doc::kOrchestratorClass, py::is_final())
      .def(py::init([](double sample_time_s, std::size_t num_axes, std::size_t num_joints,
                       ResidualPathScope residual_path_scope, bool require_zero_acceleration_region) {
             // Both counts are checked before the scope, so a call with several bad arguments
             // reports the count first.
             CheckedCount(num_axes, "num_axes");
             CheckedCount(num_joints, "num_joints");
             // A py::enum_ can be built from an integer, as in ResidualPathScope(7), so the
             // argument type alone does not prove that the value is a listed member.
             return std::make_unique<O>(sample_time_s, num_axes, num_joints,
                                        RequireEnumMember(residual_path_scope, "residual_path_scope"),
                                        require_zero_acceleration_region);
           }),
           py::arg("sample_time_s"), py::arg("num_axes"), py::arg("num_joints"), py::arg("residual_path_scope"),
           py::arg("require_zero_acceleration_region"), doc::kInit)
      .def(
          "detect_target",
          [](const O& orchestrator, py::object path_velocities_rad_s, py::object path_accelerations_rad_s2,
             double residual_transition_margin_s, const Limits& residual_switch_limits,
             bool apply_window_target_margin) {
            // Accelerations are converted before velocities, although they come second in the
            // signature, and so their error wins if both are bad. Separate statements fix this
            // order; inside the argument list of the call C++ would leave it open.
            const RowMajorMatrixXd accelerations =
                MatrixNamedFromObject(path_accelerations_rad_s2, "path_accelerations_rad_s2");
            const RowMajorMatrixXd velocities = MatrixNamedFromObject(path_velocities_rad_s, "path_velocities_rad_s");
            return orchestrator.DetectTarget(velocities, accelerations, residual_transition_margin_s,
                                             residual_switch_limits, apply_window_target_margin);
          },
          py::arg("path_velocities_rad_s"), py::arg("path_accelerations_rad_s2"),
          py::arg("residual_transition_margin_s"), py::arg("residual_switch_limits") = py::none(),
          py::arg("apply_window_target_margin") = false, doc::kDetectTarget)
      .def("make_window_plan", &O::MakeWindowPlan, py::arg("raw_trajectory").none(false),
           py::arg("target").none(false), py::arg("shaping_weight"), py::arg("residual_switch_limits") = py::none(),
           py::arg("modal_params_by_axis") = std::vector<RowMajorMatrixXd>(), doc::kMakeWindowPlan)
      .def(
          "path_values",
          [](const O& orchestrator, py::object values) {
            // The result is a temporary that belongs to this call alone, so it can be moved into
            // the array. The plan's properties copy because the plan keeps its matrices.
            return MoveToArray(orchestrator.PathValues(MatrixNamedFromObject(values, "values")));
          },
          doc::kPathValues)
      .def(
          "weight_profile",
          [](const O& orchestrator, std::size_t sample_count, std::size_t target_index,
             std::size_t transition_start_index, double weight) {
            // The counts are checked in signature order and the first bad one is reported.
            // `weight` goes to the native method without a check here.
            CheckedCount(sample_count, "sample_count");
            CheckedCount(target_index, "target_index");
            CheckedCount(transition_start_index, "transition_start_index");
            return MoveToArray(orchestrator.WeightProfile(sample_count, target_index, transition_start_index, weight));
          },
          doc::kWeightProfile);
}

}  // namespace

// The orchestrator comes last because make_window_plan takes a ResidualAlignmentTarget: pybind11
// writes a signature when the method is registered and can show the Python class name only if that
// class already exists.
void BindResidualAlignment(py::module_& shaper) {
  BindTarget(shaper);
  BindPlan(shaper);
  shaper.def("find_alignment_advance", &FindAdvance, py::arg("raw_path_rad"), py::arg("shaped_path_rad"),
             py::arg("shaped_time_s"), py::arg("raw_time_s"), py::arg("transition_start_index"),
             docs::alignment::kFindAlignmentAdvance);
  BindOrchestrator(shaper);
}

}  // namespace vantrel::bindings
