#include <cmath>

#include "vantrel/native/error_types.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::util::timing {
namespace {

// Row i is the forward difference starting at sample i; the last row has no
// forward neighbour and repeats the one before it. `step_s(i)` returns the
// step between samples i and i+1 and may throw, in which case nothing has been
// returned yet and the caller's signal is untouched.
template <typename StepFn>
native::RowMajorMatrixXd ForwardDifference(const native::RowMajorMatrixXd& signal, StepFn step_s) {
  const Eigen::Index n = signal.rows();
  native::RowMajorMatrixXd result(n, signal.cols());
  for (Eigen::Index i = 0; i + 1 < n; ++i) {
    result.row(i) = (signal.row(i + 1) - signal.row(i)) / step_s(i);
  }
  if (n >= 2) result.row(n - 1) = result.row(n - 2);
  return result;
}

}  // namespace

native::RowMajorMatrixXd SampleAlignedFirstDifference(const native::RowMajorMatrixXd& signal, double sample_spacing) {
  if (signal.rows() == 1) return native::RowMajorMatrixXd::Zero(1, signal.cols());
  if (!std::isfinite(sample_spacing) || sample_spacing <= 0.0) {
    throw native::InvalidArgumentError("sample_spacing must be finite and positive.");
  }
  return ForwardDifference(signal, [sample_spacing](Eigen::Index) { return sample_spacing; });
}

native::RowMajorMatrixXd SampleAlignedFirstDifference(const native::RowMajorMatrixXd& signal,
                                                      const Eigen::VectorXd& sample_times) {
  if (signal.rows() == 1) return native::RowMajorMatrixXd::Zero(1, signal.cols());
  if (sample_times.size() != signal.rows()) {
    throw native::InvalidArgumentError("sample_spacing length must match signal samples.");
  }
  return ForwardDifference(signal, [&sample_times](Eigen::Index i) {
    const double step_s = sample_times[i + 1] - sample_times[i];
    if (!std::isfinite(step_s) || step_s <= 0.0) {
      throw native::InvalidArgumentError("sample_spacing times must be strictly increasing.");
    }
    return step_s;
  });
}

}  // namespace vantrel::util::timing
