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

/// @throws native::InvalidArgumentError naming "along_move_poses" (< 2),
///   "along_move_band_step" (not finite and > 1), "along_move_band_margin"
///   (not finite and ≥ 1).
void ValidateModeBandCover(const ModeBandCover& cover);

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
