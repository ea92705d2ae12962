// The backend session of `_shaper_core_testing`: a native ShaperCore built
// from a plain dictionary and driven with arrays through the binding
// library's own Eigen conversion, independently of `_shaper_core`'s
// conversions and requests, as the reference its ShaperCore must equal bit
// for bit.

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing_bindings.h"
#include "vantrel/control/runtime/shared_impulse_policy.h"
#include "vantrel/control/shaper/backend/shaper_core.h"

namespace vantrel::bindings {
namespace {

using control::shaper::ModalInferenceStrategy;
using control::shaper::backend::BackendConfiguration;
using control::shaper::backend::ShaperCore;
using native::RowMajorMatrixXd;

// The UR5-like fields a test sets; every other field keeps its default.
BackendConfiguration ConfigurationFrom(const py::dict& spec) {
  // All seven keys are required: a missing one raises KeyError from the lookup, and a value of the
  // wrong type fails in its cast. No default is filled in here for either case.
  BackendConfiguration configuration;
  configuration.sample_time_s = spec["sample_time_s"].cast<double>();
  configuration.model_directory = spec["model_directory"].cast<std::string>();
  configuration.urdf_filepath = spec["urdf_filepath"].cast<std::string>();
  configuration.num_axes = spec["num_axes"].cast<std::size_t>();
  configuration.num_joints = spec["num_joints"].cast<std::size_t>();
  // The policy travels as text and goes through the runtime library's own parser, so a test spells
  // it as that parser expects.
  configuration.shared_impulse_policy =
      control::runtime::ParseSharedImpulsePolicy(spec["shared_impulse_policy"].cast<std::string>());
  configuration.shared_impulse_shapes_all_joints = spec["shared_impulse_shapes_all_joints"].cast<bool>();
  return configuration;
}

// Both test functions default adaptive to false, which selects FIXED.
ModalInferenceStrategy StrategyOf(bool adaptive) {
  return adaptive ? ModalInferenceStrategy::ADAPTIVE : ModalInferenceStrategy::FIXED;
}

// Builds a new core per call, so no state carries over from one trajectory to the next. The
// interpreter lock stays held throughout, since nothing here releases it.
py::tuple NativeProcessTrajectory(const py::dict& spec, RowMajorMatrixXd command,
                                  std::optional<std::vector<RowMajorMatrixXd>> fixed_modes, bool adaptive,
                                  bool aligned_tail, double weight) {
  ShaperCore core(ConfigurationFrom(spec));
  control::shaper::backend::ProcessTrajectoryRequest request;
  request.position_rad = std::move(command);
  request.vibration_shaping_weight = weight;
  // With aligned_tail the request keeps the strategy it was constructed with; without it, the
  // Python default, the member is emptied.
  if (!aligned_tail) request.residual_shaping_strategy.reset();
  // None leaves the member unset, while an empty list still sets it, to a container with no axes.
  // The two cases therefore reach the core as different requests.
  if (fixed_modes) request.fixed_modal_params_by_axis.emplace(fixed_modes->begin(), fixed_modes->end());
  request.modal_inference_strategy = StrategyOf(adaptive);
  native::ShapedTrajectory shaped = core.ProcessTrajectory(request);
  // make_tuple copies the matrices into arrays that own their data, so they stay valid after
  // `shaped` is destroyed on return.
  return py::make_tuple(shaped.positions, shaped.velocities, shaped.accelerations, shaped.time);
}

// Each row of `commands` through ProcessSample in turn, on one session.
py::tuple NativeProcessSamples(const py::dict& spec, const RowMajorMatrixXd& commands, bool adaptive,
                               std::optional<double> transition_s) {
  ShaperCore core(ConfigurationFrom(spec));
  // The outputs start uninitialised and rely on the loop writing each row. A command with zero
  // rows skips the loop and returns three empty arrays that keep its column count.
  RowMajorMatrixXd positions(commands.rows(), commands.cols());
  RowMajorMatrixXd velocities(commands.rows(), commands.cols());
  RowMajorMatrixXd accelerations(commands.rows(), commands.cols());
  // One request serves the whole loop and only its command changes, so the transition time and the
  // strategy are handed over again with each sample, not just with the first.
  control::shaper::backend::ProcessSampleRequest request;
  request.vibration_weight_transition_s = transition_s;
  request.modal_inference_strategy = StrategyOf(adaptive);
  for (Eigen::Index k = 0; k < commands.rows(); ++k) {
    // A row of the matrix is a row vector, so it is transposed into a column here and the results
    // are transposed back below.
    request.command_rad = commands.row(k).transpose();
    const auto sample = core.ProcessSample(request);
    positions.row(k) = sample.position.transpose();
    velocities.row(k) = sample.velocity.transpose();
    accelerations.row(k) = sample.acceleration.transpose();
  }
  return py::make_tuple(positions, velocities, accelerations);
}

}  // namespace

void BindBackendTesting(py::module_& module) {
  module.def("native_process_trajectory", &NativeProcessTrajectory, py::arg("spec"), py::arg("command"),
             py::arg("fixed_modes") = py::none(), py::arg("adaptive") = false, py::arg("aligned_tail") = false,
             py::arg("weight") = 1.0);
  module.def("native_process_samples", &NativeProcessSamples, py::arg("spec"), py::arg("commands"),
             py::arg("adaptive") = false, py::arg("transition_s") = py::none());
}

}  // namespace vantrel::bindings
