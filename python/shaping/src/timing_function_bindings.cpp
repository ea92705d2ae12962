// util.timing's functions: the sample-aligned first difference, sampling at
// given times and resampling with its console fallback, and the two ANSI
// texts of that fallback's warning.

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "docs/timing_docs.h"
#include "timing_bindings.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/timing/joint_trajectory.h"
#include "vantrel/util/timing/resampling.h"

namespace vantrel::bindings {
namespace {

using util::timing::JointTrajectory;
using util::timing::ResamplingMethod;

constexpr const char* kAnsiYellow = "\x1b[33m";
constexpr const char* kAnsiReset = "\x1b[0m";

// Any signal of one or more dimensions, differenced along its first axis; the
// result keeps the signal's shape.
py::array_t<double> SampleAlignedFirstDifference(py::object signal_values, py::object sample_spacing) {
  BlendOperand signal = BlendOperandFromObject(signal_values);
  if (signal.shape.empty()) {
    throw native::InvalidArgumentError("signal_values must have at least one dimension", "signal_values");
  }
  // A spacing with dimensions is one time per sample; a scalar is the step.
  const py::array spacing = py::module_::import("numpy").attr("asarray")(sample_spacing);
  native::RowMajorMatrixXd difference =
      spacing.ndim() > 0
          ? util::timing::SampleAlignedFirstDifference(signal.matrix, FlattenedVectorFromObject(spacing))
          : util::timing::SampleAlignedFirstDifference(signal.matrix, ScalarFromObject(sample_spacing));
  return MoveToArray(std::move(difference), signal.shape);
}

py::object SampleTrajectoryAtTimes(py::object trajectory, py::object query_time_s, bool include_derivatives) {
  const Eigen::VectorXd query = CheckedVectorFromObject(query_time_s, "query_time_s must be one-dimensional.");
  // An empty query hands back the argument itself, whatever it is.
  if (query.size() == 0) return trajectory;
  const auto& source = trajectory.cast<const JointTrajectory&>();
  return py::cast(std::make_unique<JointTrajectory>(
      util::timing::SampleTrajectoryAtTimes(source, query, include_derivatives)));
}

// The fallback from cubic to linear lives here, where it can say so on the
// console; the native resampler's own fallback is silent and never asked for.
std::unique_ptr<JointTrajectory> ResampleTrajectory(const JointTrajectory& trajectory, py::object sample_time_s,
                                                    const std::string& method, const std::string& time_grid_mode,
                                                    bool strict) {
  const double period_s = ScalarFromObject(sample_time_s);
  const ResamplingMethod parsed_method = util::timing::ParseResamplingMethod(method);
  const auto mode = util::timing::ParseResamplingTimeGridMode(time_grid_mode);
  if (parsed_method == ResamplingMethod::LINEAR || strict) {
    return std::make_unique<JointTrajectory>(
        util::timing::ResampleTrajectory(trajectory, period_s, parsed_method, mode, strict));
  }
  try {
    return std::make_unique<JointTrajectory>(
        util::timing::ResampleTrajectory(trajectory, period_s, ResamplingMethod::CUBIC, mode, true));
  } catch (const std::exception& error) {
    // The Python package has always named the failure ValueError, whatever
    // native type it had.
    py::print(std::string(kAnsiYellow) +
              "Warning: cubic resampling failed; falling back to linear. Original exception: ValueError('" +
              error.what() + "')" + kAnsiReset);
  }
  return std::make_unique<JointTrajectory>(
      util::timing::ResampleTrajectory(trajectory, period_s, ResamplingMethod::LINEAR, mode, true));
}

}  // namespace

void BindTimingFunctions(py::module_& timing) {
  namespace doc = docs::timing_functions;
  timing.def("sample_aligned_first_difference", &SampleAlignedFirstDifference, py::arg("signal_values"),
             py::arg("sample_spacing"), doc::kSampleAlignedFirstDifference);
  timing.attr("ANSI_YELLOW") = kAnsiYellow;
  timing.attr("ANSI_RESET") = kAnsiReset;
  timing.def("sample_trajectory_at_times", &SampleTrajectoryAtTimes, py::arg("trajectory"), py::arg("query_time_s"),
             py::arg("include_derivatives") = true, doc::kSampleTrajectoryAtTimes);
  timing.def("resample_trajectory", &ResampleTrajectory, py::arg("trajectory"), py::arg("sample_time_s"),
             py::arg("method") = "cubic", py::arg("time_grid_mode") = "exact_dt_append_endpoint",
             py::arg("strict") = false, doc::kResampleTrajectory);
}

}  // namespace vantrel::bindings
