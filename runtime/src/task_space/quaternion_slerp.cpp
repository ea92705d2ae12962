/*
 * Interpolates a time-stamped quaternion sequence, in x, y, z, w order, at requested times. The
 * sequence function normalises and checks the samples, holds the first or last one outside their
 * time range, and passes the two samples around each inner time to the pair function. That one
 * takes the shorter arc and picks a linear or a sine blend by how close the two are.
 */
#include "vantrel/control/runtime/quaternion_slerp.h"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>

#include "vantrel/control/runtime/task_space_command.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime {
namespace {

// Above this dot product sin θ is so small that the sine weights lose most of
// their digits; the linear blend, renormalised, is then exact to rounding.
constexpr double kLinearBlendDot = 0.9995;

}  // namespace

// `fraction` need only be finite: a value outside [0, 1] is not clamped and extrapolates beyond
// the pair.
Eigen::VectorXd SlerpQuaternionPair(const Eigen::VectorXd& q0, const Eigen::VectorXd& q1, double fraction) {
  if (q0.size() != 4 || q1.size() != 4 || !q0.allFinite() || !q1.allFinite() || !std::isfinite(fraction)) {
    throw native::InvalidArgumentError("SLERP inputs must be finite quaternions and a finite fraction", "quaternion");
  }
  native::RowMajorMatrixXd pair(2, 4);
  pair.row(0) = q0.transpose();
  pair.row(1) = q1.transpose();
  pair = NormalizeQuaternionSequence(pair);
  const Eigen::Vector4d from = pair.row(0).transpose();
  Eigen::Vector4d to = pair.row(1).transpose();

  double dot = from.dot(to);
  // q and -q are the same rotation, so flipping one end selects the shorter arc. It also keeps
  // theta within [0, 90°], where sin_theta vanishes only near dot = 1, the case the linear blend
  // takes.
  if (dot < 0.0) {
    to = -to;
    dot = -dot;
  }
  dot = std::clamp(dot, -1.0, 1.0);

  if (dot > kLinearBlendDot) {
    const Eigen::Vector4d blend = (1.0 - fraction) * from + fraction * to;
    const double norm = blend.norm();
    if (!(norm > 0.0) || !std::isfinite(norm)) {
      throw native::InvalidArgumentError("SLERP produced a zero quaternion", "quaternion");
    }
    return blend / norm;
  }
  const double theta = std::acos(dot);
  const double sin_theta = std::sin(theta);
  // For identity and a 90° turn, dot is 0.7071 and theta 45°; at fraction 0.5 both weights are sin
  // 22.5° / sin 45° = 0.5412.
  return (std::sin((1.0 - fraction) * theta) / sin_theta) * from + (std::sin(fraction * theta) / sin_theta) * to;
}

native::RowMajorMatrixXd SlerpQuaternionSequence(const Eigen::VectorXd& sample_times_s,
                                                 const native::RowMajorMatrixXd& quaternions_xyzw,
                                                 const Eigen::VectorXd& time_s) {
  const native::RowMajorMatrixXd samples = NormalizeQuaternionSequence(quaternions_xyzw);
  if (sample_times_s.size() != samples.rows()) {
    throw native::InvalidArgumentError("sample_times length mismatch", "sample_times_s");
  }
  if (samples.rows() == 0) {
    throw native::InvalidArgumentError("quaternion sequence must contain at least one sample", "quaternions_xyzw");
  }
  if (!sample_times_s.allFinite() || !time_s.allFinite()) {
    throw native::InvalidArgumentError("SLERP times must be finite", "time_s");
  }
  const Eigen::Index count = samples.rows();
  for (Eigen::Index k = 1; k < count; ++k) {
    if (sample_times_s[k - 1] > sample_times_s[k]) {
      throw native::InvalidArgumentError("sample_times must be nondecreasing", "sample_times_s");
    }
  }

  native::RowMajorMatrixXd result(time_s.size(), 4);
  const double* const first_time = sample_times_s.data();
  const double* const end_time = first_time + count;
  for (Eigen::Index i = 0; i < time_s.size(); ++i) {
    const double t = time_s[i];
    if (count == 1 || t <= sample_times_s[0]) {
      result.row(i) = samples.row(0);
    } else if (t >= sample_times_s[count - 1]) {
      result.row(i) = samples.row(count - 1);
    } else {
      // The first time strictly after t: the guards above keep k within 1 to count - 1, and the
      // divisor is positive even where sample times repeat. With times 0, 1, 1, 2 and t = 1, k is
      // 3 and fraction 0, so the later of the two equal samples is used.
      const Eigen::Index k = std::upper_bound(first_time, end_time, t) - first_time;
      const double fraction = (t - sample_times_s[k - 1]) / (sample_times_s[k] - sample_times_s[k - 1]);
      result.row(i) =
          SlerpQuaternionPair(samples.row(k - 1).transpose(), samples.row(k).transpose(), fraction).transpose();
    }
  }
  // The sine form is unit only up to rounding; callers compare and convert
  // these rows, so they leave here normalised.
  return NormalizeQuaternionSequence(result);
}

}  // namespace vantrel::control::runtime
