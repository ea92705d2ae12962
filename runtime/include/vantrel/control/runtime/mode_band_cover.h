#pragma once

#include <Eigen/Core>
#include <vector>

#include "vantrel/control/runtime/matrix_types.h"

namespace vantrel::control::runtime {

/// How a shaper fixed for a whole move covers the modes an arm has along it.
///
/// A shaper with positive taps at fixed delays cannot raise a linear arm's
/// vibration, nor its command's peak acceleration or jerk, but a ZVD tuned
/// to one pose's modes leaves the modes of the poses the move passes
/// through (where the start and the deceleration excite them) a band
/// away. Each mode rank's band [ω_min, ω_max] over the move's poses,
/// widened by `band_margin` at both ends, is covered by ZVDs at
/// geometrically spaced frequencies no more than `band_step` apart: a ZVD
/// leaves about (π ε)² / 4 of a mode a fraction ε off, so every frequency in
/// the band lies within about (√step − 1) of one of them, and their
/// convolution's residual there is the product of theirs. The price is
/// delay: one ZVD's length, 2π / ω_d, for each frequency.
struct ModeBandCover {
  /// Poses of the command the bands span, evenly in time, its first and
  /// last row included; ≥ 2.
  int poses = 9;
  /// The largest ratio between neighbouring ZVDs' frequencies in a band; > 1.
  double band_step = 1.25;
  /// Each band is widened to [ω_min / margin, ω_max · margin]; ≥ 1: the
  /// model's linearised modes miss those of the arm in motion (springs
  /// that stiffen with their load) by some per cent.
  double band_margin = 1.1;
};

/// The bounds of a cover that can be computed in bounded time: at most
/// kMaxModeBandPoses poses; ZVDs at least kMinModeBandStep apart (a ZVD
/// leaves 6e-5 of a mode 0.5 % off: closer ones add delay, not cover); a
/// margin of at most kMaxModeBandMargin; and a cover whose ZVDs add at most
/// kMaxModeBandCoverDelayS in all (`CheckModeBandCoverDelay`).
inline constexpr int kMaxModeBandPoses = 1000;
inline constexpr double kMinModeBandStep = 1.01;
inline constexpr double kMaxModeBandMargin = 2.0;
inline constexpr double kMaxModeBandCoverDelayS = 60.0;

/// @throws native::InvalidArgumentError naming "along_move_poses" (< 2 or
///   above kMaxModeBandPoses), "along_move_band_step" (not finite and > 1;
///   below kMinModeBandStep), "along_move_band_margin" (not finite and ≥ 1;
///   above kMaxModeBandMargin).
void ValidateModeBandCover(const ModeBandCover& cover);

/// Refuses a cover (`CoverModeBands`' ZVDs) that delays a command by more
/// than kMaxModeBandCoverDelayS, naming "along_move_band_step": "the modes
/// along the move take <n> ZVDs, <d> s of delay, more than the 60 s a
/// cover may add: a larger along_move_band_step or a smaller
/// along_move_band_margin".
void CheckModeBandCoverDelay(const ModalParameterMatrix& zvds);

/// The rows of a command of `rows` rows the bands are taken at: `poses`
/// rows evenly in time, rounded, the first and the last included, each once.
std::vector<Eigen::Index> ModeBandRows(Eigen::Index rows, int poses);

/// The modes ([n, 2], ω rad/s and ζ) of ZVDs covering each rank's band:
/// `modes_at_poses` holds, per pose, its modes ([ranks, 2], rank r the
/// same row at every pose, lowest first). Per rank, the band widened by the
/// margin is split into the fewest equal geometric steps no larger than
/// `band_step`, a ZVD at each step's ends (one at its frequency where the
/// band is a single frequency), each at the rank's mean damping ratio over
/// the poses; ranks in order, each rank's frequencies rising.
/// @throws native::InvalidArgumentError (field "modes_at_poses") when it is
///   empty, its matrices differ in shape or are not [ranks, 2] with
///   finite frequencies > 0 and damping ratios in [0, 1); then as
///   `ValidateModeBandCover`.
ModalParameterMatrix CoverModeBands(const std::vector<ModalParameterMatrix>& modes_at_poses,
                                    const ModeBandCover& cover);

/// How much a ZVD shaper of `modes` (convolved) lengthens a command: the
/// sum of its ZVDs' lengths 2π / (ω √(1 − ζ²)), s (a row that gives no
/// finite positive length, which shapes nothing, adds nothing).
double ZvdDelayS(const ModalParameterMatrix& modes);

}  // namespace vantrel::control::runtime
