/*
 * Reduces the modes found at several poses to one list of ZVDs, each a frequency and damping
 * ratio, that covers the range every mode's frequency sweeps. CoverModeBands checks its inputs,
 * widens and subdivides each rank's band, then refuses a list whose summed delay is too long.
 * ModeBandRows separately picks evenly spread row indices.
 */
#include "vantrel/control/runtime/mode_band_cover.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Ten significant digits keep a refused value recognisable: std::to_string would show 1.0000001 as
// 1.000000.
std::string Text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

void CheckModesAtPoses(const std::vector<ModalParameterMatrix>& modes_at_poses) {
  const auto refuse = [](const std::string& why) {
    throw native::InvalidArgumentError("modes_at_poses " + why, "modes_at_poses");
  };
  // The empty test comes first, because front() on an empty vector is undefined.
  if (modes_at_poses.empty() || modes_at_poses.front().rows() == 0) refuse("must hold at least one pose's modes");
  const Eigen::Index ranks = modes_at_poses.front().rows();
  for (const ModalParameterMatrix& modes : modes_at_poses) {
    if (modes.rows() != ranks || modes.cols() != 2) refuse("must be [ranks, 2] at every pose, the same ranks");
    for (Eigen::Index r = 0; r < ranks; ++r) {
      // Written as a negated conjunction so that NaN, which fails every comparison, is refused
      // too. Damping below 1 keeps the square root in ZvdDelayS above zero.
      if (!(std::isfinite(modes(r, 0)) && modes(r, 0) > 0.0 && modes(r, 1) >= 0.0 && modes(r, 1) < 1.0)) {
        refuse("must hold finite frequencies > 0 rad/s and damping ratios in [0, 1)");
      }
    }
  }
}

}  // namespace

// The lower bounds protect later arithmetic: ModeBandRows divides by poses - 1, and CoverModeBands
// divides by the logarithm of band_step, which is zero at 1.
void ValidateModeBandCover(const ModeBandCover& cover) {
  if (cover.poses < 2) {
    throw native::InvalidArgumentError("along_move_poses must be at least 2", "along_move_poses");
  }
  if (cover.poses > kMaxModeBandPoses) {
    throw native::InvalidArgumentError("along_move_poses must be at least 2 and at most 1000; got " +
                                           std::to_string(cover.poses),
                                       "along_move_poses");
  }
  if (!(std::isfinite(cover.band_step) && cover.band_step > 1.0)) {
    throw native::InvalidArgumentError("along_move_band_step must be finite and above 1", "along_move_band_step");
  }
  // So close to 1, the count of ZVDs overflowed and none was placed: the
  // move went unshaped without a word.
  if (cover.band_step < kMinModeBandStep) {
    throw native::InvalidArgumentError("along_move_band_step must be finite and above 1, at least 1.01 (ZVDs "
                                           "closer than 1 % add delay, not cover); got " + Text(cover.band_step),
                                       "along_move_band_step");
  }
  if (!(std::isfinite(cover.band_margin) && cover.band_margin >= 1.0)) {
    throw native::InvalidArgumentError("along_move_band_margin must be finite and at least 1",
                                       "along_move_band_margin");
  }
  if (cover.band_margin > kMaxModeBandMargin) {
    throw native::InvalidArgumentError("along_move_band_margin must be finite and at least 1, at most 2 (a band "
                                           "widened to a quarter of its lowest frequency and more); got " +
                                           Text(cover.band_margin),
                                       "along_move_band_margin");
  }
}

void CheckModeBandCoverDelay(const ModalParameterMatrix& zvds) {
  const double delay_s = ZvdDelayS(zvds);
  if (delay_s > kMaxModeBandCoverDelayS) {
    throw native::InvalidArgumentError("the modes along the move take " + std::to_string(zvds.rows()) + " ZVDs, " +
                                           Text(delay_s) + " s of delay, more than the 60 s a cover may add: a "
                                           "larger along_move_band_step or a smaller along_move_band_margin",
                                       "along_move_band_step");
  }
}

// Spreads `poses` indices evenly from the first row to the last. Needs poses of at least 2. Five
// rows and three poses give 0, 2, 4; two rows and four poses give 0, 1.
std::vector<Eigen::Index> ModeBandRows(Eigen::Index rows, int poses) {
  std::vector<Eigen::Index> chosen;
  const double last = static_cast<double>(std::max<Eigen::Index>(rows, 1) - 1);
  for (int p = 0; p < poses; ++p) {
    const auto row = static_cast<Eigen::Index>(std::lround(last * p / (poses - 1)));
    // Rounded indices never decrease, so repeats are adjacent and comparing with the last one
    // suffices.
    if (chosen.empty() || chosen.back() != row) chosen.push_back(row);
  }
  return chosen;
}

ModalParameterMatrix CoverModeBands(const std::vector<ModalParameterMatrix>& modes_at_poses,
                                    const ModeBandCover& cover) {
  CheckModesAtPoses(modes_at_poses);
  ValidateModeBandCover(cover);
  const Eigen::Index ranks = modes_at_poses.front().rows();
  std::vector<std::pair<double, double>> zvds;
  // Row r is taken as the same mode at every pose.
  for (Eigen::Index r = 0; r < ranks; ++r) {
    double low = modes_at_poses.front()(r, 0), high = low, damping = 0.0;
    for (const ModalParameterMatrix& modes : modes_at_poses) {
      low = std::min(low, modes(r, 0));
      high = std::max(high, modes(r, 0));
      damping += modes(r, 1);
    }
    // All ZVDs of a rank share its mean damping over the poses.
    damping /= static_cast<double>(modes_at_poses.size());
    low /= cover.band_margin;
    high *= cover.band_margin;
    // A hair below the ratio's own count, so that a band exactly `step`
    // wide takes two ZVDs and not three.
    const double steps = std::ceil(std::log(high / low) / std::log(cover.band_step) - 1e-9);
    // Any band of nonzero width gets a ZVD at both ends. For example, 10 to 12 rad/s with margin
    // 1.1 becomes about 9.09 to 13.2, a ratio of 1.452; with step 1.2 that is 2.05 steps, rounded
    // up to 3, so 4 ZVDs.
    const int count = high > low ? static_cast<int>(std::max(1.0, steps)) + 1 : 1;
    for (int k = 0; k < count; ++k) {
      // Geometric spacing gives neighbours one constant ratio, about 1.13 in that example. A
      // single ZVD is handled apart, since count - 1 would be zero.
      const double frequency = count == 1 ? low : low * std::pow(high / low, static_cast<double>(k) / (count - 1));
      zvds.emplace_back(frequency, damping);
    }
  }
  ModalParameterMatrix result(static_cast<Eigen::Index>(zvds.size()), 2);
  for (std::size_t i = 0; i < zvds.size(); ++i) {
    result(static_cast<Eigen::Index>(i), 0) = zvds[i].first;
    result(static_cast<Eigen::Index>(i), 1) = zvds[i].second;
  }
  CheckModeBandCoverDelay(result);
  return result;
}

// Adds one damped period per row, 2π / (ω·sqrt(1 - ζ²)): ω = 2π rad/s with ζ = 0.6 takes 1 / 0.8 =
// 1.25 s.
double ZvdDelayS(const ModalParameterMatrix& modes) {
  double delay_s = 0.0;
  for (Eigen::Index r = 0; r < modes.rows(); ++r) {
    const double length_s = 2.0 * kPi / (modes(r, 0) * std::sqrt(1.0 - modes(r, 1) * modes(r, 1)));
    // A zero frequency gives an infinite period and a damping ratio above 1 gives NaN; such rows
    // add nothing to the sum.
    if (std::isfinite(length_s) && length_s > 0.0) delay_s += length_s;
  }
  return delay_s;
}

}  // namespace vantrel::control::runtime
