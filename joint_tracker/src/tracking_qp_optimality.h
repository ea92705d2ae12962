#pragma once

// What a window takes when the solver does not certify its own point: the
// tracker's optimality check of a tracking QP point, and the two candidates
// it is applied to; with the reads of a QP's terms that the active-set steps
// share. The tolerances are stated beside SolveTrackingQp
// (kTrackingQpBoundTolerance, kTrackingQpStationarityTolerance).

#include <Eigen/Core>
#include <optional>
#include <vector>

#include "vantrel/joint_tracker/detail/matrix.h"
#include "vantrel/joint_tracker/detail/tracking_qp.h"
#include "vantrel/native/solver/result.h"

namespace vantrel::joint_tracker::detail {

/// The QP ½·zᵀHz + qᵀz, lower ≤ T·z ≤ upper [, s·z = 0] as the check reads it.
struct TrackingQpTerms {
  const FactoredHessian& hessian;
  Eigen::Ref<const Eigen::VectorXd> gradient;          ///< q, n values
  const Matrix* constraint = nullptr;                  ///< T, m×n; null for the identity (m = n)
  const std::vector<double>* equality_row = nullptr;   ///< s, n values; null without the pin
  double lower = 0.0;
  double upper = 0.0;
};

/// m, the number of commands: T's rows, or n for the identity.
Eigen::Index CommandCount(const TrackingQpTerms& qp);

/// The commands T·z of the decision vector z (n values), m values.
Eigen::VectorXd Commands(const TrackingQpTerms& qp, const Eigen::Ref<const Eigen::VectorXd>& z);

/// ‖v‖∞; 0 for an empty vector.
double LargestMagnitude(const Eigen::Ref<const Eigen::VectorXd>& v);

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

/// The point a window takes from a solve that ended with a status other than
/// Solved or AlmostSolved, or nothing when it must fail:
///
/// 1. the solver's own z (the first n values of `result.solution`), when it
///    passes MeetsOptimalityConditions with λᵢ = (dual of row
///    `upper_bound_rows` + i) − (dual of row `upper_bound_rows` + m + i), the
///    duals of its "command ≤ upper" and "−command ≤ −lower" rows;
/// 2. else the optimum of the QP without its bounds, `unconstrained`
///    (−H⁻¹q) moved onto the pin along H⁻¹sᵀ, when it passes with λ = 0: the
///    bounds then hold there, so it is the QP's optimum as well.
std::optional<Eigen::VectorXd> UncertifiedSolvePoint(const TrackingQpTerms& qp, const native::solver::Result& result,
                                                     Eigen::Index upper_bound_rows,
                                                     const Eigen::Ref<const Eigen::VectorXd>& unconstrained);

}  // namespace vantrel::joint_tracker::detail
