/*
 * Finds, for each column, the largest absolute second and third backward differences over a range
 * of rows, scaled to acceleration and jerk. Rows outside the command repeat its first or last row,
 * as if it were held there.
 */
#include "vantrel/control/shaper/command_roughness.h"

#include <algorithm>

namespace vantrel::control::shaper {

CommandRoughness MeasureRoughness(const native::RowMajorMatrixXd& command, double sample_time_s, Eigen::Index from,
                                  Eigen::Index to) {
  // Three rows of each held end: a third difference reaches three back.
  constexpr Eigen::Index kHeld = 3;
  const Eigen::Index rows = command.rows();
  // `to` is exclusive; a negative one, or one at or past the end, extends the range into the hold.
  // With 10 rows k runs to 12, so stopping abruptly at row 9 counts too.
  const Eigen::Index last = to < 0 || to >= rows ? rows + kHeld : to;
  const auto row = [&](Eigen::Index k) { return command.row(std::clamp<Eigen::Index>(k, 0, rows - 1)); };
  const double t = sample_time_s;
  CommandRoughness peaks{Eigen::VectorXd::Zero(command.cols()), Eigen::VectorXd::Zero(command.cols())};
  for (Eigen::Index k = std::max<Eigen::Index>(from, 0); k < last; ++k) {
    const Eigen::RowVectorXd second = row(k) - 2.0 * row(k - 1) + row(k - 2);
    const Eigen::RowVectorXd third = row(k) - 3.0 * row(k - 1) + 3.0 * row(k - 2) - row(k - 3);
    peaks.acceleration_rad_s2 = peaks.acceleration_rad_s2.cwiseMax(second.transpose().cwiseAbs() / (t * t));
    peaks.jerk_rad_s3 = peaks.jerk_rad_s3.cwiseMax(third.transpose().cwiseAbs() / (t * t * t));
  }
  return peaks;
}

}  // namespace vantrel::control::shaper
