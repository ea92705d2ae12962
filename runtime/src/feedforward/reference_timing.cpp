#include "feedforward/reference_timing.h"

#include <algorithm>
#include <cstddef>

#include "shaping/sparse_zvd_impulse.h"
#include "vantrel/util/timing/joint_trajectory.h"
#include "vantrel/util/timing/resampling.h"

namespace vantrel::control::runtime::feedforward {

namespace {

// `signal` convolved with `impulse`, held at its first row before it and at
// its last past it. A ZVD's taps sit half a period apart, so the sampled
// impulse is mostly zeros: only its non-zero taps are visited.
native::RowMajorMatrixXd Convolve(const native::RowMajorMatrixXd& signal, const detail::SparseImpulse& impulse) {
  const Eigen::Index samples = signal.rows();
  const auto delay = static_cast<Eigen::Index>(impulse.length) - 1;
  native::RowMajorMatrixXd shaped = native::RowMajorMatrixXd::Zero(samples + delay, signal.cols());
  for (Eigen::Index m = 0; m < shaped.rows(); ++m) {
    for (std::size_t t = 0; t < impulse.positions.size(); ++t) {
      const auto k = static_cast<Eigen::Index>(impulse.positions[t]);
      shaped.row(m) += impulse.weights[t] * signal.row(std::clamp<Eigen::Index>(m - k, 0, samples - 1));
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
  detail::SparseZvdBuilder builder;
  detail::SparseImpulse impulse;
  for (Eigen::Index mode = 0; mode < modes_by_row.rows(); ++mode) {
    builder.Build(modes_by_row.row(mode), "shaping_modes", sample_time_s, impulse);
    shaped = Convolve(shaped, impulse);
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
