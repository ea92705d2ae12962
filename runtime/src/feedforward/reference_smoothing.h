#pragma once

// The reference's ends smoothed before it is inverted, by the least that
// keeps the command within its bounds on the raw reference's roughness.
//
// Why: the inverse holds the springs' stretch, which follows the link's
// acceleration, so the command carries K⁻¹ M q⁽⁴⁾ on top of the reference.
// A reference whose jerk steps (a quintic's, at each end) has an impulse
// there in its fourth derivative: the sampled command jumps by tens of
// times the reference's acceleration and hundreds of times its jerk. A
// kernel of width w spreads each step over w; the spike falls as 1/w in the
// acceleration and 1/w² in the jerk.
//
// The kernel is a trapezoid, a mean over `lead` rows ahead of each row
// then one over `lag` rows behind it: the smoothed reference starts to move
// up to `lead` samples before the given one and comes to rest `lag` samples
// after it. A symmetric kernel (lead = lag) keeps the reference's timing
// and delays its end by the lag. Where the delay allowed is not enough, a
// longer lead flattens the kernel further for no more delay while the
// reference rests before it moves (up to kLeadPerLag lags): the smoothed
// reference then leaves early.

#include <Eigen/Core>
#include <functional>

#include "vantrel/control/runtime/model_feedforward.h"
#include "vantrel/control/shaper/command_roughness.h"
#include "vantrel/util/elastic_arm_inverse.h"

namespace vantrel::control::runtime::feedforward {

using shaper::MeasureRoughness;
using Roughness = shaper::CommandRoughness;

/// How many samples of lead each sample of lag may have: the lead costs no
/// delay while the reference rests before it moves.
inline constexpr Eigen::Index kLeadPerLag = 8;

/// A smoothing kernel: the mean over rows k … k + `lead` − 1 of the
/// reference, then the mean of that over rows k − `lag` + 1 … k: a trapezoid
/// over rows k − `lag` + 1 … k + `lead` − 1. Both ≤ 1: the reference as
/// given.
struct SmoothingKernel {
  Eigen::Index lead = 0;
  Eigen::Index lag = 0;
};

/// `reference_rad` convolved with `kernel` on every joint, held at its first
/// row before it and its last after it. Shifted later by
/// max(0, lead − rest) rows, where `rest` is the number of rows before the
/// first that differs from row 0, so that the smoothed reference never moves
/// before the command's first row; longer by that shift and by `lag` rows
/// past the end. Its first and last rows are the reference's.
/// @param shift_rows  set to the shift, when not null.
native::RowMajorMatrixXd SmoothReference(const native::RowMajorMatrixXd& reference_rad, const SmoothingKernel& kernel,
                                         Eigen::Index* shift_rows = nullptr);

/// The largest ratio of `candidate` to `raw` over the joints whose raw peak
/// is not 0 (a joint raw leaves at rest has no roughness to be measured
/// against; 0 when there is none).
double LargestRatio(const Eigen::VectorXd& candidate, const Eigen::VectorXd& raw);

/// What `SmoothEnds` chose and what it gave.
struct SmoothedInverse {
  SmoothingKernel kernel;
  /// The smoothed reference and its inverse.
  native::RowMajorMatrixXd reference_rad;
  util::ElasticArmInverse inverse;
  /// Rows the reference was shifted by, and how much later the command
  /// comes to rest for the smoothing, s.
  Eigen::Index shift_rows = 0;
  double delay_s = 0.0;
  /// The largest distance of the smoothed reference from the given one,
  /// rad (row k of the smoothed against row k − shift of the given).
  double deviation_rad = 0.0;
  /// Whether the command's roughness at the ends holds the bounds.
  bool bounds_held = true;
};

/// The least kernel of the ladder (symmetric kernels of lags 2 ms to 1 s,
/// growing by about √2, then longer leads at the longest lag) whose
/// command holds `bounds` on the raw reference's roughness near
/// each end, within `bounds.max_delay_s`; the reference as given when its
/// own command holds them. Near each end: the rows within the kernel's
/// reach and 50 ms of the smoothed reference's first and last moving rows.
/// Roughness between those, which no smoothing of the ends changes (the
/// springs' stretch following a move's inertial and gravity torques), is
/// left to the diagnostics. Where no kernel within the delay holds them,
/// the widest within it (`bounds_held` false).
///
/// @param reference_rad  what is inverted (shaped, stretched).
/// @param raw_rad        the raw reference whose roughness is the measure.
/// @param invert         the inverse of a reference.
SmoothedInverse SmoothEnds(const native::RowMajorMatrixXd& reference_rad, const native::RowMajorMatrixXd& raw_rad,
                           double sample_time_s, const ReferenceSmoothingBounds& bounds,
                           const std::function<util::ElasticArmInverse(const native::RowMajorMatrixXd&)>& invert);

/// The inverse of `reference_rad` smoothed by `kernel`, judged as
/// `SmoothEnds` judges its ladder's kernels: for a reference whose kernel
/// was chosen before (the same move slowed to hold the drive's limits,
/// which a kernel chosen afresh would smooth less).
SmoothedInverse SmoothWith(const native::RowMajorMatrixXd& reference_rad, const native::RowMajorMatrixXd& raw_rad,
                           double sample_time_s, const ReferenceSmoothingBounds& bounds, const SmoothingKernel& kernel,
                           const std::function<util::ElasticArmInverse(const native::RowMajorMatrixXd&)>& invert);

/// Refuses bounds that are not finite and ≥ 1 ("max_acceleration_ratio",
/// "max_jerk_ratio") or a delay outside [0, 1] s ("max_smoothing_delay_s").
void ValidateSmoothingBounds(const ReferenceSmoothingBounds& bounds);

}  // namespace vantrel::control::runtime::feedforward
