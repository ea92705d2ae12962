#include "braking_onset.h"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>

namespace vantrel::control::runtime {
namespace {

// Speeds, decelerations and jerks below this are numerically zero.
constexpr double kTolerance = 1e-9;
// The onset is where the deceleration starts to build, not where it builds
// fastest: the last sample whose change is small against the largest one.
constexpr double kOnsetJerkFraction = 0.05;

}  // namespace

std::optional<std::size_t> FinalBrakingOnset(const native::RowMajorMatrixXd& velocities,
                                             const native::RowMajorMatrixXd& accelerations) {
  const Eigen::Index samples = velocities.rows();
  Eigen::VectorXd tangential = Eigen::VectorXd::Zero(samples);
  Eigen::Index last_moving = -1;
  for (Eigen::Index i = 0; i < samples; ++i) {
    const double speed = velocities.row(i).norm();
    if (speed > kTolerance) {
      tangential[i] = velocities.row(i).dot(accelerations.row(i)) / speed;
      last_moving = i;
    }
  }
  const auto braking = [&](Eigen::Index i) { return tangential[i] < -kTolerance; };

  Eigen::Index end = last_moving;
  while (end >= 0 && !braking(end)) --end;
  if (end < 0) return std::nullopt;
  Eigen::Index start = end;
  while (start > 0 && braking(start - 1)) --start;

  double peak = 0.0;
  for (Eigen::Index i = start; i <= end; ++i) peak = std::max(peak, -tangential[i]);
  Eigen::Index peak_sample = start;
  while (-tangential[peak_sample] < peak - kTolerance) ++peak_sample;

  const auto jerk = [&](Eigen::Index m) { return m == 0 ? 0.0 : tangential[m] - tangential[m - 1]; };
  const Eigen::Index first = std::max<Eigen::Index>(start, 1);
  if (first > peak_sample) return static_cast<std::size_t>(peak_sample);
  double largest = 0.0;
  Eigen::Index largest_sample = first;
  for (Eigen::Index m = first; m <= peak_sample; ++m) {
    // Strictly larger by more than the tolerance: the first of nearly equal
    // changes wins.
    if (std::abs(jerk(m)) > largest + kTolerance) {
      largest = std::abs(jerk(m));
      largest_sample = m;
    }
  }
  if (largest <= kTolerance) return static_cast<std::size_t>(start);

  const double level = std::max(kOnsetJerkFraction * largest, kTolerance);
  Eigen::Index onset = largest_sample - 1;
  while (onset > 0 && !(std::abs(jerk(onset)) < level)) --onset;
  return static_cast<std::size_t>(onset);
}

std::size_t BrakingOnsetSample(const native::RowMajorMatrixXd& velocities,
                               const native::RowMajorMatrixXd& accelerations) {
  return FinalBrakingOnset(velocities, accelerations).value_or(0);
}

}  // namespace vantrel::control::runtime
