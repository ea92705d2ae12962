/*
 * Holds a sampled joint motion whose shape, finiteness and time order are checked when it is
 * constructed. Velocities, accelerations and jerks may be supplied; otherwise each is
 * differentiated from the order below it on first request and kept. The stored time vector is the
 * one source of spacing for these derivatives, whether it came from the caller or was built from a
 * period.
 */
#include "vantrel/util/timing/joint_trajectory.h"

#include <cmath>
#include <string>
#include <utility>

#include "three_point_derivative.h"
#include "vantrel/native/error_types.h"

namespace vantrel::util::timing {
namespace {

[[noreturn]] void Refuse(std::string message) { throw native::InvalidArgumentError(std::move(message)); }

void ValidateGivenDerivative(const std::optional<JointTrajectory::Matrix>& given, const char* name,
                             const JointTrajectory::Matrix& positions) {
  if (!given) return;
  if (given->rows() != positions.rows() || given->cols() != positions.cols()) {
    Refuse(std::string("JointTrajectory.") + name + " must match JointTrajectory.positions shape.");
  }
  if (positions.cols() >= 1 && !given->allFinite()) {
    Refuse(std::string("JointTrajectory.") + name + " must contain only finite values.");
  }
}

}  // namespace

JointTrajectory::JointTrajectory(Matrix positions_in, std::optional<Matrix> velocities,
                                 std::optional<Matrix> accelerations, std::optional<Eigen::VectorXd> time_in,
                                 std::optional<double> dt, std::optional<Matrix> jerks)
    : positions(std::move(positions_in)),
      cached_velocities_(std::move(velocities)),
      cached_accelerations_(std::move(accelerations)),
      cached_jerks_(std::move(jerks)) {
  const Eigen::Index n = positions.rows();
  if (n < 1) {
    Refuse("JointTrajectory requires at least 1 sample to support velocity and acceleration evaluation, got 0.");
  }
  if (positions.cols() >= 1 && !positions.allFinite()) {
    Refuse("JointTrajectory.positions must contain only finite values.");
  }
  // Explicit times take precedence: when both are given, the period is neither used nor checked.
  if (time_in) {
    time = std::move(*time_in);
    if (time.size() != n) Refuse("JointTrajectory.positions must align with JointTrajectory.time.");
    if (!time.allFinite()) Refuse("JointTrajectory.time must contain only finite values.");
    // Strict order matters because the derivative rules divide by the gaps between samples; a
    // repeated time would divide by zero.
    for (Eigen::Index j = 1; j < n; ++j) {
      if (time[j - 1] >= time[j]) Refuse("JointTrajectory.time must be strictly increasing.");
    }
  } else {
    if (!dt) Refuse("Either `time` or `dt` must be provided.");
    const double period_s = *dt;
    if (!std::isfinite(period_s) || period_s <= 0.0) Refuse("JointTrajectory.dt must be finite and positive.");
    // The last time is the largest; once it is finite every i·dt is, and the
    // record never holds an infinite time stamp.
    if (!std::isfinite(static_cast<double>(n - 1) * period_s)) {
      Refuse("JointTrajectory.dt is too large for the sample count: sample times must stay finite.");
    }
    time.resize(n);
    // Multiplying the index, rather than adding the period repeatedly, keeps rounding errors from
    // accumulating over a long record.
    for (Eigen::Index i = 0; i < n; ++i) time[i] = static_cast<double>(i) * period_s;
  }
  ValidateGivenDerivative(cached_velocities_, "velocities", positions);
  ValidateGivenDerivative(cached_accelerations_, "accelerations", positions);
  ValidateGivenDerivative(cached_jerks_, "jerks", positions);
}

// The first call fills the cache even though the method is const; later calls return the same
// matrix. The reference points into this object, so it must not outlive it.
const JointTrajectory::Matrix& JointTrajectory::velocities() const {
  if (!cached_velocities_) cached_velocities_ = detail::ThreePointDerivative(positions, time);
  return *cached_velocities_;
}

const JointTrajectory::Matrix& JointTrajectory::accelerations() const {
  // Goes through the accessor, so velocities supplied by the caller are the ones differentiated,
  // and missing ones are computed and cached first.
  if (!cached_accelerations_) cached_accelerations_ = detail::ThreePointDerivative(velocities(), time);
  return *cached_accelerations_;
}

const JointTrajectory::Matrix& JointTrajectory::jerks() const {
  // A first request on a record with positions alone fills all three caches in turn. With a single
  // sample each result is zero.
  if (!cached_jerks_) cached_jerks_ = detail::ThreePointDerivative(accelerations(), time);
  return *cached_jerks_;
}

JointTrajectory JointTrajectory::Copy() const {
  // Hands over the caches as they stand, so derivatives not yet computed stay unset in the copy
  // and are computed there on request. The stored times are passed instead of a period, which
  // preserves uneven spacing.
  return JointTrajectory(positions, cached_velocities_, cached_accelerations_, time, std::nullopt, cached_jerks_);
}

}  // namespace vantrel::util::timing
