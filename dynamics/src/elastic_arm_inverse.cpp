/*
 * Computes the command for an elastic-joint arm from a reference of joint angles, one row per
 * sample. Arguments are checked first, then a step object consumes the whole reference in one push
 * and a finishing call appends the settle tail. The caller's workspace supplies the dynamics
 * scratch and must have been built from the same arm's model.
 */
#include "vantrel/util/elastic_arm_inverse.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "elastic_arm_inverse_steps.h"
#include "vantrel/native/error_types.h"

namespace vantrel::util {
namespace {

void CheckInputs(const ElasticJointArm& arm, const RowMajorMatrixXd& reference, double sample_time_s,
                 const ElasticArmInverseOptions& options) {
  CheckElasticArmReference(reference, static_cast<Eigen::Index>(arm.dynamics().joint_count()));
  detail::CheckInverseSettings(sample_time_s, options);
}

}  // namespace

// The shape is settled before the element loop, which indexes columns up to n. NaN and infinity
// are both refused, and the error names the first offending entry in row order.
void CheckElasticArmReference(const RowMajorMatrixXd& reference, Eigen::Index n) {
  if (reference.rows() < 1 || reference.cols() != n) {
    throw native::InvalidArgumentError("reference_rad must have shape (N, " + std::to_string(n) + "); got (" +
                                           std::to_string(reference.rows()) + ", " +
                                           std::to_string(reference.cols()) + ")",
                                       "reference_rad");
  }
  for (Eigen::Index k = 0; k < reference.rows(); ++k) {
    for (Eigen::Index j = 0; j < n; ++j) {
      if (!std::isfinite(reference(k, j))) {
        throw native::InvalidArgumentError("reference_rad must be finite; row " + std::to_string(k) + " joint " +
                                               std::to_string(j) + " is " + std::to_string(reference(k, j)),
                                           "reference_rad");
      }
    }
  }
}

// A servo adds one sample to the look-ahead.
Eigen::Index ElasticArmInverseLookAhead(const ElasticJoints& joints) {
  return kElasticArmInverseLookAheadSamples + (joints.servo ? 1 : 0);
}

ElasticArmInverseWorkspace::ElasticArmInverseWorkspace(const ElasticJointArm& arm)
    : dynamics(arm.dynamics().model()) {}

ElasticArmInverse InvertElasticArm(const ElasticJointArm& arm, const RowMajorMatrixXd& reference_rad,
                                   double sample_time_s, const ElasticArmInverseOptions& options,
                                   ElasticArmInverseWorkspace& workspace) {
  // Runs before anything is allocated or computed, so bad arguments leave the workspace untouched.
  CheckInputs(arm, reference_rad, sample_time_s, options);
  DynamicsWorkspace::Impl& impl = workspace.dynamics.CheckedImpl(arm.dynamics().model());
  const Eigen::Index samples = reference_rad.rows();
  detail::ElasticArmInverseSteps steps(arm, sample_time_s, options);
  ElasticArmInverse result;
  result.reference_torque_nm.resize(samples, reference_rad.cols());
  // Room for the settle tail the command usually needs; `Finish` grows it
  // when it needs more.
  result.command_rad.resize(samples + 8 * kElasticArmInverseLookAheadSamples, reference_rad.cols());
  // Push writes from row 0, and Finish continues at emitted_rows(), so the order of these two
  // calls matters. Both fill the same reference torque matrix.
  steps.Push(reference_rad, impl, result.command_rad, 0, &result.reference_torque_nm);
  const Eigen::Index rows = steps.Finish(impl, result.command_rad, steps.emitted_rows(), &result.reference_torque_nm);
  // Trims the spare rows to the count Finish returned. A plain resize could discard the computed
  // values.
  result.command_rad.conservativeResize(rows, Eigen::NoChange);
  // Read after Finish, once the tail has been produced.
  result.settle_samples = steps.settle_samples();
  result.peak_deflection_rad = steps.peak_deflection_rad();
  return result;
}

}  // namespace vantrel::util
