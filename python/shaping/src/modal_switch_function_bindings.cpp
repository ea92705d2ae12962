// control.shaper's modal cascade functions and the explicit modal switch
// solves.
//
// A solve builds its own request from copies of the arguments with the
// interpreter lock held, then solves with the lock released and without a
// solver cache, so any number of solves may run at once and the caller's
// objects may change meanwhile.

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "docs/modal_switch_docs.h"
#include "trajopt_bindings.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/shaper/resampled_explicit_modal_switch.h"

namespace vantrel::bindings {
namespace {

using control::shaper::DiscreteModalCascade;
using control::shaper::ExplicitModalSwitchRequest;
using native::RowMajorMatrixXd;
using util::timing::JointStateLimits;
using util::timing::JointTrajectory;
using ModesByAxis = std::map<std::size_t, RowMajorMatrixXd>;

// None: no bound; a scalar: that bound for every modelled axis; a vector: its
// elements in index order, whatever their count (the solver compares it with
// the axes). Neither sign nor finiteness is judged here.
std::optional<std::vector<double>> ResidualBoundFromObject(py::handle bound, std::size_t modelled_axes) {
  // No bound stays distinct from an empty list of bounds, which a scalar produces when there are
  // no modelled axes.
  if (bound.is_none()) return std::nullopt;
  const DoubleArray values = DoubleArray::From(bound);
  // A scalar is repeated per axis: 0.002 with three modelled axes becomes {0.002, 0.002, 0.002}.
  if (values.ndim() == 0) return std::vector<double>(modelled_axes, values.ToVector()(0));
  if (values.ndim() == 1) {
    // The vector is sized before CopyTo writes through its raw pointer. Two elements given for
    // three axes are returned as two, not padded or cut.
    std::vector<double> per_axis(static_cast<std::size_t>(values.size()));
    values.CopyTo(per_axis.data());
    return per_axis;
  }
  // Reached for two or more dimensions, even with a single element: an array of shape (1, 1) is
  // refused, not read as a scalar.
  throw std::invalid_argument("max_terminal_residual_rad must be a scalar or contain one value per modeled axis");
}

// Holds only copies: nothing of the caller's objects is referenced.
ExplicitModalSwitchRequest BuildRequest(const JointTrajectory& native_reference, const JointTrajectory& command_history,
                                        const JointTrajectory* fixed_tail, const JointStateLimits& limits,
                                        ModesByAxis modes_rad_s_by_axis, double terminal_horizon_s,
                                        double modal_objective_weight, double acceleration_weight, double jerk_weight,
                                        double tracking_weight, py::handle max_terminal_residual_rad) {
  // The map's keys are axis indices, checked before any trajectory is copied, so a bad key fails
  // early.
  for (const auto& entry : modes_rad_s_by_axis) CheckedCount(entry.first, "modes_rad_s_by_axis");
  ExplicitModalSwitchRequest request{native_reference.Copy(), command_history.Copy()};
  // A Python None arrives as a null pointer and leaves `fixed_tail` as the request initialised it.
  if (fixed_tail != nullptr) request.fixed_tail = fixed_tail->Copy();
  request.limits = limits;
  request.modes_rad_s_by_axis = std::move(modes_rad_s_by_axis);
  request.terminal_horizon_s = terminal_horizon_s;
  request.modal_objective_weight = modal_objective_weight;
  request.acceleration_weight = acceleration_weight;
  request.jerk_weight = jerk_weight;
  request.tracking_weight = tracking_weight;
  // The axis count comes from the request, since the parameter was moved from above and its size
  // no longer means anything. Modes for axes 0 and 2 count as two modelled axes, so a scalar bound
  // is repeated twice.
  request.max_terminal_residual_rad =
      ResidualBoundFromObject(max_terminal_residual_rad, request.modes_rad_s_by_axis.size());
  return request;
}

// The solve of `request` with the interpreter lock released, its result
// owned for Python.
template <typename SolveRequest>
auto SolveReleased(const ExplicitModalSwitchRequest& request, SolveRequest solve) {
  // The request was built as an argument, hence before this line and with the lock held. From here
  // to the return `solve` must not touch Python objects. The destructor takes the lock back on
  // return and also when an exception leaves, so pybind11 translates the error with the lock held.
  py::gil_scoped_release release;
  // decltype does not evaluate its operand, so `solve` runs once.
  return std::make_unique<decltype(solve(request))>(solve(request));
}

// The residual bound stays a Python object up to BuildRequest, because None, a scalar and a vector
// are told apart there. Nothing after BuildRequest uses it, which is what allows the solve to run
// without the lock.
std::unique_ptr<control::shaper::ExplicitModalSwitchOptimizationResult> Solve(
    const JointTrajectory& native_reference, const JointTrajectory& command_history, const JointTrajectory* fixed_tail,
    const JointStateLimits& limits, ModesByAxis modes_rad_s_by_axis, double terminal_horizon_s,
    double modal_objective_weight, double acceleration_weight, double jerk_weight, double tracking_weight,
    py::object max_terminal_residual_rad) {
  return SolveReleased(
      BuildRequest(native_reference, command_history, fixed_tail, limits, std::move(modes_rad_s_by_axis),
                   terminal_horizon_s, modal_objective_weight, acceleration_weight, jerk_weight, tracking_weight,
                   max_terminal_residual_rad),
      [](const ExplicitModalSwitchRequest& request) {
        // The null argument is the solver cache: with none passed, concurrent solves share no
        // cache state.
        return control::shaper::SolveExplicitModalSwitchTrajectory(request, nullptr);
      });
}

// The frequency stands between the objective weight and the acceleration weight, unlike in Solve.
// These parameters are all doubles, so a swapped pair would compile silently; keep the order equal
// to the py::arg list of the registration.
std::unique_ptr<control::shaper::ResampledExplicitModalSwitchOptimizationResult> SolveResampled(
    const JointTrajectory& native_reference, const JointTrajectory& command_history, const JointTrajectory* fixed_tail,
    const JointStateLimits& limits, ModesByAxis modes_rad_s_by_axis, double terminal_horizon_s,
    double modal_objective_weight, double optimization_frequency_hz, double acceleration_weight, double jerk_weight,
    double tracking_weight, py::object max_terminal_residual_rad) {
  // The request has the same content as in Solve. The frequency is not part of it and travels in
  // the lambda, captured by value.
  return SolveReleased(
      BuildRequest(native_reference, command_history, fixed_tail, limits, std::move(modes_rad_s_by_axis),
                   terminal_horizon_s, modal_objective_weight, acceleration_weight, jerk_weight, tracking_weight,
                   max_terminal_residual_rad),
      [optimization_frequency_hz](const ExplicitModalSwitchRequest& request) {
        return control::shaper::SolveResampledExplicitModalSwitchTrajectory(request, optimization_frequency_hz,
                                                                            nullptr);
      });
}

// A builder of cascades, as `name`: one or two modes, or up to four.
template <DiscreteModalCascade (*Build)(const RowMajorMatrixXd&, double)>
void BindCascadeBuilder(py::module_& shaper, const char* name, const char* doc) {
  // `Build` is a template argument, so the lambda captures nothing and each instantiation calls
  // its builder directly.
  shaper.def(
      name,
      [](const RowMajorMatrixXd& modes_rad_s, double sample_period_s) {
        // The cascade is placed on the heap and handed to Python as its owner, so matrix views
        // taken from it later can rely on its storage staying put.
        return std::make_unique<DiscreteModalCascade>(Build(modes_rad_s, sample_period_s));
      },
      py::arg("modes_rad_s"), py::arg("sample_period_s"), doc);
}

}  // namespace

// pybind11 writes signatures at registration, so DiscreteModalCascade and the result classes
// appear under their Python names only if BindModalSwitchRecords has run before this function.
void BindModalSwitchFunctions(py::module_& shaper) {
  namespace cascade_doc = docs::modal_cascade;
  namespace switch_doc = docs::modal_switch;
  BindCascadeBuilder<&control::shaper::BuildDiscreteModalCascade>(shaper, "build_discrete_modal_cascade",
                                                                  cascade_doc::kBuild);
  BindCascadeBuilder<&control::shaper::BuildSeriesModalCascade>(shaper, "build_series_modal_cascade",
                                                                cascade_doc::kBuildSeries);
  // This function and the two after it keep the interpreter lock for the whole computation, unlike
  // the solves, and each returns a new array that Python owns.
  shaper.def(
      "steady_state_modal_cascade_state",
      [](const DiscreteModalCascade& cascade, double command_rad) {
        return MoveToArray(control::shaper::SteadyStateModalCascadeState(cascade, command_rad));
      },
      py::arg("cascade"), py::arg("command_rad"), cascade_doc::kSteadyState);
  shaper.def(
      "modal_cascade_state_from_command_history",
      [](const DiscreteModalCascade& cascade, const Eigen::VectorXd& command_history_rad) {
        return MoveToArray(control::shaper::ModalCascadeStateFromCommandHistory(cascade, command_history_rad));
      },
      py::arg("cascade"), py::arg("command_history_rad"), cascade_doc::kStateFromHistory);
  shaper.def(
      "predict_modal_cascade_response",
      [](const DiscreteModalCascade& cascade, const Eigen::VectorXd& command_rad,
         const Eigen::VectorXd& initial_state) {
        return MoveToArray(control::shaper::PredictModalCascadeResponse(cascade, command_rad, initial_state));
      },
      py::arg("cascade"), py::arg("command_rad"), py::arg("initial_state"), cascade_doc::kPredict);

  // pybind11 pairs these names with the parameters of Solve by position, so both lists must change
  // together. `fixed_tail` has no default: a caller without a tail passes None explicitly. The
  // defaults exist only in this registration, not in the C++ function.
  shaper.def("solve_explicit_modal_switch_trajectory", &Solve, py::arg("native_reference"),
             py::arg("command_history"), py::arg("fixed_tail"), py::arg("limits"), py::arg("modes_rad_s_by_axis"),
             py::arg("terminal_horizon_s"), py::arg("modal_objective_weight"), py::arg("acceleration_weight") = 1.0,
             py::arg("jerk_weight") = 0.01, py::arg("tracking_weight") = 0.0,
             py::arg("max_terminal_residual_rad") = py::none(), switch_doc::kSolve);
  // The eighth positional argument is the frequency here but the acceleration weight in the plain
  // solve, so positional calls cannot be carried over from one to the other. Keyword calls can.
  shaper.def("solve_resampled_explicit_modal_switch_trajectory", &SolveResampled, py::arg("native_reference"),
             py::arg("command_history"), py::arg("fixed_tail"), py::arg("limits"), py::arg("modes_rad_s_by_axis"),
             py::arg("terminal_horizon_s"), py::arg("modal_objective_weight"),
             py::arg("optimization_frequency_hz") = 250.0, py::arg("acceleration_weight") = 1.0,
             py::arg("jerk_weight") = 0.01, py::arg("tracking_weight") = 0.0,
             py::arg("max_terminal_residual_rad") = py::none(), switch_doc::kSolveResampled);
}

}  // namespace vantrel::bindings
