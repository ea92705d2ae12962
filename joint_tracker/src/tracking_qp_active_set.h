#pragma once

// The exact optimum of a tracking QP once it is known which commands sit at
// which bound: the equality-constrained QP on that active set, solved with
// H's Cholesky factor, and the few active-set steps that confirm or correct
// a guess of the set. The optimisers use it for both of a window's points:
// the bound-free optimum (no command at a bound) and the conic solver's point
// (its active set read from its bound multipliers).

#include <Eigen/Core>
#include <cstdint>
#include <optional>
#include <vector>

#include "tracking_qp_optimality.h"

namespace vantrel::joint_tracker::detail {

/// Which bound holds a command of the active set.
enum class BoundSide : std::int8_t {
  kFree = 0,    ///< neither: the command is free
  kUpper = 1,   ///< (T·z)ᵢ = upper
  kLower = -1,  ///< (T·z)ᵢ = lower
};

/// A point of the QP with the multipliers that hold it.
struct ActiveSetPoint {
  Eigen::VectorXd z;                  ///< n values
  Eigen::VectorXd bound_multipliers;  ///< λ, m values: 0 off the set, >0 should hold an upper bound, <0 a lower one
};

/// Solves minimise ½zᵀHz + qᵀz subject to s·z = 0 (when pinned) and
/// (T·z)ᵢ = upper or lower for every command i that `active` names, without
/// regard to the other bounds: the KKT system H·z + q + Cᵀν = 0, C·z = d is
/// solved by the range-space method with H's factor (z = z₀ − H⁻¹Cᵀν,
/// (C·H⁻¹·Cᵀ)·ν = C·z₀ − d, z₀ = −H⁻¹q = `unconstrained`), followed, when
/// there is any row, by one step of iterative refinement against H itself.
/// Costs 2·k triangular solves and a k×k factorisation for k rows; nothing
/// for k = 0. With T the identity (and a pin, if any, on one command)
/// and so many commands held that (n − k)³/3 < n²·k, the held commands are
/// fixed instead and the free block of H is factored.
///
/// Returns nothing when the active rows are linearly dependent (C·H⁻¹·Cᵀ is
/// not positive definite or its reciprocal condition is below 1e-13, or a
/// bound holds the pinned command) or `active` has not m entries.
std::optional<ActiveSetPoint> SolveOnActiveSet(const TrackingQpTerms& qp, const std::vector<BoundSide>& active,
                                               const Eigen::Ref<const Eigen::VectorXd>& unconstrained);

/// The active set that a conic solver's point names: command i is held by its
/// upper bound when the multiplier of its "command ≤ upper" row exceeds that
/// row's slack (upper − (T·z)ᵢ), by its lower bound likewise. An interior
/// point method drives slack and multiplier apart, one to zero and the other
/// not, so the larger of the two tells on which side of complementarity a row
/// ends, well before the point itself is accurate.
std::vector<BoundSide> ActiveSetOfSolverPoint(const TrackingQpTerms& qp, const Eigen::Ref<const Eigen::VectorXd>& z,
                                              const Eigen::Ref<const Eigen::VectorXd>& upper_row_multipliers,
                                              const Eigen::Ref<const Eigen::VectorXd>& lower_row_multipliers);

/// Up to kActiveSetPolishSteps primal-dual active-set steps from `active`:
/// solve on the set; release every command whose multiplier has the wrong
/// sign (beyond kTrackingQpStationarityTolerance · max(1, ‖q‖∞, ‖λ‖∞)),
/// hold every free command that breaks its bound at that bound; stop when
/// nothing changes. The result is returned only when it then passes
/// MeetsOptimalityConditions with its multipliers: the exact optimum of the
/// QP (to rounding), with multipliers of the right signs. Nothing otherwise.
std::optional<Eigen::VectorXd> PolishOnActiveSet(const TrackingQpTerms& qp, std::vector<BoundSide> active,
                                                 const Eigen::Ref<const Eigen::VectorXd>& unconstrained);

inline constexpr int kActiveSetPolishSteps = 8;

/// The window's optimum from H's factor alone, without the conic solver: the
/// optimum of the QP without its bounds, on the pin when there is one
/// (SolveOnActiveSet with every command free), when every command then lies
/// within [lower, upper] and the point passes MeetsOptimalityConditions with
/// no bound multiplier; else PolishOnActiveSet from the bounds that point
/// breaks. Nothing when neither gives a point that passes.
std::optional<Eigen::VectorXd> OptimumFromFactor(const TrackingQpTerms& qp,
                                                 const Eigen::Ref<const Eigen::VectorXd>& unconstrained);

}  // namespace vantrel::joint_tracker::detail
