#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>
#include <string>

#include "vantrel/control/model/model_bundle_domain.h"
#include "vantrel/control/shaper/sample_gradient.h"
#include "vantrel/control/shaper/transition_margin.h"
#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::shaper::backend {

// The checks every operation of a shaper core session applies to its
// arguments. Each throws before anything changes; a field named in an error
// is the argument's name as the caller passed it.

/// @throws native::Error code SessionClosed "shaper core session is closed"
///   (no field) when `closed`.
void EnsureOpen(bool closed);

/// @throws native::InvalidArgumentError "tcp_payload_mass_kg must be finite
///   and nonnegative" (field "tcp_payload_mass_kg"); −0.0 passes.
void ValidateTcpPayloadMass(double mass_kg);

/// A payload the bundle was not calibrated for is refused rather than
/// extrapolated: its modes were never measured.
/// @throws native::InvalidArgumentError "tcp_payload_mass_kg <m> kg lies
///   outside the payload range the bundle was calibrated for, [<lower>,
///   <upper>] kg" (field "tcp_payload_mass_kg"; numbers in their shortest
///   round-trip decimal form, "4", "2.5") unless `domain` bounds no payload
///   or its `payload_kg` range holds `mass_kg`.
void ValidateTcpPayloadInDomain(double mass_kg, const std::optional<control::model::ModelBundleDomain>& domain);

/// @throws native::InvalidShapeError "<name> length must match num_joints.
///   Expected shape (<num_joints>,); got (<n>,)." (field `name`) unless
///   `values` has `num_joints` entries; then
///   native::InvalidArgumentError "<name> must contain only finite values".
void ValidateJointVector(const Eigen::VectorXd& values, std::size_t num_joints, const std::string& name);

/// @throws native::InvalidShapeError "<name> must be shaped [N, num_joints]"
///   followed by the expected and the given shape ("Expected shape (N, 6)
///   with N >= 1; got (5, 3).") (field `name`) unless `values` has
///   `num_joints` columns and, with `require_rows`, at least one row; then
///   native::InvalidArgumentError
///   "<name> must contain only finite values".
void ValidateJointMatrix(const native::RowMajorMatrixXd& values, std::size_t num_joints, const std::string& name,
                         bool require_rows);

/// The one check of a residual transition margin, shared with the streams.
using control::shaper::ValidateTransitionMargin;

/// A copy of `profile` once it holds `sample_count` finite weights in
/// [0, 1].
/// @throws native::InvalidArgumentError "vibration_shaping_weight_profile
///   must be finite, aligned, and in [0.0, 1.0]" (field
///   "vibration_shaping_weight_profile").
Eigen::VectorXd ValidateWeightProfile(const Eigen::VectorXd& profile, std::size_t sample_count);

/// True when both vectors have the same length and every element satisfies
/// |stored − candidate| <= 1e-8·|candidate| + 1e-10: the test by which a
/// request continues the previous one. Two empty vectors match.
bool SamplesMatch(const Eigen::VectorXd& stored, const Eigen::VectorXd& candidate);

/// The derivative rule of derived velocities and accelerations (forward,
/// central and backward differences), shared with the windowing service.
using control::shaper::SampleGradient;

}  // namespace vantrel::control::shaper::backend
