#pragma once

// The tracker's own optimality test of a tracking QP point, for points the
// solver hands back without certifying them itself. Its tolerances are
// stated beside SolveTrackingQp (kTrackingQpBoundTolerance,
// kTrackingQpStationarityTolerance).

#include <Eigen/Core>
#include <vector>

#include "vantrel/joint_tracker/detail/matrix.h"
#include "vantrel/joint_tracker/detail/tracking_qp.h"

namespace vantrel::joint_tracker::detail {

/// The QP ½·zᵀHz + qᵀz, lower ≤ T·z ≤ upper [, s·z = 0] as the test reads it.
struct TrackingQpTerms {
  const FactoredHessian& hessian;
  Eigen::Ref<const Eigen::VectorXd> gradient;          ///< q, n values
  const Matrix* constraint = nullptr;                  ///< T, m×n; null for the identity (m = n)
  const std::vector<double>* equality_row = nullptr;   ///< s, n values; null without the pin
  double lower = 0.0;
  double upper = 0.0;
};

/// True when z is an optimum of the QP to the stated tolerances, certified
/// by `bound_multipliers` λ (m values, one per row of T: positive where the
/// upper bound holds the command, negative where the lower one does):
///
/// - every command (T·z)ᵢ lies in [lower − δ, upper + δ], δ =
///   kTrackingQpBoundTolerance · max(1, |lower|, |upper|);
/// - when pinned, |s·z| ≤ kTrackingQpBoundTolerance · max(1, ‖T·z‖∞): the
///   pin is held to the commands' scale, not to that of bounds far away;
/// - ‖H·z + q + Tᵀλ̂ + μ·s‖∞ ≤ kTrackingQpStationarityTolerance ·
///   max(1, ‖q‖∞, ‖H·z‖∞), λ̂ being λ on the commands that sit at the bound
///   its sign names (within δ) and 0 elsewhere, and μ the least-squares
///   multiplier of the pinned row.
///
/// Zeroing the multipliers that complementarity forbids, rather than trusting
/// them, makes any inconsistency between point and multipliers show up in
/// the stationarity residual. Non-finite or wrongly sized inputs fail.
bool MeetsOptimalityConditions(const TrackingQpTerms& qp, const Eigen::Ref<const Eigen::VectorXd>& z,
                               const Eigen::Ref<const Eigen::VectorXd>& bound_multipliers);

}  // namespace vantrel::joint_tracker::detail
