#include "feedforward/reference_timing.h"

#include <algorithm>
#include <vector>

#include "vantrel/control/runtime/zvd_impulse.h"
#include "vantrel/util/timing/joint_trajectory.h"
#include "vantrel/util/timing/resampling.h"

namespace vantrel::control::runtime::feedforward {

namespace {

// `signal` convolved with `impulse`, held at its first row before it and at
// its last past it. A ZVD's taps sit half a period apart, so the sampled
// impulse is mostly zeros, which add nothing and are skipped.
native::RowMajorMatrixXd Convolve(const native::RowMajorMatrixXd& signal, const Eigen::VectorXd& impulse) {
  const Eigen::Index samples = signal.rows();
  const Eigen::Index delay = impulse.size() - 1;
  std::vector<Eigen::Index> taps;
  for (Eigen::Index k = 0; k <= delay; ++k) {
    if (impulse[k] != 0.0) taps.push_back(k);
  }
  native::RowMajorMatrixXd shaped = native::RowMajorMatrixXd::Zero(samples + delay, signal.cols());
  for (Eigen::Index m = 0; m < shaped.rows(); ++m) {
    for (const Eigen::Index k : taps) {
      shaped.row(m) += impulse[k] * signal.row(std::clamp<Eigen::Index>(m - k, 0, samples - 1));
    }
  }
  return shaped;
}

}  // namespace

native::RowMajorMatrixXd ShapeReference(const native::RowMajorMatrixXd& reference_rad, double sample_time_s,
                                        const ModalParameterMatrix& modes_by_row) {
  // One mode at a time: the convolution of many ZVDs (a cover of the bands
  // a move spans holds twenty or more) is dense over seconds of taps, where
  // each ZVD alone has a handful. The same sum, in another order.
  native::RowMajorMatrixXd shaped = reference_rad;
  for (Eigen::Index mode = 0; mode < modes_by_row.rows(); ++mode) {
    shaped = Convolve(shaped, BuildZvdImpulse(modes_by_row.row(mode), "shaping_modes", sample_time_s));
  }
  // The taps sum to 1 up to rounding; the goal is the reference's own.
  shaped.row(shaped.rows() - 1) = reference_rad.row(reference_rad.rows() - 1);
  return shaped;
}

native::RowMajorMatrixXd StretchReference(const native::RowMajorMatrixXd& reference_rad, double sample_time_s,
                                          double stretch) {
  if (stretch == 1.0 || reference_rad.rows() < 2) return reference_rad;
  using util::timing::JointTrajectory;
  const JointTrajectory slow(reference_rad, std::nullopt, std::nullopt, std::nullopt, sample_time_s * stretch);
  return util::timing::ResampleTrajectory(slow, sample_time_s, util::timing::ResamplingMethod::CUBIC,
                                          util::timing::ResamplingTimeGridMode::EXACT_DT_EXTEND_ENDPOINT, true)
      .positions;
}

}  // namespace vantrel::control::runtime::feedforward
