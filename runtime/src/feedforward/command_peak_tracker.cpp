/*
 * Keeps running peaks of a command that arrives in parts, so that it can be held against its
 * limits without storing the whole of it. Each added row updates a four-row window, the extreme
 * positions and the peak differences; the two read-outs only copy or compare what is stored, so
 * they can be called between parts. The row counter runs on from part to part and dates the peaks.
 */
#include "feedforward/command_peak_tracker.h"

#include <cmath>
#include <optional>

namespace vantrel::control::runtime::feedforward {
namespace {

const char* const kQuantities[] = {"velocity", "acceleration", "jerk"};

}  // namespace

CommandPeakTracker::CommandPeakTracker(Eigen::Index joints, double sample_time_s)
    : joints_(joints),
      sample_time_s_(sample_time_s),
      recent_(native::RowMajorMatrixXd::Zero(4, joints)),
      peaks_(3, std::vector<Peak>(static_cast<std::size_t>(joints))),
      lowest_(static_cast<std::size_t>(joints)),
      highest_(static_cast<std::size_t>(joints)) {}

void CommandPeakTracker::Add(const native::RowMajorMatrixXd& rows) {
  for (Eigen::Index i = 0; i < rows.rows(); ++i, ++rows_) {
    // The two blocks overlap in rows 1 and 2, so the source is copied out before the shift; row 3
    // is then free for the new row.
    recent_.topRows(3) = recent_.bottomRows(3).eval();
    recent_.row(3) = rows.row(i);
    for (Eigen::Index j = 0; j < joints_; ++j) {
      const auto jj = static_cast<std::size_t>(j);
      const double value = recent_(3, j);
      // Strict comparisons keep the first row of a tie, as the whole
      // command's minCoeff and maxCoeff and peak scans do.
      if (rows_ == 0 || value < lowest_[jj].value) lowest_[jj] = {value, rows_};
      if (rows_ == 0 || value > highest_[jj].value) highest_[jj] = {value, rows_};
      // rows_ is still the index of the row being added, so a difference starts only once its
      // stencil is full: row 1 gives a velocity, row 2 also an acceleration, row 3 also a jerk.
      // The zeros recent_ starts with thus enter no difference.
      for (int order = 1; order <= 3 && order <= rows_; ++order) {
        const double magnitude = std::abs(Difference(recent_, 3, j, order, sample_time_s_));
        Peak& peak = peaks_[static_cast<std::size_t>(order - 1)][jj];
        if (magnitude > peak.value) peak = {magnitude, rows_};
      }
    }
  }
}

CommandPeaks CommandPeakTracker::Peaks() const {
  CommandPeaks peaks{Eigen::VectorXd(joints_), Eigen::VectorXd(joints_), Eigen::VectorXd(joints_)};
  Eigen::VectorXd* const by_order[] = {&peaks.velocity_rad_s, &peaks.acceleration_rad_s2, &peaks.jerk_rad_s3};
  for (std::size_t order = 0; order < 3; ++order) {
    for (Eigen::Index j = 0; j < joints_; ++j) (*by_order[order])[j] = peaks_[order][static_cast<std::size_t>(j)].value;
  }
  return peaks;
}

std::vector<LimitExcess> CommandPeakTracker::Excesses(const shaper::ResidualSwitchLimits& limits) const {
  std::vector<LimitExcess> excesses;
  const std::optional<Eigen::VectorXd>* const by_order[] = {&limits.max_velocity_rad_s, &limits.max_acceleration_rad_s2,
                                                            &limits.max_jerk_rad_s3};
  for (std::size_t order = 0; order < 3; ++order) {
    if (!*by_order[order]) continue;
    const Eigen::VectorXd& limit = **by_order[order];
    for (Eigen::Index j = 0; j < joints_; ++j) {
      const Peak& peak = peaks_[order][static_cast<std::size_t>(j)];
      if (peak.value > limit[j]) {
        excesses.push_back({kQuantities[order], j, peak.value, limit[j], static_cast<double>(peak.row) * sample_time_s_});
      }
    }
  }
  // Before the first row the extremes hold their initial zeros, which are no position of the
  // command; a lower bound of 0.1 rad would otherwise be reported as passed.
  if (limits.position_bounds_rad && rows_ > 0) {
    const auto& [lower, upper] = *limits.position_bounds_rad;
    for (Eigen::Index j = 0; j < joints_; ++j) {
      const Peak& low = lowest_[static_cast<std::size_t>(j)];
      const Peak& high = highest_[static_cast<std::size_t>(j)];
      if (low.value < lower[j]) {
        excesses.push_back({"position", j, low.value, lower[j], static_cast<double>(low.row) * sample_time_s_});
      }
      if (high.value > upper[j]) {
        excesses.push_back({"position", j, high.value, upper[j], static_cast<double>(high.row) * sample_time_s_});
      }
    }
  }
  return excesses;
}

}  // namespace vantrel::control::runtime::feedforward
